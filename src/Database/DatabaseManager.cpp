#include "DatabaseManager.h"

#include "DamagedDatabase.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QtEndian>
#include <algorithm>
#include <mutex>
#include <sqlite3.h>

namespace {

std::mutex salvageNoticeMutex;
DatabaseManager::SalvageNotice installedSalvageNotice;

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

// Where a damaged database leaves the pool, and what the user is told.
struct DamageOutcome {
    DatabaseError told;
    // What came back into the new database; nothing when the pool stands on
    // the temporary fallback.
    std::optional<DamagedDatabase::Salvage> salvage;
};

// What became of a damaged file once nothing had it open.
struct FileSalvage {
    std::optional<DamagedDatabase::Salvage> salvage;
    // Where the damaged file was kept (empty when nothing was in place).
    std::optional<QString> kept;
    QString failure;
};

// The rows that still read are copied into a new database, which then
// replaces the damaged file in one step, the damaged file kept aside as it
// was, with its log. When no new database can be written (the disk full),
// the damaged file stays where it is, so that the next launch tries again.
FileSalvage salvageFile(const QString& path)
{
    const DatabaseManager::SalvageNotice notice = DatabaseManager::salvageNotice();
    if (notice)
        notice(true);
    const auto ended = qScopeGuard([&] {
        if (notice)
            notice(false);
    });
    FileSalvage result;
    result.salvage = DamagedDatabase::makeSalvage(path, DatabaseManager::migrator(), &result.failure);
    if (!result.salvage)
        return result;
    result.kept = DamagedDatabase::putSalvageInPlace(path, QDateTime::currentDateTime(), &result.failure,
                                                     result.salvage->allRowsBack());
    if (!result.kept) {
        // The finished salvage waits beside the damaged file for the next
        // launch, which puts it in place.
        result.failure = "could not put the new database in place: " + result.failure;
        result.salvage.reset();
    }
    return result;
}

// Copies kept aside would otherwise fill the disk over repeated damage.
void removeSurplusCopies(const QString& path)
{
    for (const QString& removed : DamagedDatabase::removeSurplusCopies(path))
        LOG("Removed " + removed + ", an older copy of a damaged database whose every row came back");
}

DamageOutcome reportDamage(const DatabaseError& error, const QString& damagedPath, const FileSalvage& result)
{
    if (result.kept)
        removeSurplusCopies(damagedPath);
    if (!result.kept) {
        SystemLog::write("[DATABASE] Damaged database left in place: " + result.failure);
        LOG("Could not copy the damaged database's rows into a new database: " + result.failure);
        const QString recovered = damagedPath.chopped(int(QStringLiteral(".sqlite").size())) + "-recovered.sqlite";
        // Read-only, so that the damaged file and its log stay as they are.
        // The dump of a damaged file ends in a rollback; committing keeps
        // the rows it could read.
        LOG("Left the damaged database at " + damagedPath + "; the next launch tries again to copy its rows into a "
            "new database. To recover its rows by hand, quit the application and run: sqlite3 -readonly " +
            shellQuoted(damagedPath) + " .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/' | sqlite3 " +
            shellQuoted(recovered) + "; then put " + shellQuoted(recovered) + " in place of " + shellQuoted(damagedPath) +
            ", removing any -wal and -shm file of that one.");
        return {DatabaseError(error.resultCode(), error.message() + "; it was left in place, and the next launch tries again",
                              error.sql()),
                {}};
    }
    const QString keptText = result.kept->isEmpty() ? QStringLiteral("; no damaged file was in place")
                                                    : "; the damaged file was kept as " + *result.kept;
    SystemLog::write("[DATABASE] Damaged database kept as " + (result.kept->isEmpty() ? QStringLiteral("nothing") : *result.kept));
    const DatabaseError told(error.resultCode(), error.message() + keptText, error.sql());
    if (!result.salvage)
        return {told, {}};
    const DamagedDatabase::Salvage& salvage = *result.salvage;
    if (salvage.madeEarlier)
        LOG("Put in place the new database an earlier launch had made from the damaged one" + keptText);
    else if (salvage.nothingRead)
        LOG("Kept the damaged database as " + *result.kept + " (with its -wal and -shm files, if any); not even its " +
            "list of tables could be read (" + *salvage.nothingRead + "), so the new database at " + damagedPath +
            " is empty.");
    else if (salvage.schemaUnread)
        LOG("Kept the damaged database as " + *result.kept + " (with its -wal and -shm files, if any); its list of tables " +
            "could not be read (" + *salvage.schemaUnread + "), so the rows on its pages were read by the application's own " +
            "tables, each into the one it fits alone, into a new database at " + damagedPath + ": " + salvage.describe() +
            ". How many rows were lost is not known; the kept copy holds them.");
    else
        LOG("Kept the damaged database as " + *result.kept + " (with its -wal and -shm files, if any) and copied the rows " +
            "that still read" + (salvage.headerRebuilt ? " (through a copy with a header rebuilt from its pages)" : "") +
            " into a new database at " + damagedPath + ": " + salvage.describe() +
            ". Lost rows are counted through an intact index of their table, else as the span of row numbers the "
            "unreadable part covers (at most).");
    return {told, result.salvage};
}

// A damaged page may open and migrate, and only the loads and writes that
// reach it fail, while the session's copies would go on into the file: the
// pool moves to the new database made from it (see salvageFile), so the
// session's copies and the rows that came back are there at the next
// launch, or to the temporary fallback when none could be made.
DamageOutcome recoverFromDamage(DatabasePool& pool, const DatabaseError& error)
{
    SystemLog::write("[DATABASE] Database damaged: " + error.localizedDescription());
    LOG("FATAL: Database damaged: " + error.fullDescription());
    QString damagedPath;
    FileSalvage result;
    const auto recover = [&](const QString& previousPath) {
        damagedPath = previousPath;
        result = salvageFile(previousPath);
        return result.salvage ? previousPath : DatabaseManager::fallbackDatabasePath();
    };
    try {
        pool.moveTo(recover, migrateAndProbe);
    } catch (const DatabaseError& prepareError) {
        if (result.salvage) {
            // The new database is in place but takes no writes: it stays
            // there for the next launch, and this session falls back.
            LOG("The new database takes no writes: " + prepareError.fullDescription());
            result.salvage.reset();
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
    return reportDamage(error, damagedPath, result);
}

// A header SQLite refuses though no page is malformed: a write version it
// does not know (the file opens read-only) or a newer schema format
// ("unsupported file format"). This application's SQLite wrote the file and
// never writes either, so the header of its own file was damaged. A file
// that is read-only by its permissions keeps a header SQLite takes.
bool headerThisCannotTake(const QString& path)
{
    // Only a regular file is opened (a FIFO would hold the launch up).
    if (!DamagedDatabase::looksLikeDatabase(path))
        return false;
    QFile file(path);
    const QByteArray header = file.open(QIODevice::ReadOnly) ? file.read(100) : QByteArray();
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3", 16)))
        return false;
    const auto writeVersion = uchar(header.at(18));
    const auto readVersion = uchar(header.at(19));
    const quint32 schemaFormat = qFromBigEndian<quint32>(header.constData() + 44);
    return writeVersion > 2 || readVersion > 2 || schemaFormat > 4;
}

// A new database that an earlier launch made and marked finished but was
// stopped before it replaced the damaged file: it takes its place now.
std::optional<DamageOutcome> resumeSalvage(const QString& path)
{
    if (!QFileInfo::exists(DamagedDatabase::finishedSalvagePath(path)))
        return std::nullopt;
    FileSalvage result;
    result.kept = DamagedDatabase::putSalvageInPlace(path, QDateTime::currentDateTime(), &result.failure);
    if (!result.kept) {
        SystemLog::write("[DATABASE] Could not put the finished salvage in place: " + result.failure);
        LOG("Could not put in place the new database an earlier launch made from the damaged one: " + result.failure);
        return std::nullopt;
    }
    result.salvage.emplace();
    result.salvage->madeEarlier = true;
    return reportDamage(DatabaseError(SQLITE_CORRUPT, QStringLiteral("an earlier launch found the database damaged")),
                        path, result);
}

void showDamageAlert(const DamageOutcome& outcome)
{
    if (outcome.salvage)
        DatabaseManager::showRecoveredAlert(outcome.told, *outcome.salvage);
    else
        DatabaseManager::showOpenFailureAlert(outcome.told);
}

} // namespace

void DatabaseManager::setSalvageNotice(SalvageNotice notice)
{
    const std::lock_guard lock(salvageNoticeMutex);
    installedSalvageNotice = std::move(notice);
}

DatabaseManager::SalvageNotice DatabaseManager::salvageNotice()
{
    const std::lock_guard lock(salvageNoticeMutex);
    return installedSalvageNotice;
}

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
    const std::optional<DamageOutcome> resumed = resumeSalvage(path);
    DatabaseConfiguration configuration;
    configuration.busyTimeoutSeconds = busyTimeoutSeconds;
    std::unique_ptr<DatabasePool> pool;
    const auto open = [&] {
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
    };
    try {
        open();
        if (resumed)
            return {std::move(pool), resumed->told, resumed->salvage};
        return {std::move(pool), std::nullopt, std::nullopt};
    } catch (const DatabaseError& error) {
        SystemLog::write("[DATABASE] ERROR creating pool or migrating: " + error.localizedDescription());
        LOG("FATAL: Database initialization failed: " + error.fullDescription());
        const bool damaged = error.isDamage() || headerThisCannotTake(path);
        if (pool && damaged) {
            DamageOutcome outcome = recoverFromDamage(*pool, error);
            return {std::move(pool), std::move(outcome.told), std::move(outcome.salvage)};
        }
        pool.reset();
        // Damage met before the pool stood (the header, the first page, the
        // list of tables) takes the same road with nothing open. A file that
        // is no database at all gets none: it stays as it is.
        if (damaged && DamagedDatabase::looksLikeDatabase(path)) {
            SystemLog::write("[DATABASE] Database damaged: " + error.localizedDescription());
            LOG("FATAL: Database damaged: " + error.fullDescription());
            DamageOutcome outcome = reportDamage(error, path, salvageFile(path));
            if (outcome.salvage) {
                try {
                    open();
                    return {std::move(pool), std::move(outcome.told), std::move(outcome.salvage)};
                } catch (const DatabaseError& openError) {
                    // It stays in place for the next launch; this session
                    // falls back.
                    LOG("The new database could not be opened: " + openError.fullDescription());
                    pool.reset();
                    outcome.salvage.reset();
                }
            }
            return {openFallback(), std::move(outcome.told), std::nullopt};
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
    const bool lostMore = salvage.gaveUp || salvage.logCutShort || salvage.schemaUnread ||
                          std::any_of(salvage.tables.begin(), salvage.tables.end(), [](const DamagedDatabase::TableSalvage& table) {
                              return table.lostMore || table.countUnchecked;
                          });
    const QString lost = lostMore                  ? numbers.toString(salvage.lost()) + " or more"
                         : salvage.lostIsEstimate() ? "up to " + numbers.toString(salvage.lost())
                                                    : numbers.toString(salvage.lost());
    QString what;
    if (salvage.madeEarlier)
        what = QStringLiteral("Korvinta found its database damaged and made a new one from what could still be read, but "
                              "was stopped before it could put the new one in place; it has done so now.");
    else if (salvage.nothingRead)
        what = QStringLiteral("Korvinta found its database damaged and could read nothing of it, not even the list of its "
                              "tables: every record saved before (the clipboard history, notes, recordings' "
                              "transcripts) is missing from the new, empty database it made.");
    else if (salvage.schemaUnread)
        what = "Korvinta found its database damaged and could not read the list of its tables; it made a new one from "
               "the records it found on the damaged file's pages: " +
               numbers.toString(salvage.copied()) + " records came back; how many could not be read is not known.";
    else
        what = "Korvinta found its database damaged and made a new one from what could still be read: " +
               numbers.toString(salvage.copied()) + " records came back, " + lost + " could not be read.";
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Database Error");
    // What happens to the copy kept aside, so that the user knows to keep
    // what matters before a later salvage removes it.
    const QString copies = QStringLiteral(" The damaged file is kept beside it; of such copies the newest %1 are kept, "
                                          "and every one holding records that could not be read, while older ones whose "
                                          "records all came back are removed.")
                               .arg(DamagedDatabase::keptCopiesLimit);
    // A salvage that ran out of time stopped short so that the application
    // could start: what it did not copy is still in the kept copy.
    if (salvage.gaveUp)
        what += QStringLiteral(" It stopped after %1 seconds so that Korvinta could start; what it did not copy is still in "
                               "the damaged file.")
                    .arg(DamagedDatabase::salvageSeconds);
    alert.informativeText = what + copies + " New items are saved in the new database.\n\nError: " +
                            error.localizedDescription();
    alert.style = AlertPresenter::Style::Warning;
    alert.buttons = {QStringLiteral("OK")};
    AlertPresenter::runModal(alert);
}
