#include "PluginBridge.h"

void PluginBridge::helperDidReceiveMessage(const QString& text)
{
    Q_UNUSED(text);
}

void PluginBridge::helperDidConnect()
{
}

void PluginBridge::helperDidDisconnect()
{
}

void PluginBridge::handleFilesRPC(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("Unknown method: files.") + method, std::nullopt);
}

void PluginBridge::requestHelperPreview(const QString& id, const QString& path, const QString& destDir, int timeoutMs)
{
    Q_UNUSED(path);
    Q_UNUSED(destDir);
    Q_UNUSED(timeoutMs);
    sendResponse(id, QStringLiteral("Preview unavailable (Helper not running)"), std::nullopt);
}
