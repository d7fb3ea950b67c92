#pragma once

#include "DamagedDatabase.h"
#include "DatabaseError.h"
#include "DatabaseMigrator.h"
#include "DatabasePool.h"

#include <functional>
#include <memory>
#include <optional>

// Owner of the application's one database and its pool. The first use opens
// Quarvelline/quarvelline.sqlite (quarvelline-tests.sqlite in a test host)
// and applies every pending migration, blocking the calling thread. A
// database that cannot be written counts as failed. On failure the pool
// stands on a temporary database with the same schema instead, so the
// session is still stored, and the user is told that data may not be saved.
// A database found damaged (a malformed page or header, met by the open or
// by any later access) gets a new database made from the rows that still
// read, which replaces it in one step while the damaged file is kept aside
// in the folder as it was; the pool stands on the new one and the user is
// told what came back. When no new database can be written (the disk
// full), the session takes the road of the failure above and the damaged
// file stays in place, so the next launch tries again; a new database that
// a stopped launch finished is put in place by the next one.
class DatabaseManager {
public:
    static DatabaseManager& shared();

    DatabasePool& dbPool() const { return *m_dbPool; }
    const std::optional<DatabaseError>& initError() const { return m_initError; }
    // The pool stands on something other than this run's database file (the
    // temporary fallback, or memory): nothing stored now is there at the
    // next launch.
    bool isOnFallback() const;

    // The single-instance lock file beside the database; creates nothing.
    static QString lockFilePath();
    // The database file of this run (normal or test host).
    static QString databasePath();
    static QString fallbackDatabasePath();

    struct PoolResult {
        std::unique_ptr<DatabasePool> pool;
        std::optional<DatabaseError> error;
        // When the error was damage and the pool stands on a new database
        // made from it: what came back.
        std::optional<DamagedDatabase::Salvage> salvage;
    };
    // Opens and migrates the database, falling back as described above.
    static PoolResult createDatabasePool();
    // The schema's migrations, in order.
    static DatabaseMigrator migrator();
    static void showOpenFailureAlert(const DatabaseError& error);
    // Tells the user that the damaged database was replaced by one with the
    // rows that still read.
    static void showRecoveredAlert(const DatabaseError& error, const DamagedDatabase::Salvage& salvage);

    static constexpr double busyTimeoutSeconds = 5.0;

    // Called with true just before a salvage of a damaged file starts and
    // with false when it ends, whatever its outcome, on the thread that runs
    // it (at launch the main one, before any window): the shell installs it,
    // before the first shared(), to show that the launch is busy. This layer
    // shows nothing itself. Empty: nothing is called.
    using SalvageNotice = std::function<void(bool running)>;
    static void setSalvageNotice(SalvageNotice notice);
    static SalvageNotice salvageNotice();

private:
    DatabaseManager();
    std::unique_ptr<DatabasePool> m_dbPool;
    std::optional<DatabaseError> m_initError;
};
