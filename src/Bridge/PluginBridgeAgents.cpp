#include "PluginBridge.h"

void PluginBridge::handleAgentsCall(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("Unknown agents method: ") + method, std::nullopt);
}

QJsonObject PluginBridge::agentInfo(const PluginManifest& manifest)
{
    return QJsonObject{{QStringLiteral("id"), manifest.id}};
}
