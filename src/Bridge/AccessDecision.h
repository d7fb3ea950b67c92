#pragma once

#include "Plugins/ScopeStore.h"

#include <QSet>
#include <QString>
#include <optional>

// Whether one caller (a plug-in's bridge, the device proxy) may run a call
// or touch a channel, and the exact text it is refused with. Every grant
// question goes to the scope store, whose cache answers it.
class AccessDecision {
public:
    // `catalogueCopyWhenMade`: the caller's copy came from the catalogue when
    // its bridge was made. A caller keeps that standing: a later record of a
    // bundled copy never raises it (a page from the catalogue that had the
    // bundled copy reinstalled stays the catalogue's), while a later record
    // of a catalogue copy lowers it.
    AccessDecision(const QString& pluginId, bool isDeviceProxy, bool catalogueCopyWhenMade, ScopeStore& store);

    // Namespaces every plug-in reaches without a grant.
    static const QSet<QString>& freeNamespaces();
    // Lower-cased method names that count as reads.
    static const QSet<QString>& readMethods();
    // The reads the assistant may run at dial level "read".
    static const QSet<QString>& claudeReadOnlyMethods();
    // The scope target a namespace's calls are decided on.
    static QString scopeTarget(const QString& nameSpace);
    static ScopeMode modeOf(const QString& method);

    bool checkAccess(const QString& target, ScopeMode mode) const;
    // checkAccess without the bare-namespace fallback.
    bool canAccessChannel(const QString& channel, ScopeMode mode) const;
    // A read of the channel, the assistant's dial included.
    bool canReadChannel(const QString& channel) const;
    QString permissionDeniedMessage(const QString& target, ScopeMode mode) const;
    std::optional<QString> claudeMethodDenial(const QString& nameSpace, const QString& method) const;
    std::optional<QString> claudeChannelDenial(const QString& channel, bool write) const;

    // "full", "read" or "off": how far the assistant plug-in reaches into
    // a namespace.
    static QString claudeAccessLevel(ScopeStore& store, const QString& nameSpace);

private:
    // The passes that need no grant: the device proxy, a free namespace,
    // the plug-in's own namespace (unless its id is reserved, or a
    // built-in's taken by a copy from the catalogue).
    bool passesWithoutGrant(const QString& target) const;
    bool isClaude() const;

    const QString m_pluginId;
    const bool m_isDeviceProxy;
    const bool m_reachesOwnNamespace;
    ScopeStore& m_store;
};
