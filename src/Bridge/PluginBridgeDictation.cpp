#include "PluginBridge.h"

#include "Bridge/DictationSession.h"

std::shared_ptr<DictationSession> PluginBridge::dictationSession()
{
    if (!m_dictation)
        m_dictation = std::make_shared<DictationSession>();
    return m_dictation;
}

void PluginBridge::handleDictationCall(const QString& id, const QString& method)
{
    if (method == u"startDictation") {
        // The page may be gone by the time the microphone is granted: then
        // nothing starts.
        const std::weak_ptr<PluginBridge> weakSelf = weak_from_this();
        dictationSession()->start([weakSelf, id](std::optional<QString> error, std::optional<QJsonValue> result) {
            if (const std::shared_ptr<PluginBridge> self = weakSelf.lock())
                self->sendResponse(id, error, result);
        });
    } else if (method == u"stopDictation") {
        // The bridge stays until its transcription has answered.
        const std::shared_ptr<PluginBridge> self = shared_from_this();
        dictationSession()->stop([self, id](std::optional<QString> error, std::optional<QJsonValue> result) {
            self->sendResponse(id, error, result);
        });
    } else
        sendResponse(id, QStringLiteral("Unknown method: claude.") + method, std::nullopt);
}
