#include "PluginBridge.h"

// Until the headless entry is built, every call is answered at once.

void PluginBridge::handleRPC(const QString& nameSpace, const QString& /*method*/, const QJsonObject& /*args*/,
                             const Completion& completion)
{
    completion(QStringLiteral("Unknown namespace: ") + nameSpace, std::nullopt);
}

void PluginBridge::handlePluginsCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: plugins"), std::nullopt);
}

void PluginBridge::callPluginExportInPage(const QString& id, const QString& pluginId, const QString& /*method*/,
                                          const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Plugin WebView not available: ") + pluginId, std::nullopt);
}

void PluginBridge::handleSettingsRPC(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: settings"), std::nullopt);
}
