#include "ClipboardServices.h"

#include "Clipboard/SpotlightIndexer.h"
#include "Keys/E2EEManager.h"
#include "Service/BusClient.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"

ClipboardServices& ClipboardServices::shared()
{
    static auto* instance = new ClipboardServices;
    return *instance;
}

QString ClipboardServices::deviceID()
{
    return SyncConfiguration::deviceID();
}

void ClipboardServices::schedulePush()
{
    SyncService::shared().schedulePush();
}

std::optional<QString> ClipboardServices::encryptString(const QString& text)
{
    return E2EEManager::shared().encryptString(text);
}

void ClipboardServices::publish(const QJsonObject& message)
{
    // A copy made while the temporary stand-in holds the history is not
    // kept, so it goes to no other device, as its push does not.
    if (SyncService::isOnStandIn(DatabaseManager::shared().dbPool()))
        return;
    BusClient::shared().publish(message);
}

void ClipboardServices::indexClipboardItem(const QString& eventId, const std::optional<QString>& text,
                                           ClipboardItemType type, bool isFavorite)
{
    SpotlightIndexer::shared().indexClipboardItem(eventId, text, type, isFavorite);
}

void ClipboardServices::removeClipboardItem(const QString& eventId)
{
    SpotlightIndexer::shared().removeClipboardItem(eventId);
}
