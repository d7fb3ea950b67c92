#pragma once

#include "Sync/SyncService.h"

#include <QString>

// What the title bar's sync capsule shows for a sync state: a word and the
// colour of its dot. The controller turns the dot into a colour.
struct SyncCapsuleStatus {
    enum class Dot { gray, orange, green, red };

    QString text;
    Dot dot = Dot::gray;

    // serverConfigured: the configured server address is not empty;
    // hasAccessToken: the account session holds an access token. An idle
    // engine that could sync reads "Offline", one that cannot "No Sync".
    static SyncCapsuleStatus from(const SyncService::State& state, const QString& syncProgress,
                                  bool serverConfigured, bool hasAccessToken);

    bool operator==(const SyncCapsuleStatus&) const = default;
};
