#include "TestDatabase.h"

#include "Database/DatabaseManager.h"
#include "TestEnvironment.h"

#include <QDir>
#include <atomic>

QString TestDatabase::newPath(const QString& stem)
{
    static std::atomic<int> counter = 0;
    const QString folder = TestEnvironment::root() + QStringLiteral("/databases");
    if (!QDir().mkpath(folder))
        qFatal("cannot create the test database folder %s", qPrintable(folder));
    return folder + QStringLiteral("/%1-%2.sqlite").arg(stem).arg(counter++);
}

std::unique_ptr<DatabasePool> TestDatabase::emptyPool(const QString& stem)
{
    // Configured as the application's pool is: even in write-ahead-log mode
    // a commit can meet a lock held for a moment (a reader that read the log
    // header as a commit was writing it checks it again under the write
    // lock), which the application's pool waits out instead of failing.
    DatabaseConfiguration configuration;
    configuration.busyTimeoutSeconds = DatabaseManager::busyTimeoutSeconds;
    return std::make_unique<DatabasePool>(newPath(stem), configuration);
}

std::unique_ptr<DatabasePool> TestDatabase::migratedPool(const QString& stem)
{
    auto pool = emptyPool(stem);
    DatabaseManager::migrator().migrate(*pool);
    return pool;
}
