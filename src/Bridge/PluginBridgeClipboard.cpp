#include "PluginBridge.h"

// Until the clipboard and images namespaces are built.

void PluginBridge::handleClipboardCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: clipboard"), std::nullopt);
}

void PluginBridge::handleImagesCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: images"), std::nullopt);
}
