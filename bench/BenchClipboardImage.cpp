// Copying a 3840x2160 screenshot. Measures the GUI thread's share of taking
// the copy in (the poll that reads the pasteboard and the add that follows)
// and the whole way until the image's row and file are stored.
// Goal: under 2 ms of GUI-thread time per copied screenshot.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "FakePasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDir>
#include <QPainter>

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// Something like a desktop: a gradient, windows with title bars and lines of
// text. Compresses as a real screenshot does (a few MB of PNG), unlike noise.
QImage screenshot()
{
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient background(0, 0, kWidth, kHeight);
    background.setColorAt(0, QColor(40, 60, 110));
    background.setColorAt(1, QColor(150, 90, 60));
    painter.fillRect(image.rect(), background);
    QFont font = painter.font();
    font.setPixelSize(18);
    painter.setFont(font);
    for (int window = 0; window < 6; ++window) {
        const QRect frame(120 + window * 560, 140 + window * 260, 1400, 900);
        painter.fillRect(frame, QColor(245, 245, 245));
        painter.fillRect(QRect(frame.topLeft(), QSize(frame.width(), 36)), QColor(60, 60, 70));
        painter.setPen(QColor(30, 30, 30));
        for (int line = 0; line < 38; ++line) {
            painter.drawText(frame.left() + 16, frame.top() + 64 + line * 22,
                             QStringLiteral("%1 %2 the meeting notes for the release build and its review, line %3")
                                 .arg(window)
                                 .arg(everydayWords().at((window * 7 + line) % everydayWords().size()))
                                 .arg(line));
        }
    }
    painter.end();
    return image;
}

// Every iteration copies a different screenshot, or the add would find the
// previous one by its hash and only move it to the front.
QImage nextScreenshot(const QImage& base, int counter)
{
    QImage image = base;
    image.setPixel(counter % kWidth, (counter / kWidth) % kHeight, qRgb(counter & 0xff, 7, 9));
    return image;
}

struct Fixture {
    QString path;
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> manager;
    QImage base = screenshot();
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
    void copy() { pasteboard.copy({std::nullopt, nextScreenshot(base, ++counter), std::nullopt, std::nullopt}); }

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
