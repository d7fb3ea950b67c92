/*
 * Answers the agents namespace, whose one method is "list". The array built from the installed
 * manifests goes out as it is, except to the plug-in id "claude", for which forAssistant first
 * reworks it with claudeAccessLevel as its lookup.
 */
#include "PluginBridge.h"

#include "Bridge/AgentList.h"
#include "Plugins/PluginManager.h"

void PluginBridge::handleAgentsCall(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    if (method != u"list") {
        sendResponse(id, QStringLiteral("Unknown agents method: ") + method, std::nullopt);
        return;
    }
    const QJsonArray agents = AgentList::list(PluginManager::shared().installedManifests());
    if (m_pluginId != u"claude") {
        sendResponse(id, std::nullopt, agents);
        return;
    }
    sendResponse(id, std::nullopt, AgentList::forAssistant(agents, &PluginBridge::claudeAccessLevel));
}

QJsonObject PluginBridge::agentInfo(const PluginManifest& manifest)
{
    return AgentList::agentInfo(manifest);
}
