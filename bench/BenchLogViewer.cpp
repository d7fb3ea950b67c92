// The log page following a burst: 10,000 lines logged at once through the
// real logger until the page shows the last one, with the GUI thread's
// longest stretch meanwhile (the largest gap between ticks of a 1 ms timer);
// and one search keystroke over 10,000 lines until the list shows the
// result. Goals: shown within 500 ms of the burst's end, no stretch over
// 16 ms; a keystroke under 50 ms.

#include "BenchSupport.h"
#include "Logging/Logger.h"
#include "SettingsPages/LogViewController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTimer>
#include <thread>

namespace {

constexpr int burstLines = 10000;

bool lastShown(const LogViewController& page, const QString& text)
{
    const auto& lines = page.book().lines();
    return !lines.isEmpty() && lines.last().text.endsWith(text);
}

void BM_LogBurstUntilShown(benchmark::State& state)
{
    LogViewController page;
    page.resize(1000, 600);
    page.show();
    int round = 0;
    double longestStretch = 0;
    double worstShown = 0;
    for (auto _ : state) {
        Logger::shared().replaceLog("start\n");
        page.loadLogs();
        QElapsedTimer wait;
        wait.start();
        while (!lastShown(page, QStringLiteral("start")) && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        TestEnvironment::drainMainQueue(200);

        const QString last = QStringLiteral("round %1 line %2").arg(round).arg(burstLines - 1);
        std::atomic_bool done = false;
        QElapsedTimer sinceEnd;
        std::thread writer([&] {
            for (int i = 0; i < burstLines; ++i)
                LOG(QStringLiteral("round %1 line %2").arg(round).arg(i));
            sinceEnd.start();
            done = true;
        });
        double longest = 0;
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.nsecsElapsed() / 1e6);
            sinceTick.restart();
        });
        ticker.start(1);
        while (!(done && lastShown(page, last)))
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        const double shownMs = sinceEnd.nsecsElapsed() / 1e6;
        ticker.stop();
        writer.join();
        state.SetIterationTime(shownMs / 1000);
        worstShown = std::max(worstShown, shownMs);
        longestStretch = std::max(longestStretch, longest);
        ++round;
    }
    state.counters["shown_after_end_ms_worst"] = worstShown;
    state.counters["gui_longest_stretch_ms"] = longestStretch;
}
BENCHMARK(BM_LogBurstUntilShown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// One key typed into the search field over 10,000 lines, until the list is
// painted with the result.
void BM_LogSearchKeystroke(benchmark::State& state)
{
    Logger::shared().replaceLog("start\n");
    LogViewController page;
    page.resize(1000, 600);
    page.show();
    for (int i = 0; i < burstLines; ++i)
        LOG(QStringLiteral("search line %1 of the burst, %2").arg(i).arg(everydayText(i, 60)));
    QElapsedTimer wait;
    wait.start();
    while (page.book().lines().size() < burstLines + 1 && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    page.searchField->setFocus();
    const QList<Qt::Key> keys{Qt::Key_D, Qt::Key_E, Qt::Key_P};
    int typed = 0;
    for (auto _ : state) {
        if (typed == keys.size()) {
            state.PauseTiming();
            page.searchField->clear();
            QCoreApplication::processEvents();
            typed = 0;
            state.ResumeTiming();
        }
        QTest::keyClick(page.searchField, keys[typed++]);
        page.logTextView->viewport()->repaint();
    }
    state.counters["shown_lines"] = double(page.book().filtered().size());
}
BENCHMARK(BM_LogSearchKeystroke)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv);
}
