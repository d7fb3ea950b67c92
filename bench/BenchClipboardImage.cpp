// Copying a 3840x2160 screenshot. Measures the GUI thread's share of taking
// the copy in (the poll that reads the pasteboard and the add that follows)
// and the whole way until the image's row and file are stored.
// Goal: under 2 ms of GUI-thread time per copied screenshot.

#include "BenchSupport.h"
#include "DesktopScreenshot.h"
#include "Clipboard/ClipboardManager.h"
#include "FakePasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDir>

namespace {

constexpr QSize kSize(3840, 2160);

struct Fixture {
    QString path;
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> manager;
    QImage base = DesktopScreenshot::make(kSize);
    int counter = 0;

    Fixture()
        : path(QDir(TestEnvironment::root()).filePath(QStringLiteral("bench-clipboard-image.sqlite")))
    {
        removeDatabase(path);
        pool = std::make_unique<DatabasePool>(path);
        DatabaseManager::migrator().migrate(*pool);
        manager = std::make_unique<ClipboardManager>(*pool, pasteboard, ClipboardServices::shared());
        settle();
    }
    ~Fixture()
    {
        manager.reset();
        pool.reset();
        removeDatabase(path);
    }

    // The next copy, waiting on the pasteboard for the poll.
    void copy()
    {
        pasteboard.copy({std::nullopt, DesktopScreenshot::numbered(base, ++counter), std::nullopt, std::nullopt});
    }

    void settle()
    {
        manager->drainWrites();
        TestEnvironment::drainMainQueue(0);
    }
};

// `untilStored` false times the poll alone (what the GUI thread spends);
// true adds the wait until the row and the file are stored.
void BM_CopyScreenshot(benchmark::State& state, bool untilStored)
{
    Fixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.copy();
        state.ResumeTiming();
        fixture.manager->checkClipboard();
        if (!untilStored)
            state.PauseTiming();
        fixture.settle();
        if (!untilStored)
            state.ResumeTiming();
    }
    state.counters["history"] = double(fixture.manager->historySnapshot().size());
}
BENCHMARK_CAPTURE(BM_CopyScreenshot, gui_thread, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK_CAPTURE(BM_CopyScreenshot, until_stored, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        // The push debounce must not fire inside a measured call.
        SyncService::shared().pushDebounceIntervalMs = 60'000;
    });
}
