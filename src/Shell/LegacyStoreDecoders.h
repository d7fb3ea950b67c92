#pragma once

#include "Database/JSONMigrationDecoders.h"

// The decoders of the older JSON stores, built from the clipboard, voice and
// sync types that wrote them; the launch hands them to the import.
class LegacyStoreDecoders {
public:
    static JSONMigrationDecoders make();

    LegacyStoreDecoders() = delete;
};
