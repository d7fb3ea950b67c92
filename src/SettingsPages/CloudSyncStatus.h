#pragma once

#include "Sync/SyncService.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// The account page's sync status: the sync engine's state as a dot class
// and a label. An error's message is never shown; it is handed back for the
// log alone.
class CloudSyncStatus {
public:
    QString dotClass;
    QString label;
    // The engine's error message, for "[CloudSync] Sync error: …".
    std::optional<QString> loggedError;

    static CloudSyncStatus of(const SyncService::State& state, const QString& syncProgress, bool signedIn);
    // {dotClass, label}
    QJsonObject toJson() const;
};
