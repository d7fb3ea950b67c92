/*
 * Bundles references to the process-wide services; the sync service is looked up only when
 * startSync is called.
 */
#include "KeyChangeServices.h"

#include "Clipboard/ClipboardManager.h"
#include "Keys/E2EEManager.h"
#include "Service/APIClient.h"
#include "Sync/SyncService.h"

KeyChangeServices KeyChangeServices::shared()
{
    return {E2EEManager::shared(), ClipboardManager::shared(), APIClient::shared(),
            [] { SyncService::shared().start(); }};
}
