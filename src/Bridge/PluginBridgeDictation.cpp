#include "PluginBridge.h"

void PluginBridge::handleDictationCall(const QString& id, const QString& method)
{
    sendResponse(id, QStringLiteral("Unknown method: claude.") + method, std::nullopt);
}
