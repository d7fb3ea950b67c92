/*
 * Maps the sync engine's state to one short word and a dot colour, without keeping any state of
 * its own.
 */
#include "SyncCapsuleStatus.h"

SyncCapsuleStatus SyncCapsuleStatus::from(const SyncService::State& state, const QString& syncProgress,
                                          bool serverConfigured, bool hasAccessToken)
{
    using Kind = SyncService::State::Kind;
    switch (state.kind) {
    case Kind::idle:
        return {serverConfigured && hasAccessToken ? QStringLiteral("Offline") : QStringLiteral("No Sync"), Dot::gray};
    // A progress of "3/8" reads "Sync 3/8"; an empty one reads "Syncing".
    case Kind::syncing:
        return {syncProgress.isEmpty() ? QStringLiteral("Syncing") : QStringLiteral("Sync ") + syncProgress,
                Dot::orange};
    case Kind::connected:
        return {QStringLiteral("Online"), Dot::green};
    case Kind::offline:
        return {QStringLiteral("Offline"), Dot::gray};
    case Kind::error:
        // The message is for the log; the capsule has room for one word.
        return {QStringLiteral("Error"), Dot::red};
    }
    // Reached only by a kind outside the cases above.
    return {QStringLiteral("Offline"), Dot::gray};
}
