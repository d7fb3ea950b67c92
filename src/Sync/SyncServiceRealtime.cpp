#include "SyncService.h"

#include "Platform/Dispatch.h"

void SyncService::applyRemoteEventChanges(std::vector<SyncEvent>, std::function<void(bool)> done)
{
    if (done)
        Dispatch::mainAsync([done = std::move(done)] { done(true); });
}

void SyncService::webSocketDidReceiveEventChange(const QString&, const SyncEvent&) {}

void SyncService::webSocketDidReceiveClaudeUpdate(const QJsonObject&) {}

void SyncService::handleClipboardBusMessage(const QJsonObject&) {}

void SyncService::publishVoiceTranscription(const VoiceRecording&) {}

void SyncService::broadcastClaudeUpdate(const QString&, const QString&) {}
