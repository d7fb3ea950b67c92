#include "SyncService.h"

#include "Platform/Dispatch.h"

void SyncService::requestBootstrap() {}

void SyncService::requestMissingMedia(std::function<void(int requested)> completion)
{
    if (!completion)
        return;
    Dispatch::mainAsync([completion = std::move(completion)] { completion(0); });
}

void SyncService::serveMediaRequest(const QString&, const QStringList&) {}

int SyncService::sendMediaEnvelopes(const std::vector<EventRecord>&, const QString&)
{
    return 0;
}
