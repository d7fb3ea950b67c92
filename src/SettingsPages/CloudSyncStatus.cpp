/*
 * Maps the engine's state to the dot, label and log message of a status report, and leaves the
 * message out of the JSON.
 */
#include "CloudSyncStatus.h"

CloudSyncStatus CloudSyncStatus::of(const SyncService::State& state, const QString& syncProgress, bool signedIn)
{
    using Kind = SyncService::State::Kind;
    switch (state.kind) {
    case Kind::idle:
        // An idle engine keeps the offline dot either way; only the label tells a signed-out user
        // from a signed-in one.
        return {QStringLiteral("offline"), signedIn ? QStringLiteral("Offline") : QStringLiteral("No Sync"), {}};
    case Kind::syncing:
        return {QStringLiteral("syncing"), syncProgress.isEmpty() ? QStringLiteral("Syncing...") : syncProgress, {}};
    case Kind::connected:
        return {QStringLiteral("online"), QStringLiteral("Online"), {}};
    case Kind::offline:
        return {QStringLiteral("offline"), QStringLiteral("Offline"), {}};
    case Kind::error:
        break;
    }
    // Placed after the switch so that a kind outside the listed cases also yields a status.
    return {QStringLiteral("error"), QStringLiteral("Error"), state.message};
}

QJsonObject CloudSyncStatus::toJson() const
{
    return QJsonObject{{QStringLiteral("dotClass"), dotClass}, {QStringLiteral("label"), label}};
}
