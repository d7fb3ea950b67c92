#pragma once

// The field encodings moved down to the platform layer, where the request
// signature of the service client builds its messages too.
#include "Platform/FieldEncoding.h"
