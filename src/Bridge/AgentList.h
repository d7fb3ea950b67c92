#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

struct PluginManifest;

// What agents.list answers: the agents a plug-in can call. The built-in
// plug-ins come first, then one entry per installed plug-in with what its
// manifest exports, the channels it declares and whether it has a back end.
// The assistant sees only the agents it may reach, each with how far.
class AgentList {
public:
    // {"id", "name", "version", "description", "author", "exports"}, plus
    // "channels" with those of "own", "read" and "write" the manifest has,
    // and "hasBackend" true for a plug-in with a back end.
    static QJsonObject agentInfo(const PluginManifest& manifest);
    // The built-in entries, then agentInfo of each manifest in order.
    static QJsonArray list(const QList<PluginManifest>& installed);
    // The assistant's view of `agents`: an entry whose id is at level "off"
    // is left out, every other one gets "claudeAccess" set to its level;
    // an entry without a text id stays as it is.
    static QJsonArray forAssistant(const QJsonArray& agents, const std::function<QString(const QString&)>& levelOf);
};
