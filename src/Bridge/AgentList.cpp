/*
 * Builds the agent list as JSON in two steps: list puts the built-in entries from PluginList
 * before one agentInfo per manifest, and forAssistant turns such a list into a filtered copy by
 * asking a callback for the level of each id. Nothing is kept between calls.
 */
#include "AgentList.h"

#include "Bridge/PluginList.h"
#include "Plugins/PluginManifest.h"

QJsonObject AgentList::agentInfo(const PluginManifest& manifest)
{
    // A manifest without exports still gets the key, with an empty array.
    QJsonObject info{{QStringLiteral("id"), manifest.id},
                     {QStringLiteral("name"), manifest.name},
                     {QStringLiteral("version"), manifest.version},
                     {QStringLiteral("description"), manifest.description},
                     {QStringLiteral("author"), manifest.author},
                     {QStringLiteral("exports"), QJsonArray::fromStringList(manifest.exports.value_or(QStringList()))}};
    if (manifest.channels) {
        QJsonObject channels;
        // A list the manifest leaves out gets no key, a declared but empty one an empty array:
        // with just "own" set to one name the result has "own" and nothing else.
        const auto add = [&channels](const QString& key, const std::optional<QStringList>& names) {
            if (names)
                channels.insert(key, QJsonArray::fromStringList(*names));
        };
        add(QStringLiteral("own"), manifest.channels->own);
        add(QStringLiteral("read"), manifest.channels->read);
        add(QStringLiteral("write"), manifest.channels->write);
        info.insert(QStringLiteral("channels"), channels);
    }
    if (manifest.backend)
        info.insert(QStringLiteral("hasBackend"), true);
    return info;
}

QJsonArray AgentList::list(const QList<PluginManifest>& installed)
{
    QJsonArray agents = PluginList::builtinPlugins();
    for (const PluginManifest& manifest : installed)
        agents.append(agentInfo(manifest));
    return agents;
}

QJsonArray AgentList::forAssistant(const QJsonArray& agents, const std::function<QString(const QString&)>& levelOf)
{
    QJsonArray reachable;
    for (const QJsonValue& agent : agents) {
        const QJsonValue id = agent.toObject().value(QStringLiteral("id"));
        if (!id.isString()) {
            reachable.append(agent);
            continue;
        }
        const QString level = levelOf(id.toString());
        if (level == u"off")
            continue;
        // toObject gives a copy, so the caller's array stays as it was.
        QJsonObject entry = agent.toObject();
        entry.insert(QStringLiteral("claudeAccess"), level);
        reachable.append(entry);
    }
    return reachable;
}
