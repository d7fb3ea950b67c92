#pragma once

#include "Plugins/PluginManifest.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <mutex>
#include <optional>

class DatabasePool;

// Read or write; a write grant also allows reading.
enum class ScopeMode { read, write };

// A scope asked for or offered, without a subject.
struct ScopeRequest {
    QString target;
    ScopeMode mode = ScopeMode::read;

    bool operator==(const ScopeRequest&) const = default;
};

// One row of the grant table.
struct ScopeGrant {
    QString subject;
    QString target;
    QString mode;
    QString source;
    QDateTime grantedAt;

    bool operator==(const ScopeGrant&) const = default;
};

// The access grants of plug-ins, other devices and the local MCP client,
// kept in the table scopeGrant with a cache of the whole table that every
// write drops. Any thread may use it.
class ScopeStore {
public:
    static ScopeStore& shared();
    // A store over the given pool (the shared one uses the application's).
    explicit ScopeStore(DatabasePool& pool);

    static inline const QString pluginsSeededKey = QStringLiteral("scope.plugins.seeded");
    static inline const QString mcpSeededKey = QStringLiteral("scope.mcp.seeded");
    static inline const QString claudeMigratedKey = QStringLiteral("plugin.claude.access.migrated");
    static inline const QString claudeAccessPrefix = QStringLiteral("plugin.claude.access.");
    static inline const QString mcpSubject = QStringLiteral("mcp:local");
    static QString pluginSubject(const QString& pluginId) { return QStringLiteral("plugin:") + pluginId; }
    static QString modeText(ScopeMode mode);

    // The grants by subject key, in table order; loaded on first use. A
    // failed read is logged and gives no grants.
    QHash<QString, QList<ScopeGrant>> loadIfNeeded();

    // Stores or raises one grant (a read request never weakens a write
    // grant). Throws DatabaseError.
    void grant(const QString& subject, const QString& target, ScopeMode mode, const QString& source);
    // Removes the subject's grants on the namespace and under it. Throws
    // DatabaseError.
    void revoke(const QString& subject, const QString& namespaceName);

    // The scopes a manifest asks for: a read per permission (but "helper"
    // and malformed names), then owned channels as writes, read channels as
    // reads and write channels as writes.
    static QList<ScopeRequest> manifestRequests(const QString& pluginId, const QStringList& permissions,
                                                const std::optional<ChannelPermissions>& channels);

    // Once per installation: grants each installed plug-in that holds no
    // grant yet what its manifest asks for. An empty list does not count.
    void seedInstalledPlugins(const QList<PluginManifest>& manifests);
    // Once: turns the assistant plug-in's older per-target access settings
    // into grants.
    void migrateClaudeDial();
    // Once: the local MCP client may read the clipboard, notes and voice
    // items.
    void seedMCPIfNeeded();

private:
    void dropCache();

    DatabasePool& m_pool;
    std::mutex m_lock;
    std::optional<QHash<QString, QList<ScopeGrant>>> m_cache;
};
