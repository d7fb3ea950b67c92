#include "PluginBridge.h"

void PluginBridge::handleClaudeCall(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    if (method == u"startDictation" || method == u"stopDictation") {
        handleDictationCall(id, method);
        return;
    }
    sendResponse(id, QStringLiteral("Unknown method: claude.") + method, std::nullopt);
}
