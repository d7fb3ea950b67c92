// The ground floor's costs: opening and migrating a new database, single-row
// writes through the pool, and one debug-log line.

#include "BenchSupport.h"
#include "Logging/Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString benchFolder(const QString& name)
{
    const QString path = TestEnvironment::root() + "/bench/" + name;
    QDir().mkpath(path);
    return path;
}

void BM_OpenAndMigrateEmptyDatabase(benchmark::State& state)
{
    const QString path = benchFolder("open") + "/quarvelline.sqlite";
    const DatabaseMigrator migrator = DatabaseManager::migrator();
    for (auto _ : state) {
        state.PauseTiming();
        removeDatabase(path);
        state.ResumeTiming();
        DatabasePool pool(path, launchConfiguration());
        migrator.migrate(pool);
    }
    removeDatabase(path);
}
BENCHMARK(BM_OpenAndMigrateEmptyDatabase)->Unit(benchmark::kMillisecond);

constexpr int kWritesPerRun = 10'000;

// Each row is its own write access and its own committed transaction, the way
// the clipboard stores one item at a time.
void BM_TenThousandSingleRowWrites(benchmark::State& state)
{
    const QString path = benchFolder("writes") + "/quarvelline.sqlite";
    removeDatabase(path);
    DatabasePool pool(path, launchConfiguration());
    DatabaseManager::migrator().migrate(pool);
    const QString createdAt = QStringLiteral("2025-03-04 09:05:07.123");
    qint64 next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWritesPerRun; ++i) {
            const QString id = QStringLiteral("EVENT-%1").arg(next++);
            pool.write([&](Database& db) {
                db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, createdAt, updatedAt) "
                           "VALUES (?, 'clipboard.items', 'text', 'BENCH-DEVICE', 'clipboard', ?, ?, ?)",
                           {id, QStringLiteral("copied text number %1").arg(i), createdAt, createdAt});
            });
        }
    }
    state.SetItemsProcessed(state.iterations() * kWritesPerRun);
}
BENCHMARK(BM_TenThousandSingleRowWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoggerLog(benchmark::State& state)
{
    Logger logger(benchFolder("log"));
    // The logger echoes every line to standard output; keep the report readable.
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);

    const QString message = QStringLiteral("Clipboard item added: text, 42 characters");
    qint64 count = 0;
    for (auto _ : state) {
        logger.log(message, __FILE__, QStringLiteral("BM_LoggerLog()"), __LINE__);
        // Each line queues a notification for the main thread; deliver them
        // now and then so the queue does not grow through the run.
        if (++count % 4096 == 0) {
            state.PauseTiming();
            QCoreApplication::sendPostedEvents();
            state.ResumeTiming();
        }
    }
    QCoreApplication::sendPostedEvents();

    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(devNull);
}
BENCHMARK(BM_LoggerLog)->Unit(benchmark::kMicrosecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
