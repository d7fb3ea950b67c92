#include "DatabaseManager.h"

#include "DamagedDatabase.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <algorithm>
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

// Where a file that opened as a database and then showed damage leaves the
// pool, and what the user is told.
struct DamageOutcome {
    DatabaseError told;
    // What came back into the new database; nothing when the pool stands on
    // the temporary fallback.
    std::optional<DamagedDatabase::Salvage> salvage;
};

// A damaged page still opens and migrates, and only the loads and writes
// that reach it fail, while the session's copies would go on into the file.
// The file goes aside as it was, with its log; the rows that still read are
// copied into a new database in its place, and the pool moves there, so the
// session's copies and the rows that came back are there at the next launch.
// When no new database can be made, the pool moves to the temporary fallback
// and the log says how to recover the rows by hand.
DamageOutcome recoverFromDamage(DatabasePool& pool, const DatabaseError& error)
{
    SystemLog::write("[DATABASE] Database damaged: " + error.localizedDescription());
    LOG("FATAL: Database damaged: " + error.fullDescription());
    QString damagedPath;
    std::optional<QString> kept;
    QString failure;
    std::optional<DamagedDatabase::Salvage> salvage;
    QString salvageFailure;
    const auto recover = [&](const QString& previousPath) {
        damagedPath = previousPath;
        // Built beside the damaged file, which stays in its place until the
        // copy is whole: a salvage cut short by a crash is made again when
        // the next launch meets the damage.
        const QString building = DamagedDatabase::salvagePath(previousPath);
        salvage = DamagedDatabase::copyReadableRows(previousPath, building, DatabaseManager::migrator(), &salvageFailure);
        kept = DamagedDatabase::keepAside(previousPath, QDateTime::currentDateTime(), &failure);
        if (salvage && kept) {
            QFile built(building);
            // QFile::rename never replaces an existing file.
            if (built.rename(previousPath))
                return previousPath;
            salvageFailure = "could not put the new database in place: " + built.errorString();
        } else if (salvage) {
            salvageFailure = QStringLiteral("the damaged file could not be moved out of its place");
        }
        if (salvage) {
            DamagedDatabase::removeDatabaseFiles(building);
            salvage.reset();
        }
        return DatabaseManager::fallbackDatabasePath();
    };
    try {
        pool.moveTo(recover, migrateAndProbe);
    } catch (const DatabaseError& prepareError) {
        if (salvage) {
            // The new database opened but takes no writes: it stays where it
            // is for the next launch, and this session falls back.
            salvageFailure = "the new database takes no writes: " + prepareError.fullDescription();
            salvage.reset();
            try {
                pool.moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrateAndProbe);
            } catch (const DatabaseError& fallbackError) {
                logFallbackUnavailable(fallbackError);
                pool.moveTo(QStringLiteral(":memory:"), {}, migrateAndProbe);
            }
        } else {
            logFallbackUnavailable(prepareError);
            pool.moveTo(QStringLiteral(":memory:"), {}, migrateAndProbe);
        }
    }
    if (!kept) {
        SystemLog::write("[DATABASE] Damaged database left in place: " + failure);
        LOG("Damaged database left in place, " + failure);
        return {DatabaseError(error.resultCode(), error.message() + "; it could not be moved aside", error.sql()), {}};
    }
    SystemLog::write("[DATABASE] Damaged database kept as " + *kept);
    const DatabaseError told(error.resultCode(), error.message() + "; the damaged file was kept as " + *kept, error.sql());
    if (salvage) {
        LOG("Kept the damaged database as " + *kept + " (with its -wal and -shm files, if any) and copied the rows " +
            "that still read into a new database at " + damagedPath + ": " + salvage->describe() +
            ". Lost rows are counted through an intact index of their table, else as the span of row numbers the "
            "unreadable part covers (at most).");
        return {told, std::move(salvage)};
    }
    LOG("Could not copy the damaged database's rows into a new database: " + salvageFailure);
    const QString recovered = kept->chopped(int(QStringLiteral(".sqlite").size())) + "-recovered.sqlite";
    // Read-only, so that the kept copy and its log stay as they are. The
    // dump of a damaged file ends in a rollback; committing keeps the rows it
    // could read.
    LOG("Kept the damaged database as " + *kept + " (with its -wal and -shm files, if any); a new one is made at the next "
        "launch. To recover its rows, quit the application and run: sqlite3 -readonly " + shellQuoted(*kept) +
        " .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/' | sqlite3 " + shellQuoted(recovered) + "; then put " +
        shellQuoted(recovered) + " in place of " + shellQuoted(damagedPath) +
        ", removing any -wal and -shm file of that one. A sqlite3 that has .recover gets back more: use it in place "
        "of .dump.");
    return {told, {}};
}

void showDamageAlert(const DamageOutcome& outcome)
{
    if (outcome.salvage)
        DatabaseManager::showRecoveredAlert(outcome.told, *outcome.salvage);
    else
        DatabaseManager::showOpenFailureAlert(outcome.told);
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
        const DamageOutcome outcome{*m_initError, std::move(result.salvage)};
        Dispatch::mainAsync([outcome] { showDamageAlert(outcome); });
    }
}

QString DatabaseManager::databasePath()
{
    return AppPaths::applicationSupportDirectory() + "/" + databaseFileName();
}

bool DatabaseManager::isOnFallback() const
{
    return m_dbPool->path() != databasePath();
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
        return {openFallback(), error, std::nullopt};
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
            const DamageOutcome outcome = recoverFromDamage(*target, error);
            Dispatch::mainAsync([outcome] { showDamageAlert(outcome); });
        });
        return {std::move(pool), std::nullopt, std::nullopt};
    } catch (const DatabaseError& error) {
        SystemLog::write("[DATABASE] ERROR creating pool or migrating: " + error.localizedDescription());
        LOG("FATAL: Database initialization failed: " + error.fullDescription());
        // A file that is no database at all never opened: it stays as it is.
        if (pool && error.isDamage()) {
            DamageOutcome outcome = recoverFromDamage(*pool, error);
            return {std::move(pool), std::move(outcome.told), std::move(outcome.salvage)};
        }
        return {openFallback(), error, std::nullopt};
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

void DatabaseManager::showRecoveredAlert(const DatabaseError& error, const DamagedDatabase::Salvage& salvage)
{
    const QLocale numbers = QLocale::c();
    const bool lostMore = std::any_of(salvage.tables.begin(), salvage.tables.end(),
                                      [](const DamagedDatabase::TableSalvage& table) { return table.lostMore; });
    const QString lost = lostMore                  ? numbers.toString(salvage.lost()) + " or more"
                         : salvage.lostIsEstimate() ? "up to " + numbers.toString(salvage.lost())
                                                    : numbers.toString(salvage.lost());
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Database Error");
    alert.informativeText = "Korvinta found its database damaged and made a new one from what could still be read: " +
                            numbers.toString(salvage.copied()) + " records came back, " + lost +
                            " could not be read. New items are saved in the new database.\n\nError: " +
                            error.localizedDescription();
    alert.style = AlertPresenter::Style::Warning;
    alert.buttons = {QStringLiteral("OK")};
    AlertPresenter::runModal(alert);
}
