#include "DatabaseManager.h"

#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"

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

std::unique_ptr<DatabasePool> openFallback()
{
    const QString path = DatabaseManager::fallbackDatabasePath();
    try {
        return openMigrated(path);
    } catch (const DatabaseError& error) {
        // Even the temporary file is unusable: keep the application running
        // on a database that lives only in memory.
        SystemLog::write("[DATABASE] Fallback database unavailable, using memory: " + error.localizedDescription());
        LOG("FATAL: Fallback database unavailable: " + error.fullDescription());
        return openMigrated(QStringLiteral(":memory:"));
    }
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
    try {
        auto pool = openPool(path, configuration);
        SystemLog::write(QStringLiteral("[DATABASE] Pool created, running migrations..."));
        migrateAndProbe(*pool);
        SystemLog::write(QStringLiteral("[DATABASE] Migrations completed successfully"));
        LOG("Database ready at " + path);
        return {std::move(pool), std::nullopt};
    } catch (const DatabaseError& error) {
        SystemLog::write("[DATABASE] ERROR creating pool or migrating: " + error.localizedDescription());
        LOG("FATAL: Database initialization failed: " + error.fullDescription());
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
