// Opening the main window and switching its tabs, offscreen: the time from
// showWindow to the first painted frame with the Clipboard page showing, and
// the main thread's time per tab switch up to the frame that shows the new
// page. The goal for each is one frame (under 16 ms).

#include "BenchSupport.h"
#include "ClipboardView/ClipboardViewController.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QStackedWidget>

namespace {

// Waits (running the main queue) until the widget has been painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~PaintWatch() override
    {
        if (m_widget)
            m_widget->removeEventFilter(this);
    }

    bool waitForPaint(int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_painted && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        return m_painted;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            m_painted = true;
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    bool m_painted = false;
};

// A window made by the shell's own steps, shown by showWindow, until the
// Clipboard page's first frame.
void BM_ShowWindowToFirstFrame(benchmark::State& state)
{
    AppDelegate delegate;
    for (auto _ : state) {
        state.PauseTiming();
        delegate.window = nullptr;
        delegate.setupWindow();
        KeyableWindow* window = delegate.window;
        window->resize(1200, 800);
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget());
        PaintWatch watch(tabs->clipboardViewController);
        state.ResumeTiming();

        delegate.showWindow();
        if (!watch.waitForPaint())
            state.SkipWithError("no frame with the Clipboard page");
        if (tabs->tabView->currentWidget() != tabs->clipboardViewController)
            state.SkipWithError("the Clipboard page is not the one shown");

        state.PauseTiming();
        delete window;
        delegate.window = nullptr;
        TestEnvironment::drainMainQueue();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShowWindowToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

// The window hidden and shown again, as the hot key does.
void BM_ShowWindowAgain(benchmark::State& state)
{
    AppDelegate delegate;
    delegate.setupWindow();
    delegate.window->resize(1200, 800);
    auto* tabs = qobject_cast<MainTabViewControllerV2*>(delegate.window->contentWidget());
    delegate.showWindow();
    TestEnvironment::drainMainQueue();
    for (auto _ : state) {
        state.PauseTiming();
        tabs->selectTab(1);
        delegate.hideWindow();
        TestEnvironment::drainMainQueue();
        PaintWatch watch(tabs->clipboardViewController);
        state.ResumeTiming();

        delegate.showWindow();
        if (!watch.waitForPaint())
            state.SkipWithError("no frame with the Clipboard page");
    }
    delete delegate.window;
    delegate.window = nullptr;
}
BENCHMARK(BM_ShowWindowAgain)->Unit(benchmark::kMillisecond)->Iterations(50);

// Clipboard, Screenshots, Voice, "+" in turn; each switch until the frame
// that shows the newly selected page.
void BM_TabSwitch(benchmark::State& state)
{
    KeyableWindow window;
    auto* tabs = new MainTabViewControllerV2(&window);
    window.setContentWidget(tabs);
    window.resize(1200, 800);
    window.show();
    TestEnvironment::drainMainQueue();
    int next = 1;
    for (auto _ : state) {
        QWidget* page = tabs->tabItems[next].viewController;
        PaintWatch watch(page);
        tabs->selectTab(next);
        if (!watch.waitForPaint())
            state.SkipWithError("no frame with the selected page");
        next = (next + 1) % int(tabs->tabItems.size());
    }
}
BENCHMARK(BM_TabSwitch)->Unit(benchmark::kMillisecond);

} // namespace

ZX_BENCH_MAIN(QApplication)
