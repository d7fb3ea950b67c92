/*
 * Answers the bridge's access questions by passing them to AccessDecision. Questions about one
 * caller go through access(), which joins the bridge's own state to the shared ScopeStore, while
 * target and mode lookups use no state of the bridge. readableEvent also goes to the database,
 * since it has to load an event before it can judge it.
 */
#include "PluginBridge.h"

#include "AccessDecision.h"
#include "Database/DatabaseManager.h"

namespace {

// A QSet has no fixed order, so sorting is what gives the lists below the same order on every run.
QStringList sortedList(const QSet<QString>& names)
{
    QStringList list(names.begin(), names.end());
    list.sort();
    return list;
}

} // namespace

const QStringList PluginBridge::freeNamespaces = sortedList(AccessDecision::freeNamespaces());
const QStringList PluginBridge::readMethods = sortedList(AccessDecision::readMethods());
const QStringList PluginBridge::claudeReadOnlyMethods = sortedList(AccessDecision::claudeReadOnlyMethods());

AccessDecision PluginBridge::access() const
{
    // Built anew for each question, so no decision object is kept between calls.
    return AccessDecision(m_pluginId, m_isDeviceProxy, m_catalogueCopyWhenMade, ScopeStore::shared());
}

QString PluginBridge::scopeTarget(const QString& nameSpace)
{
    return AccessDecision::scopeTarget(nameSpace);
}

ScopeMode PluginBridge::modeOf(const QString& method)
{
    return AccessDecision::modeOf(method);
}

bool PluginBridge::checkAccess(const QString& target, ScopeMode mode)
{
    return access().checkAccess(target, mode);
}

bool PluginBridge::canAccessChannel(const QString& channel, ScopeMode mode)
{
    return access().canAccessChannel(channel, mode);
}

bool PluginBridge::canReadChannel(const QString& channel)
{
    return access().canReadChannel(channel);
}

std::optional<EventRecord> PluginBridge::readableEvent(const QString& id)
{
    // The record is fetched before the check because only it names the channel to check. An id
    // with no live event and an event on a channel the caller may not read both give nullopt, so
    // the caller cannot tell the two apart.
    const std::optional<EventRecord> event = DatabaseManager::shared().dbPool().read(
        [&](Database& db) { return EventRecord::fetchLiveById(db, id); });
    if (!event || !canReadChannel(event->channel))
        return std::nullopt;
    return event;
}

QString PluginBridge::permissionDeniedMessage(const QString& target, ScopeMode mode) const
{
    return access().permissionDeniedMessage(target, mode);
}

std::optional<QString> PluginBridge::claudeMethodDenial(const QString& nameSpace, const QString& method)
{
    return access().claudeMethodDenial(nameSpace, method);
}

std::optional<QString> PluginBridge::claudeChannelDenial(const QString& channel, bool write)
{
    return access().claudeChannelDenial(channel, write);
}

QString PluginBridge::claudeAccessLevel(const QString& nameSpace)
{
    return AccessDecision::claudeAccessLevel(ScopeStore::shared(), nameSpace);
}
