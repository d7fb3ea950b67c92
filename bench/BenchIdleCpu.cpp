// CPU the application takes while nobody uses it. Drives the real binary on a
// display of its own, for example
//   tests/support/with-xvfb.sh build/bench/BenchIdleCpu
// After the launch (set-up done, so the main window comes up as on any later
// day) the window is left shown, or hidden with the toggle hot key; after a
// few seconds to settle, the figures cover the next 30 idle seconds:
// - cpu_ms: time on a processor of all the process's threads (the kernel's
//   scheduler clock, exact to the nanosecond, unlike the 10 ms ticks);
// - tick_ms: the same in the kernel's ticks (utime + stime), what `top` and
//   `ps` show;
// - main_wakeups: how often the main thread went to sleep and woke again.
// Goal: cpu_ms no more than CopyQ's over the same 30 s, window hidden; with
// the window shown, no wake-up while nothing changes.

#include "LaunchedApp.h"

#include <QStandardPaths>
#include <unistd.h>

namespace {

constexpr int settleMs = 5000;
constexpr int idleSeconds = 30;

struct ThreadTimes {
    qint64 onCpuNs = 0;
    qint64 ticks = 0;
    qint64 voluntarySwitches = 0;
};

// Every thread of the process by its id.
QHash<QString, ThreadTimes> threadTimes(qint64 pid)
{
    QHash<QString, ThreadTimes> times;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = tasks + '/' + tid;
        ThreadTimes t;
        t.onCpuNs = readProcFile(folder + "/schedstat").split(' ').value(0).toLongLong();
        // The fields after the command name, which may hold spaces.
        const QByteArray stat = readProcFile(folder + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        t.ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
        t.voluntarySwitches = std::max<qint64>(0, procStatusNumber(folder + "/status", "voluntary_ctxt_switches"));
        times.insert(tid, t);
    }
    return times;
}

void BM_IdleCpu(benchmark::State& state)
{
    const bool hidden = state.range(0) == 0;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        state.SkipWithError("needs an X11 display and xdotool (run under tests/support/with-xvfb.sh)");
        return;
    }
    for (auto _ : state) {
        LaunchedApp app;
        prepareHome(app.root, 0);
        if (!app.launch() || !app.waitForSetup() || (hidden && !app.hideWindow())) {
            state.SkipWithError("the application did not launch, or its window did not hide");
            app.stop();
            return;
        }
        QThread::msleep(settleMs);
        const qint64 pid = app.process.processId();
        const auto before = threadTimes(pid);
        QElapsedTimer wall;
        wall.start();
        QThread::sleep(idleSeconds);
        const auto after = threadTimes(pid);
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        qint64 onCpuNs = 0;
        qint64 ticks = 0;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            const ThreadTimes start = before.value(it.key());
            onCpuNs += it->onCpuNs - start.onCpuNs;
            ticks += it->ticks - start.ticks;
        }
        const QString mainThread = QString::number(pid);
        state.counters["cpu_ms"] = double(onCpuNs) / 1e6;
        state.counters["tick_ms"] = double(ticks * 1000 / sysconf(_SC_CLK_TCK));
        state.counters["main_wakeups"] =
            double(after.value(mainThread).voluntarySwitches - before.value(mainThread).voluntarySwitches);
        app.stop();
    }
}
BENCHMARK(BM_IdleCpu)->ArgName("shown")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
