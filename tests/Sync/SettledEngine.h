#pragma once

#include "Platform/Dispatch.h"
#include "Sync/SyncService.h"

#include <QTest>

// Whether the pulls, pushes and pool work an engine started have ended
// (they run on it, and a poll, a connect or a start starts them).
inline bool engineSettled(const SyncService& engine)
{
    return !engine.isSyncing() && !engine.isPushingUnsynced() && Dispatch::waitForGlobalWork(0);
}

// Waits, turning the event loop (their last steps run on the main thread),
// until the engine's work has ended; false when it did not within the time.
inline bool settle(const SyncService& engine, int timeoutMs = ZX_TRY_TIMEOUT_MS)
{
    return QTest::qWaitFor([&engine] { return engineSettled(engine); }, timeoutMs);
}

// An engine of a test's own that lets its work end before it goes.
struct SettledEngine : SyncService {
    ~SettledEngine() override { settle(*this); }
};
