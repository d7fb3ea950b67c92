#pragma once

#include "Database/SyncOperation.h"

// The older operation queue. Only its operation value exists for now, and it
// lives with the database rows that hold it; the queue that drains them
// comes with the sync engine.
class SyncQueue {
public:
    using SyncOperation = ::SyncOperation;
};
