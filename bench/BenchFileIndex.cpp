// The companion helper's reports arriving in the file index: one full scan of
// 100,000 files into an empty index, and one folder update of 1,000 files
// into an index of 100,000 rows. Each frame is handed to the scan manager on
// the main thread as the helper link does, and the time runs until the
// change notification reaches the main thread.
// Goal: the main thread is never held more than 16 ms (one frame at 60 Hz).
// A 1 ms timer on the main thread measures the longest gap the event loop
// showed meanwhile ("main_max_blocked_ms"); "main_callback_ms" is the time
// spent inside the receiving callback, and "main_thread_share_pct" its share
// of the whole import.

#include "BenchSupport.h"
#include "Database/FileRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/NotificationCenter.h"
#include "HelperLink/FileScanManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

namespace {

constexpr int kScanEntries = 100'000;
constexpr int kDeltaEntries = 1'000;
constexpr int kFolders = 100;
const QString kDeltaFolder = QStringLiteral("/home/bench/Documents/folder-7");

QJsonObject scanEntry(const QString& folder, int n)
{
    QJsonObject entry{
        {QStringLiteral("path"), QStringLiteral("%1/file-%2.txt").arg(folder).arg(n)},
        {QStringLiteral("name"), QStringLiteral("file-%1.txt").arg(n)},
        {QStringLiteral("ext"), QStringLiteral("txt")},
        {QStringLiteral("size"), 1024 + n},
        {QStringLiteral("type"), QStringLiteral("file")},
        {QStringLiteral("lastModified"), QStringLiteral("2026-11-%1T10:00:00Z").arg(1 + n % 28, 2, 10, QChar(u'0'))},
        {QStringLiteral("monitoredDirectory"), QStringLiteral("/home/bench/Documents")},
    };
    if (n % 10 == 0) {
        entry.insert(QStringLiteral("lastUsed"), QStringLiteral("2026-12-01T09:00:00Z"));
        entry.insert(QStringLiteral("useCount"), n % 7);
    }
    return entry;
}

QString frameText(const QJsonObject& frame)
{
    return QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

QString fullScanFrame()
{
    QJsonArray files;
    for (int n = 0; n < kScanEntries; ++n)
        files.append(scanEntry(QStringLiteral("/home/bench/Documents/folder-%1").arg(n % kFolders), n));
    return frameText({{QStringLiteral("type"), QStringLiteral("files_scan_result")}, {QStringLiteral("files"), files}});
}

// Half of the folder's files stay, half are new; the rest of the folder's
// rows are removed.
QString deltaFrame(int round)
{
    QJsonArray files;
    for (int n = 0; n < kDeltaEntries; ++n)
        files.append(scanEntry(kDeltaFolder, (round % 2) * kDeltaEntries / 2 + n));
    return frameText({{QStringLiteral("type"), QStringLiteral("files_delta")},
                      {QStringLiteral("dir"), kDeltaFolder},
                      {QStringLiteral("files"), files}});
}

struct MainThreadFigures {
    double callbackMs = 0;
    double maxBlockedMs = 0;
    double wallMs = 0;
};

// Hands the frame over on the main thread and runs the event loop until the
// change notification arrives, watching how long the loop was held.
MainThreadFigures receive(FileScanManager& manager, const QString& frame)
{
    QEventLoop loop;
    const auto token = NotificationCenter::shared().addObserver(FileScanManager::filesDataDidChangeNotification,
                                                                [&](const QVariantMap&) { loop.quit(); });
    MainThreadFigures figures;
    QElapsedTimer clock;
    qint64 lastTickNs = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 nowNs = clock.nsecsElapsed();
        figures.maxBlockedMs = std::max(figures.maxBlockedMs, double(nowNs - lastTickNs) / 1e6);
        lastTickNs = nowNs;
    });

    clock.start();
    ticks.start();
    manager.helperDidReceiveMessage(frame);
    figures.callbackMs = double(clock.nsecsElapsed()) / 1e6;
    figures.maxBlockedMs = std::max(figures.maxBlockedMs, figures.callbackMs);
    loop.exec();
    figures.wallMs = double(clock.nsecsElapsed()) / 1e6;
    ticks.stop();
    NotificationCenter::shared().removeObserver(token);
    return figures;
}

void report(benchmark::State& state, const std::vector<MainThreadFigures>& runs)
{
    double callback = 0, blocked = 0, wall = 0;
    for (const MainThreadFigures& run : runs) {
        callback = std::max(callback, run.callbackMs);
        blocked = std::max(blocked, run.maxBlockedMs);
        wall += run.wallMs;
    }
    wall /= double(runs.size());
    state.counters["main_callback_ms"] = callback;
    state.counters["main_max_blocked_ms"] = blocked;
    state.counters["main_thread_share_pct"] = 100.0 * callback / wall;
}

std::unique_ptr<DatabasePool> migratedPool(const QString& name)
{
    const QString path = QDir(TestEnvironment::root()).filePath(name);
    removeDatabase(path);
    auto pool = std::make_unique<DatabasePool>(path, launchConfiguration());
    DatabaseManager::migrator().migrate(*pool);
    return pool;
}

void BM_ImportFullScan100k(benchmark::State& state)
{
    const QString frame = fullScanFrame();
    std::vector<MainThreadFigures> runs;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pool = migratedPool(QStringLiteral("bench-files-scan-%1.sqlite").arg(round++));
        FileScanManager manager(pool.get());
        state.ResumeTiming();
        runs.push_back(receive(manager, frame));
        state.PauseTiming();
        if (pool->read([](Database& db) { return db.fetchValue(QStringLiteral("SELECT count(*) FROM fileAccess")); })
                .toLongLong() != kScanEntries)
            state.SkipWithError("the scan was not imported whole");
        const QString path = pool->path();
        pool.reset();
        removeDatabase(path);
        state.ResumeTiming();
    }
    report(state, runs);
    state.counters["entries"] = kScanEntries;
}
BENCHMARK(BM_ImportFullScan100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FolderDelta1kInto100k(benchmark::State& state)
{
    auto pool = migratedPool(QStringLiteral("bench-files-delta.sqlite"));
    FileScanManager manager(pool.get());
    receive(manager, fullScanFrame());
    // Put the folder in the state every later round leaves it in.
    receive(manager, deltaFrame(1));
    std::vector<QString> frames{deltaFrame(0), deltaFrame(1)};
    std::vector<MainThreadFigures> runs;
    int round = 0;
    for (auto _ : state)
        runs.push_back(receive(manager, frames[size_t(round++ % 2)]));
    report(state, runs);
    state.counters["rows_in_folder"] = double(pool->read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT count(*) FROM fileAccess WHERE path >= ? AND path < ?"),
                             {kDeltaFolder + u'/', kDeltaFolder + u'0'});
    }).toLongLong());
}
BENCHMARK(BM_FolderDelta1kInto100k)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// What parsing the full scan's frame costs: the time the main thread would
// be held if the frame were parsed there.
void BM_ParseFullScanFrame(benchmark::State& state)
{
    const QByteArray bytes = fullScanFrame().toUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(bytes));
    state.counters["frame_MiB"] = double(bytes.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ParseFullScanFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
