#include "SyncService.h"

#include "Logging/Logger.h"
#include "Service/AuthManager.h"

void SyncService::start()
{
    LOG("[Sync] The sync engine is not available in this build; nothing is synced");
}

void SyncService::stop() {}

void SyncService::unlockLockedRows() {}

void SyncService::performInitialSync() {}

void SyncService::sendDeviceStatus(const QString&) {}

void SyncService::reconnectForNewDeviceId()
{
    if (!AuthManager::shared().accessToken())
        return;
    LOG("SyncService: reconnecting under the new device id");
}
