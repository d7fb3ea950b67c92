#pragma once

#include "Plugins/PluginManifest.h"
#include "Plugins/ScopeSubject.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>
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
// write, and every move of the database to another file, drops. Any thread
// may use it.
class ScopeStore {
public:
    static ScopeStore& shared();
    // A store over the given pool (the shared one uses the application's).
    explicit ScopeStore(DatabasePool& pool);
    ~ScopeStore();

    static inline const QString pluginsSeededKey = QStringLiteral("scope.plugins.seeded");
    static inline const QString mcpSeededKey = QStringLiteral("scope.mcp.seeded");
    static inline const QString claudeMigratedKey = QStringLiteral("plugin.claude.access.migrated");
    static inline const QString claudeAccessPrefix = QStringLiteral("plugin.claude.access.");
    static inline const QString seededTargetsPrefix = QStringLiteral("scope.seeded.targets.");
    static QString modeText(ScopeMode mode);
    // "read" or "write"; any other text is no mode.
    static std::optional<ScopeMode> modeFromText(const QString& text);
    // The part of a target before its first "."; the target itself without one.
    static QString namespaceOf(const QString& target);

    // --- Grants and checks (ScopeStore.cpp) ---

    // The grants by subject key, in table order; loaded on first use and
    // again after the pool moves to another file. A failed read is logged
    // and gives no grants, and is not kept: the next call reads again.
    QHash<QString, QList<ScopeGrant>> loadIfNeeded();
    // May the subject use the target in this mode? A grant covers the target
    // itself, its namespace, a "<namespace>.*" prefix of it, or "*".
    bool isAllowed(const ScopeSubject& subject, const QString& target, ScopeMode mode);
    // Does the subject hold any grant in the namespace allowing this mode?
    bool hasGrant(const ScopeSubject& subject, const QString& namespaceName, ScopeMode mode);
    // The namespaces of the subject's granted targets ("*" stays "*").
    QSet<QString> grantedNamespaces(const ScopeSubject& subject);

    // Stores or raises one grant (a read request never weakens a write
    // grant). Throws DatabaseError.
    void grant(const ScopeSubject& subject, const QString& target, ScopeMode mode, const QString& source);
    // Removes the subject's grants on the namespace and under its ".".
    // Throws DatabaseError.
    void revoke(const ScopeSubject& subject, const QString& namespaceName);
    // Removes every grant of the subject. Throws DatabaseError.
    void revokeAll(const ScopeSubject& subject);

    // --- Seeding (ScopeStoreSeeding.cpp) ---

    // The scopes a manifest asks for: a read per permission (but "helper"
    // and malformed names), then owned channels as writes, read channels as
    // reads and write channels as writes.
    static QList<ScopeRequest> manifestRequests(const QString& pluginId, const QStringList& permissions,
                                                const std::optional<ChannelPermissions>& channels);
    // Grants what the manifest asks for and the plug-in's seeded-target
    // record does not list; records and returns what it granted. Throws
    // DatabaseError (grants made before stay, the record is not updated).
    QList<ScopeRequest> seedManifestGrants(const QString& pluginId, const QStringList& permissions,
                                           const std::optional<ChannelPermissions>& channels, const QString& source);

    // Once per installation: grants each installed plug-in that holds no
    // grant and has no seeded-target record what its manifest asks for. An
    // empty list does not count.
    void seedInstalledPlugins(const QList<PluginManifest>& manifests);
    // Once: turns the assistant plug-in's older per-target access settings
    // into grants.
    void migrateClaudeDial();
    // Once: the local MCP client may read the clipboard, notes and voice
    // items.
    void seedMCPIfNeeded();

    // The seeded-target record: "<target>|<mode>" and bare "<target>"
    // entries that manifest seeding never grants again.
    static QSet<QString> seededTargets(const QString& pluginId);
    static void saveSeededTargets(const QString& pluginId, const QSet<QString>& targets);
    static void forgetSeededTargets(const QString& pluginId);

    // --- Levels and consent (ScopeStoreLevels.cpp, ScopeStoreConsent.cpp) ---

    // The assistant's level for one target: "off", "read", anything else
    // is write. Failures are logged; true when every change was stored.
    bool applyClaudeLevel(const QString& target, const QString& level);
    // A subject's level for one namespace: "off" removes its grants there,
    // "full" grants each grantable request in the namespace with its own
    // mode, any other level grants them for reading. For a plug-in the
    // namespace and those targets join its seeded-target record, so manifest
    // seeding leaves the user's choice alone. Failures are logged; true
    // when every change was stored.
    bool applyLevel(const ScopeSubject& subject, const QString& namespaceName, const QString& level,
                    const QList<ScopeRequest>& grantable);
    // Words for a target, by its namespace; the target itself when unknown.
    static QString targetDescription(const QString& target);
    // "Read: …" and "Read and change: …" lines, descriptions sorted by code
    // point; empty for no requests.
    static QString consentText(const QList<ScopeRequest>& requests);
    // What a plug-in from the catalogue is asked about: what its manifest
    // asks for and, when its id is a built-in plug-in's, its own namespace
    // to read and change. That namespace holds the user's data (notes,
    // files, conversations), which only the bundled copy reaches without a
    // grant.
    static QList<ScopeRequest> catalogueRequests(const PluginManifest& manifest);
    // Asks the user whether the plug-in may have its catalogueRequests,
    // and keep the folders approved for the copy it replaces
    // (`keptFolders`): the requests when allowed (also when it asks for
    // nothing and keeps nothing, without an alert), nothing when declined.
    // The alert names what a scope gives beyond its words: the assistant's
    // own settings hold its access levels. Main thread; the caller grants,
    // and drops the kept folders when declined.
    static std::optional<QList<ScopeRequest>> askConsent(const PluginManifest& manifest,
                                                         const QStringList& keptFolders = {});

private:
    // Texts in ascending code-point order (QString compares UTF-16 units,
    // which puts characters beyond U+FFFF before U+E000..U+FFFF).
    static QStringList sortedByCodePoint(QStringList texts);
    void dropCache();
    QList<ScopeGrant> grantsOf(const ScopeSubject& subject);

    DatabasePool& m_pool;
    std::mutex m_lock;
    std::optional<QHash<QString, QList<ScopeGrant>>> m_cache;
    class MoveWatch;
    std::shared_ptr<MoveWatch> m_moveWatch;
};
