// What a long history costs: the CPU one captured text takes with 1,000,
// 10,000 and 100,000 stored events (the write, the search entry and what the
// Clipboard and Screenshots tabs re-read after it, their list reloads
// included); the launch from "Database ready" to "Complete app setup
// finished" of the real binary with an empty store and with 100,000 stored
// texts; and the bytes under the data folder per 1,000 items (database,
// write-ahead log and search index).
// Goals: at most 10 ms of CPU per captured text at 100,000 events, and no
// more at 100,000 than at 1,000; the launch's setup at most 40 ms longer at
// 100,000 than empty.

#include "BuildTree.h"
#include "LaunchedApp.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/SpotlightIndexer.h"
#include "ClipboardView/ClipboardViewController.h"
#include "Database/RecordMapping.h"
#include "FakePasteboard.h"
#include "Images/ImagesViewController.h"
#include "Platform/SpotlightIndex.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <ctime>

namespace {

constexpr int kHistorySize = 1000;

double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Runs the main loop, asleep while nothing is due, for `ms`.
void runMainLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- CPU per captured text ----------------------------------------------------

// The application's own pool, with the clipboard manager and the two pages
// that observe the store, as the running application has them.
struct Capture {
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> manager;
    std::unique_ptr<ClipboardViewController> clipboardPage;
    std::unique_ptr<ImagesViewController> imagesPage;

    static Capture& shared()
    {
        static Capture* capture = [] {
            auto* made = new Capture;
            DatabasePool& pool = DatabaseManager::shared().dbPool();
            made->manager = std::make_unique<ClipboardManager>(pool, made->pasteboard, ClipboardServices::shared());
            made->clipboardPage = std::make_unique<ClipboardViewController>(*made->manager, pool);
            made->imagesPage = std::make_unique<ImagesViewController>(*made->manager, pool);
            TestEnvironment::drainMainQueue();
            return made;
        }();
        return *capture;
    }

    // Until the write, the search entry, the pages' re-reads and their
    // debounced reloads are done.
    void settle()
    {
        manager->drainWrites();
        SpotlightIndex::shared().waitUntilIdle();
        DatabaseManager::shared().dbPool().drainObservations();
        runMainLoopFor(ClipboardViewController::observationDebounceMs + 100);
    }
};

void BM_CapturedTextCpu(benchmark::State& state)
{
    const int events = int(state.range(0));
    fillTo(DatabaseManager::shared().dbPool(), events);
    Capture& capture = Capture::shared();
    capture.manager->loadFromDatabase();
    capture.settle();
    static int counter = 0;
    for (auto _ : state) {
        const double before = processCpuMs();
        capture.manager->addItem(QStringLiteral("a newly copied text, number %1 of the run").arg(++counter),
                                 ClipboardItemType::text);
        capture.settle();
        state.SetIterationTime((processCpuMs() - before) / 1e3);
    }
    state.counters["events"] = double(events);
}
BENCHMARK(BM_CapturedTextCpu)
    ->Arg(1000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- Launch -------------------------------------------------------------------

// Milliseconds from "Database ready" to "Complete app setup finished" in
// one launch of the binary; -1 when it did not get there.
double launchSetupMs(const QString& home)
{
    const QString log = home + QStringLiteral("/data/Quarvelline/Quarvelline_Debug.log");
    QFile::remove(log);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    env.remove(QStringLiteral("XCTestConfigurationFilePath"));
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(BuildTree::appBinary(), {});
    QElapsedTimer timer;
    timer.start();
    QString text;
    while (timer.elapsed() < 60'000) {
        QFile file(log);
        if (file.open(QIODevice::ReadOnly))
            text = QString::fromUtf8(file.readAll());
        if (text.contains(QStringLiteral("(): Complete app setup finished")))
            break;
        process.waitForFinished(50);
        if (process.state() == QProcess::NotRunning)
            break;
    }
    process.terminate();
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
    }
    const qint64 ready = logTimeMs(text, QStringLiteral("Database ready at "));
    const qint64 finished = logTimeMs(text, QStringLiteral("Complete app setup finished"));
    return ready < 0 || finished < 0 ? -1 : double(finished - ready);
}

void BM_LaunchSetup(benchmark::State& state)
{
    QTemporaryDir home(TestEnvironment::root() + QStringLiteral("/launch-XXXXXX"));
    prepareHome(home.path(), int(state.range(0)));
    // The first launch after the store was made settles the files (page
    // cache, the write-ahead log's first checkpoint); it is not counted.
    launchSetupMs(home.path());
    for (auto _ : state) {
        const double ms = launchSetupMs(home.path());
        if (ms < 0) {
            state.SkipWithError("the launch did not finish its setup");
            return;
        }
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["events"] = double(state.range(0));
}
BENCHMARK(BM_LaunchSetup)
    ->Arg(0)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

// ---- Bytes on disk ------------------------------------------------------------

qint64 bytesUnder(const QString& folder, const QString& nameFilter = QString())
{
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        if (nameFilter.isEmpty() || files.fileName().contains(nameFilter))
            total += files.fileInfo().size();
    }
    return total;
}

// `count` items stored in writes of a hundred, each text with its search
// entry, into a fresh store; reports bytes per 1,000 items in all and per
// file. (One write per item, as copies come, takes half an hour for 100,000
// here, mostly in syncing the search index's journal.)
void BM_DiskBytes(benchmark::State& state)
{
    constexpr int batch = 100;
    const int count = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir folder(TestEnvironment::root() + QStringLiteral("/disk-XXXXXX"));
        {
            DatabasePool pool(folder.filePath(QStringLiteral("quarvelline.sqlite")), launchConfiguration());
            DatabaseManager::migrator().migrate(pool);
            SpotlightIndex index(folder.filePath(QStringLiteral("spotlight-index.sqlite")));
            SpotlightIndexer indexer(index, pool);
            const QDateTime start = QDateTime::currentDateTimeUtc().addYears(-1);
            for (int first = 0; first < count; first += batch) {
                std::vector<EventRecord> events;
                for (int item = first; item < std::min(count, first + batch); ++item)
                    events.push_back(storedEvent(item, start));
                pool.write([&](Database& db) {
                    for (const EventRecord& event : events)
                        Records::insert(db, event);
                });
                std::vector<SearchableItem> entries;
                for (const EventRecord& event : events) {
                    if (auto entry = indexer.makeClipboardEntry(event.id, event.content, false))
                        entries.push_back(std::move(*entry));
                }
                index.indexSearchableItems(std::move(entries));
                index.waitUntilIdle();
            }
            // Measured while the store is open, as the running application
            // leaves it.
            const double per1000 = 1000.0 / count;
            state.counters["bytes_per_1000"] = double(bytesUnder(folder.path())) * per1000;
            state.counters["database"] = double(QFileInfo(folder.filePath(QStringLiteral("quarvelline.sqlite"))).size()) * per1000;
            state.counters["wal"] = double(QFileInfo(folder.filePath(QStringLiteral("quarvelline.sqlite-wal"))).size()) * per1000;
            state.counters["search_index"] = double(bytesUnder(folder.path(), QStringLiteral("spotlight-index"))) * per1000;
        }
    }
}
BENCHMARK(BM_DiskBytes)->Arg(1000)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(kHistorySize));
        // The push debounce must not fire inside a measured call.
        SyncService::shared().pushDebounceIntervalMs = 60'000;
    });
}
