#include "ScopeStore.h"

#include "Database/DatabaseDate.h"
#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"

ScopeStore& ScopeStore::shared()
{
    static auto* instance = new ScopeStore(DatabaseManager::shared().dbPool());
    return *instance;
}

ScopeStore::ScopeStore(DatabasePool& pool) : m_pool(pool) {}

QString ScopeStore::modeText(ScopeMode mode)
{
    return mode == ScopeMode::write ? QStringLiteral("write") : QStringLiteral("read");
}

QHash<QString, QList<ScopeGrant>> ScopeStore::loadIfNeeded()
{
    // Held for the whole read, so that callers finding no cache wait for one
    // read instead of each reading.
    std::lock_guard lock(m_lock);
    if (m_cache)
        return *m_cache;
    QHash<QString, QList<ScopeGrant>> grants;
    try {
        const std::vector<Row> rows = m_pool.read([](Database& db) {
            return db.fetchAll(QStringLiteral("SELECT subject, target, mode, source, grantedAt FROM scopeGrant"));
        });
        for (const Row& row : rows) {
            grants[row.text(QStringLiteral("subject"))].append(
                ScopeGrant{row.text(QStringLiteral("subject")), row.text(QStringLiteral("target")),
                           row.text(QStringLiteral("mode")), row.text(QStringLiteral("source")),
                           DatabaseDate::fromText(row.text(QStringLiteral("grantedAt")))});
        }
    } catch (const DatabaseError& error) {
        LOG("[ScopeStore] Could not read grants: " + error.localizedDescription());
        grants.clear();
    }
    m_cache = grants;
    return grants;
}

void ScopeStore::dropCache()
{
    std::lock_guard lock(m_lock);
    m_cache.reset();
}

void ScopeStore::grant(const QString& subject, const QString& target, ScopeMode mode, const QString& source)
{
    m_pool.write([&](Database& db) {
        const QVariant existing = db.fetchValue(
            QStringLiteral("SELECT mode FROM scopeGrant WHERE subject = ? AND target = ?"), {subject, target});
        if (mode == ScopeMode::read && existing.toString() == QStringLiteral("write"))
            return;
        db.execute(QStringLiteral("INSERT INTO scopeGrant (subject, target, mode, source, grantedAt) "
                                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT (subject, target) DO UPDATE SET "
                                  "mode = excluded.mode, source = excluded.source, grantedAt = excluded.grantedAt"),
                   {subject, target, modeText(mode), source, DatabaseDate::toText(Clock::now())});
    });
    // Only after the commit, so a load running beside the write cannot
    // leave a cache older than it.
    dropCache();
}

void ScopeStore::revoke(const QString& subject, const QString& namespaceName)
{
    m_pool.write([&](Database& db) {
        db.execute(QStringLiteral("DELETE FROM scopeGrant WHERE subject = ? AND (target = ? OR target LIKE ?)"),
                   {subject, namespaceName, namespaceName + QStringLiteral(".%")});
    });
    dropCache();
}

QList<ScopeRequest> ScopeStore::manifestRequests(const QString& pluginId, const QStringList& permissions,
                                                 const std::optional<ChannelPermissions>& channels)
{
    QList<ScopeRequest> requests;
    for (const QString& permission : permissions) {
        if (permission != QStringLiteral("helper") && PluginManifest::isWellFormedTarget(permission))
            requests.append({permission, ScopeMode::read});
    }
    if (!channels)
        return requests;
    for (const QString& channel : channels->own.value_or(QStringList())) {
        if (PluginManifest::isWellFormedTarget(channel) && PluginManifest::isOwnedBy(channel, pluginId))
            requests.append({channel, ScopeMode::write});
    }
    for (const QString& channel : channels->read.value_or(QStringList())) {
        if (PluginManifest::isWellFormedTarget(channel))
            requests.append({channel, ScopeMode::read});
    }
    for (const QString& channel : channels->write.value_or(QStringList())) {
        if (PluginManifest::isWellFormedTarget(channel))
            requests.append({channel, ScopeMode::write});
    }
    return requests;
}

void ScopeStore::seedInstalledPlugins(const QList<PluginManifest>& manifests)
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(pluginsSeededKey).value_or(false) || manifests.isEmpty())
        return;
    for (const PluginManifest& manifest : manifests) {
        const QString subject = pluginSubject(manifest.id);
        // Grants a plug-in already holds are the user's or an earlier
        // seeding's; neither is added to.
        if (!loadIfNeeded().value(subject).isEmpty())
            continue;
        try {
            for (const ScopeRequest& request : manifestRequests(manifest.id, manifest.permissions, manifest.channels))
                grant(subject, request.target, request.mode, QStringLiteral("manifest"));
        } catch (const DatabaseError& error) {
            LOG("[ScopeStore] Seeding " + manifest.id + " failed, will retry next launch: " + error.localizedDescription());
            return;
        }
        LOG("[ScopeStore] Seeded scopes for installed plugin " + manifest.id);
    }
    defaults.set(pluginsSeededKey, true);
}

void ScopeStore::migrateClaudeDial()
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(claudeMigratedKey).value_or(false))
        return;
    const QString subject = pluginSubject(QStringLiteral("claude"));
    bool failed = false;
    const QVariantMap values = defaults.dictionaryRepresentation();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (!it.key().startsWith(claudeAccessPrefix) || it.value().metaType().id() != QMetaType::QString)
            continue;
        const QString target = it.key().mid(claudeAccessPrefix.size());
        if (target.isEmpty() || target == QStringLiteral("migrated"))
            continue;
        const QString level = it.value().toString();
        try {
            revoke(subject, target);
            if (level != QStringLiteral("off"))
                grant(subject, target, level == QStringLiteral("read") ? ScopeMode::read : ScopeMode::write,
                      QStringLiteral("user"));
            LOG("[ScopeStore] Migrated Claude dial for " + target + ": " + level);
        } catch (const DatabaseError& error) {
            LOG("[ScopeStore] Could not migrate Claude dial for " + target + ": " + error.localizedDescription());
            failed = true;
        }
    }
    // A failure leaves the flag unset, so the next launch migrates again.
    if (!failed)
        defaults.set(claudeMigratedKey, true);
}

void ScopeStore::seedMCPIfNeeded()
{
    UserDefaults& defaults = UserDefaults::shared();
    if (defaults.optionalBool(mcpSeededKey).value_or(false))
        return;
    try {
        for (const QString& target : {QStringLiteral("clipboard.items"), QStringLiteral("notes.items"),
                                      QStringLiteral("voice.items")})
            grant(mcpSubject, target, ScopeMode::read, QStringLiteral("builtin"));
    } catch (const DatabaseError& error) {
        LOG("[ScopeStore] MCP seed failed, will retry next launch: " + error.localizedDescription());
        return;
    }
    defaults.set(mcpSeededKey, true);
    LOG("[ScopeStore] Seeded MCP read scope");
}
