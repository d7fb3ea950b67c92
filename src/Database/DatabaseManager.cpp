#include "DatabaseManager.h"

#include "DamagedDatabase.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"

#include <QDateTime>
#include <sqlite3.h>

namespace {

QString databaseFileName()
{
    return qEnvironmentVariableIsSet("XCTestConfigurationFilePath") ? QStringLiteral("quarvelline-tests.sqlite")
                                                                    : QStringLiteral("quarvelline.sqlite");
}

// The database file is the user's alone (SQLite gives its write-ahead files
// the same bits); an existing file is opened as it is.
std::unique_ptr<DatabasePool> openPool(const QString& path, const DatabaseConfiguration& configuration = {})
{
    if (path != QLatin1String(":memory:"))
        AppPaths::createPrivateFile(path);
    return std::make_unique<DatabasePool>(path, configuration);
}

// Brings the schema up to date (a fallback too, so that it stores the
// session's items like the real database would), then makes sure the
// database takes writes: a read-only file, or one in a read-only folder where
// SQLite cannot make its write-ahead files, would otherwise open fine and
// lose every save in silence. The test write is rolled back at once.
void migrateAndProbe(DatabasePool& pool)
{
    DatabaseManager::migrator().migrate(pool);
    struct RolledBack {};
    try {
        pool.write([](Database& db) {
            db.execute(QStringLiteral("CREATE TABLE writeProbe (x)"));
            throw RolledBack{};
        });
    } catch (const RolledBack&) {
    }
}

std::unique_ptr<DatabasePool> openMigrated(const QString& path)
{
    auto pool = openPool(path);
    migrateAndProbe(*pool);
    return pool;
}

// Even the temporary file is unusable: the application keeps running on a
// database that lives only in memory.
void logFallbackUnavailable(const DatabaseError& error)
{
    SystemLog::write("[DATABASE] Fallback database unavailable, using memory: " + error.localizedDescription());
    LOG("FATAL: Fallback database unavailable: " + error.fullDescription());
}

std::unique_ptr<DatabasePool> openFallback()
{
    try {
        return openMigrated(DatabaseManager::fallbackDatabasePath());
    } catch (const DatabaseError& error) {
        logFallbackUnavailable(error);
        return openMigrated(QStringLiteral(":memory:"));
    }
}

QString shellQuoted(const QString& path)
{
    QString quoted = path;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// Takes the failure road from a file that opened as a database and then
// showed damage: a damaged page still opens and migrates, and only the loads
// and writes that reach it fail, while the session's copies would go on into
// the file. The pool moves to the fallback; the file goes aside as it was,
// with its log, so that the next launch starts a new database and the rows
// can still be recovered. Returns the error the user is told.
DatabaseError fallBackFromDamage(DatabasePool& pool, const DatabaseError& error)
{
    SystemLog::write("[DATABASE] Database damaged: " + error.localizedDescription());
    LOG("FATAL: Database damaged: " + error.fullDescription());
    QString damagedPath;
    std::optional<QString> kept;
    QString failure;
    const auto keepAside = [&](const QString& previousPath) {
        damagedPath = previousPath;
        kept = DamagedDatabase::keepAside(previousPath, QDateTime::currentDateTime(), &failure);
    };
    try {
        pool.moveTo(DatabaseManager::fallbackDatabasePath(), keepAside, migrateAndProbe);
    } catch (const DatabaseError& fallbackError) {
        logFallbackUnavailable(fallbackError);
        pool.moveTo(QStringLiteral(":memory:"), {}, migrateAndProbe);
    }
    if (!kept) {
        SystemLog::write("[DATABASE] Damaged database left in place: " + failure);
        LOG("Damaged database left in place, " + failure);
        return DatabaseError(error.resultCode(), error.message() + "; it could not be moved aside", error.sql());
    }
    const QString recovered = kept->chopped(int(QStringLiteral(".sqlite").size())) + "-recovered.sqlite";
    SystemLog::write("[DATABASE] Damaged database kept as " + *kept);
    // Read-only, so that the kept copy and its log stay as they are. The
    // dump of a damaged file ends in a rollback; committing keeps the rows it
    // could read.
    LOG("Kept the damaged database as " + *kept + " (with its -wal and -shm files, if any); a new one is made at the next "
        "launch. To recover its rows, quit the application and run: sqlite3 -readonly " + shellQuoted(*kept) +
        " .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/' | sqlite3 " + shellQuoted(recovered) + "; then put " +
        shellQuoted(recovered) + " in place of " + shellQuoted(damagedPath) +
        ", removing any -wal and -shm file of that one. A sqlite3 that has .recover gets back more: use it in place "
        "of .dump.");
    return DatabaseError(error.resultCode(), error.message() + "; the damaged file was kept as " + *kept, error.sql());
}

} // namespace

DatabaseManager& DatabaseManager::shared()
{
    static DatabaseManager* manager = new DatabaseManager;
    return *manager;
}

DatabaseManager::DatabaseManager()
{
    SystemLog::write(QStringLiteral("[DATABASE] Initializing..."));
    PoolResult result = createDatabasePool();
    m_dbPool = std::move(result.pool);
    m_initError = result.error;
    SystemLog::write("[DATABASE] Database pool created, error: " +
                     (m_initError ? m_initError->localizedDescription() : QStringLiteral("nil")));
    if (m_initError) {
        const DatabaseError error = *m_initError;
        Dispatch::mainAsync([error] { showOpenFailureAlert(error); });
    }
}

QString DatabaseManager::databasePath()
{
    return AppPaths::applicationSupportDirectory() + "/" + databaseFileName();
}

QString DatabaseManager::lockFilePath()
{
    return databasePath() + ".lock";
}

QString DatabaseManager::fallbackDatabasePath()
{
    return AppPaths::temporaryDirectory() + "quarvelline_fallback.sqlite";
}

DatabaseManager::PoolResult DatabaseManager::createDatabasePool()
{
    SystemLog::write(QStringLiteral("[DATABASE] Creating database pool..."));

    QString folderError;
    if (!AppPaths::ensureApplicationSupportDirectory(&folderError)) {
        const DatabaseError error(SQLITE_CANTOPEN, folderError);
        SystemLog::write("[DATABASE] FATAL: Cannot create app support directory: " + error.localizedDescription());
        LOG("FATAL: Cannot create app support directory: " + error.fullDescription());
        return {openFallback(), error};
    }

    const QString path = databasePath();
    SystemLog::write("[DATABASE] DB path: " + path);
    DatabaseConfiguration configuration;
    configuration.busyTimeoutSeconds = busyTimeoutSeconds;
    std::unique_ptr<DatabasePool> pool;
    try {
        pool = openPool(path, configuration);
        SystemLog::write(QStringLiteral("[DATABASE] Pool created, running migrations..."));
        migrateAndProbe(*pool);
        SystemLog::write(QStringLiteral("[DATABASE] Migrations completed successfully"));
        LOG("Database ready at " + path);
        // Checking the whole file here would hold every launch up (about
        // 0.4 s for 100,000 events, seconds from a cold disk); the first
        // access that meets damage takes the failure road instead.
        pool->setDamageHandler([target = pool.get()](const DatabaseError& error) {
            const DatabaseError told = fallBackFromDamage(*target, error);
            Dispatch::mainAsync([told] { showOpenFailureAlert(told); });
        });
        return {std::move(pool), std::nullopt};
    } catch (const DatabaseError& error) {
        SystemLog::write("[DATABASE] ERROR creating pool or migrating: " + error.localizedDescription());
        LOG("FATAL: Database initialization failed: " + error.fullDescription());
        // A file that is no database at all never opened: it stays as it is.
        if (pool && error.isDamage()) {
            DatabaseError told = fallBackFromDamage(*pool, error);
            return {std::move(pool), std::move(told)};
        }
        return {openFallback(), error};
    }
}

void DatabaseManager::showOpenFailureAlert(const DatabaseError& error)
{
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Database Error");
    alert.informativeText = "Korvinta could not open its database. Data may not be saved.\n\nError: " +
                            error.localizedDescription();
    alert.style = AlertPresenter::Style::Critical;
    alert.buttons = {QStringLiteral("OK")};
    AlertPresenter::runModal(alert);
}
