// Previewing a 10 MB clipboard text. Measures the GUI thread's share of
// showing it in the preview pane (the selection change, then the slices that
// append the text) and its longest single stretch, beside filling the text
// view at once, which stalls the window for as long as the blocks take.
// Goal: the GUI thread never blocks for a frame (16 ms) on such a text.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardPreviewPane.h"
#include "FakePasteboard.h"
#include "Platform/Dispatch.h"
#include "Shell/ClipboardServices.h"
#include "TestDatabase.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

namespace {

QString largeText()
{
    QString text;
    const QString line = QStringLiteral("0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
    text.reserve(10 * 1024 * 1024 + line.size());
    while (text.size() < 10 * 1024 * 1024)
        text += line;
    return text;
}

ClipboardItemPtr textItem(const QString& text)
{
    return ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, text, QDateTime::currentDateTimeUtc());
}

void drainMain()
{
    TestEnvironment::drainMainQueue();
}

void BM_PreviewLargeTextAtOnce(benchmark::State& state)
{
    const QString text = largeText();
    QPlainTextEdit view;
    view.resize(600, 500);
    view.show();
    for (auto _ : state) {
        view.setPlainText(text);
        QCoreApplication::processEvents();
        state.PauseTiming();
        view.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PreviewLargeTextAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

// Manual time: the GUI thread's whole share, from the selection change until
// the text is in; the longest single stretch is what the user would feel.
void BM_PreviewLargeTextGuiThread(benchmark::State& state)
{
    auto pool = TestDatabase::migratedPool(QStringLiteral("preview"));
    FakePasteboard pasteboard;
    ClipboardManager manager(*pool, pasteboard, ClipboardServices::shared());
    ClipboardPreviewPane pane(manager, *pool);
    pane.resize(600, 500);
    pane.show();
    const ClipboardItemPtr large = textItem(largeText());
    const ClipboardItemPtr small = textItem(QStringLiteral("small"));
    double longest = 0;
    double select = 0;
    double leave = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        pane.showItem(large);
        double gui = timer.nsecsElapsed() / 1e9;
        select = std::max(select, gui);
        while (pane.isLoadingText()) {
            timer.restart();
            QCoreApplication::processEvents();
            const double stretch = timer.nsecsElapsed() / 1e9;
            longest = std::max(longest, stretch);
            gui += stretch;
        }
        state.SetIterationTime(gui);
        timer.restart();
        pane.showItem(small);
        QCoreApplication::processEvents();
        leave = std::max(leave, timer.nsecsElapsed() / 1e9);
        Dispatch::waitForGlobalWork(60000);
    }
    state.counters["longest_block_ms"] = std::max(longest, select) * 1000;
    state.counters["selection_ms"] = select * 1000;
    // Selecting a small item after the large one.
    state.counters["leave_ms"] = leave * 1000;
}
BENCHMARK(BM_PreviewLargeTextGuiThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv);
}
namespace {
void BM_PreviewDecisionLargeText(benchmark::State& state)
{
    const ClipboardItemPtr large = textItem(largeText());
    for (auto _ : state)
        benchmark::DoNotOptimize(ClipboardPreviewState::contentFor(large, false));
}
BENCHMARK(BM_PreviewDecisionLargeText)->Unit(benchmark::kMillisecond);
}
