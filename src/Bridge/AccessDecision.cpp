/*
 * Decides whether a plug-in may call a namespace or read and write a channel. Exemptions that need
 * no grant are tested first, then the grants in the scope store. The plug-in id "claude" has a
 * second gate on top, an access level of off, read or full derived from the same store. Refusals
 * from that gate come back as text for the caller, and an empty optional means no objection.
 */
#include "AccessDecision.h"

#include "Plugins/PluginManager.h"
#include "Plugins/ScopeSubject.h"

namespace {

const QString claudeId = QStringLiteral("claude");

QString disabledText(const QString& nameSpace)
{
    return QStringLiteral("Access to '") + nameSpace + QStringLiteral("' is disabled for Claude in Settings.");
}

} // namespace

AccessDecision::AccessDecision(const QString& pluginId, bool isDeviceProxy, bool catalogueCopyWhenMade,
                               ScopeStore& store)
    : m_pluginId(pluginId),
      m_isDeviceProxy(isDeviceProxy),
      // A reserved id names the application's own data, never a plug-in's.
      // A built-in's id names the user's data (notes, files, conversations):
      // a copy of it from the catalogue reaches that only through the grants
      // the user allowed.
      m_reachesOwnNamespace(!PluginManifest::reservedIds().contains(pluginId) &&
                            !(PluginManager::builtInPluginIds.contains(pluginId) &&
                              (catalogueCopyWhenMade || PluginManager::isCatalogueCopy(pluginId)))),
      m_store(store)
{
}

const QSet<QString>& AccessDecision::freeNamespaces()
{
    static const QSet<QString> names{QStringLiteral("plugins"), QStringLiteral("settings"), QStringLiteral("helper"),
                                     QStringLiteral("agents")};
    return names;
}

// Entries must be lower case, because modeOf() lowers the method name before looking it up. A read
// method left out of this set is treated as a write and then needs a write grant.
const QSet<QString>& AccessDecision::readMethods()
{
    static const QSet<QString> names{
        QStringLiteral("list"),    QStringLiteral("get"),     QStringLiteral("getcontent"),
        QStringLiteral("getdata"), QStringLiteral("count"),   QStringLiteral("search"),
        QStringLiteral("getall"),  QStringLiteral("thumbnail"), QStringLiteral("listworkspacefiles"),
        QStringLiteral("readworkspacefile"), QStringLiteral("query"), QStringLiteral("stats"),
        QStringLiteral("exists"),  QStringLiteral("read"),    QStringLiteral("preview"),
        QStringLiteral("info"),    QStringLiteral("subscribe"), QStringLiteral("history")};
    return names;
}

// Narrower than readMethods(): "query", "stats" or "subscribe" count as reads there, yet are
// refused to Claude at the read level because they are not listed here.
const QSet<QString>& AccessDecision::claudeReadOnlyMethods()
{
    static const QSet<QString> names{
        QStringLiteral("list"),    QStringLiteral("get"),       QStringLiteral("getcontent"),
        QStringLiteral("getdata"), QStringLiteral("count"),     QStringLiteral("search"),
        QStringLiteral("getall"),  QStringLiteral("thumbnail"), QStringLiteral("listworkspacefiles"),
        QStringLiteral("readworkspacefile")};
    return names;
}

QString AccessDecision::scopeTarget(const QString& nameSpace)
{
    // Images live among the clipboard's items.
    return nameSpace == u"images" ? QStringLiteral("clipboard.items") : nameSpace;
}

// "getContent" is lowered to "getcontent" and gives read; a name not in the set, an empty one
// included, gives write.
ScopeMode AccessDecision::modeOf(const QString& method)
{
    return readMethods().contains(method.toLower()) ? ScopeMode::read : ScopeMode::write;
}

bool AccessDecision::passesWithoutGrant(const QString& target) const
{
    // Free namespaces are compared with the whole target, so "settings" passes here but a dotted
    // target below it does not.
    if (m_isDeviceProxy || freeNamespaces().contains(target))
        return true;
    return m_reachesOwnNamespace && ScopeStore::namespaceOf(target) == m_pluginId;
}

// For a bare namespace this is a broad yes: one granted channel is enough, so it does not show
// that every channel in it is open. Use canAccessChannel() for a particular channel.
bool AccessDecision::checkAccess(const QString& target, ScopeMode mode) const
{
    if (canAccessChannel(target, mode))
        return true;
    // A dotted target names one channel, so a grant on a sibling must not open it.
    // "clipboard.items", which scopeTarget() gives for "images", therefore stops here.
    if (target.contains(u'.'))
        return false;
    // A grant on one channel of a namespace opens the namespace's calls.
    return m_store.hasGrant(ScopeSubject::plugin(m_pluginId), target, mode);
}

bool AccessDecision::canAccessChannel(const QString& channel, ScopeMode mode) const
{
    return passesWithoutGrant(channel) || m_store.isAllowed(ScopeSubject::plugin(m_pluginId), channel, mode);
}

// Both gates must agree. Claude's level is checked even when the channel passes without a grant,
// so a free namespace is still closed to Claude while its level there is off.
bool AccessDecision::canReadChannel(const QString& channel) const
{
    if (!passesWithoutGrant(channel) && !m_store.isAllowed(ScopeSubject::plugin(m_pluginId), channel, ScopeMode::read))
        return false;
    return !claudeChannelDenial(channel, false);
}

QString AccessDecision::permissionDeniedMessage(const QString& target, ScopeMode mode) const
{
    const QString hint = isClaude() ? QStringLiteral(" Change it in Settings, Claude.")
                                    : QStringLiteral(" It is granted from the plugin's manifest when it is installed.");
    return QStringLiteral("Permission denied: '") + m_pluginId + QStringLiteral("' has no ") +
           ScopeStore::modeText(mode) + QStringLiteral(" access to '") + target + QStringLiteral("'.") + hint;
}

bool AccessDecision::isClaude() const
{
    return m_pluginId == claudeId;
}

// An empty result only says that Claude's level does not forbid the call; it is also what every
// other plug-in gets, so it does not replace checkAccess().
std::optional<QString> AccessDecision::claudeMethodDenial(const QString& nameSpace, const QString& method) const
{
    if (!isClaude())
        return std::nullopt;
    const QString level = claudeAccessLevel(m_store, nameSpace);
    if (level == u"off")
        return disabledText(nameSpace);
    if (level == u"read" && !claudeReadOnlyMethods().contains(method.toLower()))
        return QStringLiteral("Claude has read-only access to '") + nameSpace + QStringLiteral("'; '") + method +
               QStringLiteral("' needs Full access (Settings → Claude).");
    return std::nullopt;
}

// The level belongs to the whole namespace, not to the channel. A read grant on one channel lifts
// the level for its siblings too, and the store check in canReadChannel() is what keeps those
// apart.
std::optional<QString> AccessDecision::claudeChannelDenial(const QString& channel, bool write) const
{
    if (!isClaude())
        return std::nullopt;
    const QString nameSpace = ScopeStore::namespaceOf(channel);
    const QString level = claudeAccessLevel(m_store, nameSpace);
    if (level == u"off")
        return disabledText(nameSpace);
    if (level == u"read" && write)
        return QStringLiteral("Claude has read-only access to '") + nameSpace + QStringLiteral("' (Settings → Claude).");
    return std::nullopt;
}

// Nothing is kept between calls; the level is worked out from the store each time.
QString AccessDecision::claudeAccessLevel(ScopeStore& store, const QString& nameSpace)
{
    // Claude's own namespace, and a call that names none, are full without any grant.
    if (nameSpace.isEmpty() || nameSpace == claudeId)
        return QStringLiteral("full");
    const ScopeSubject subject = ScopeSubject::plugin(claudeId);
    // Write is tested before read, so a subject that holds both is reported as full and not as
    // read.
    if (store.hasGrant(subject, nameSpace, ScopeMode::write))
        return QStringLiteral("full");
    if (store.hasGrant(subject, nameSpace, ScopeMode::read))
        return QStringLiteral("read");
    return QStringLiteral("off");
}
