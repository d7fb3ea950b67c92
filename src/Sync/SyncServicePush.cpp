#include "SyncService.h"

void SyncService::pushUnsyncedItems() {}

std::optional<QByteArray> SyncService::sealedBytes(const EventRecord&, const QString&, E2EEManager&)
{
    return std::nullopt;
}
