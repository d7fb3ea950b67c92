#include "ScopeStore.h"

#include "Database/DatabaseDate.h"
#include "Database/DatabaseManager.h"
#include "Database/DatabasePool.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"

#include <algorithm>

ScopeStore& ScopeStore::shared()
{
    static auto* instance = new ScopeStore(DatabaseManager::shared().dbPool());
    return *instance;
}

// Drops the store's cache when the pool moves to another file: a salvage
// may have lost grant rows, and what the old file held is no answer then.
class ScopeStore::MoveWatch : public DatabaseObservationBase {
public:
    explicit MoveWatch(ScopeStore& store) : m_store(store) {}
    void databaseDidCommit(const QSet<QString>&) override {}
    void databaseDidMove() override { m_store.dropCache(); }

private:
    ScopeStore& m_store;
};

ScopeStore::ScopeStore(DatabasePool& pool) : m_pool(pool), m_moveWatch(std::make_shared<MoveWatch>(*this))
{
    m_pool.addObservation(m_moveWatch);
}

ScopeStore::~ScopeStore() = default;

QString ScopeStore::modeText(ScopeMode mode)
{
    return mode == ScopeMode::write ? QStringLiteral("write") : QStringLiteral("read");
}

std::optional<ScopeMode> ScopeStore::modeFromText(const QString& text)
{
    if (text == QStringLiteral("read"))
        return ScopeMode::read;
    if (text == QStringLiteral("write"))
        return ScopeMode::write;
    return std::nullopt;
}

QString ScopeStore::namespaceOf(const QString& target)
{
    return target.section(QLatin1Char('.'), 0, 0);
}

QStringList ScopeStore::sortedByCodePoint(QStringList texts)
{
    // UTF-8 bytes sort in code-point order.
    std::sort(texts.begin(), texts.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return texts;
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
        // No grants for this check, and none kept: the next check reads
        // again, so one read that met a move or a busy file does not deny
        // everything for the rest of the session.
        LOG("[ScopeStore] Could not read grants: " + error.localizedDescription());
        return {};
    }
    m_cache = grants;
    return grants;
}

QList<ScopeGrant> ScopeStore::grantsOf(const ScopeSubject& subject)
{
    return loadIfNeeded().value(subject.key());
}

namespace {

bool satisfies(const ScopeGrant& grant, ScopeMode mode)
{
    return mode == ScopeMode::read || grant.mode == QStringLiteral("write");
}

} // namespace

bool ScopeStore::isAllowed(const ScopeSubject& subject, const QString& target, ScopeMode mode)
{
    const QString namespaceName = namespaceOf(target);
    const QList<ScopeGrant> grants = grantsOf(subject);
    return std::any_of(grants.begin(), grants.end(), [&](const ScopeGrant& grant) {
        // Views, not copies: this runs for every grant of every call.
        const QStringView granted(grant.target);
        const bool covers = granted == target || granted == namespaceName ||
                            (granted.endsWith(u".*") && target.startsWith(granted.chopped(1))) || granted == u"*";
        return covers && satisfies(grant, mode);
    });
}

bool ScopeStore::hasGrant(const ScopeSubject& subject, const QString& namespaceName, ScopeMode mode)
{
    const QList<ScopeGrant> grants = grantsOf(subject);
    return std::any_of(grants.begin(), grants.end(), [&](const ScopeGrant& grant) {
        const QStringView granted(grant.target);
        const qsizetype dot = granted.indexOf(u'.');
        const bool counts = (dot < 0 ? granted : granted.left(dot)) == namespaceName || granted == u"*";
        return counts && satisfies(grant, mode);
    });
}

QSet<QString> ScopeStore::grantedNamespaces(const ScopeSubject& subject)
{
    QSet<QString> namespaces;
    for (const ScopeGrant& grant : grantsOf(subject))
        namespaces.insert(namespaceOf(grant.target));
    return namespaces;
}

void ScopeStore::dropCache()
{
    std::lock_guard lock(m_lock);
    m_cache.reset();
}

void ScopeStore::grant(const ScopeSubject& subject, const QString& target, ScopeMode mode, const QString& source)
{
    const QString key = subject.key();
    m_pool.write([&](Database& db) {
        const QVariant existing = db.fetchValue(
            QStringLiteral("SELECT mode FROM scopeGrant WHERE subject = ? AND target = ?"), {key, target});
        if (mode == ScopeMode::read && existing.toString() == QStringLiteral("write"))
            return;
        db.execute(QStringLiteral("INSERT INTO scopeGrant (subject, target, mode, source, grantedAt) "
                                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT (subject, target) DO UPDATE SET "
                                  "mode = excluded.mode, source = excluded.source, grantedAt = excluded.grantedAt"),
                   {key, target, modeText(mode), source, DatabaseDate::toText(Clock::now())});
    });
    // Only after the commit, so a load running beside the write cannot
    // leave a cache older than it.
    dropCache();
}

void ScopeStore::revoke(const ScopeSubject& subject, const QString& namespaceName)
{
    // An exact, case-sensitive prefix: LIKE would read "_" and "%" in the
    // namespace as wildcards and ignore case, removing other namespaces'
    // grants.
    m_pool.write([&](Database& db) {
        db.execute(QStringLiteral("DELETE FROM scopeGrant WHERE subject = ? AND (target = ? OR instr(target, ?) = 1)"),
                   {subject.key(), namespaceName, namespaceName + QLatin1Char('.')});
    });
    dropCache();
}

void ScopeStore::revokeAll(const ScopeSubject& subject)
{
    m_pool.write([&](Database& db) {
        db.execute(QStringLiteral("DELETE FROM scopeGrant WHERE subject = ?"), {subject.key()});
    });
    dropCache();
}

