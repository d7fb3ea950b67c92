// The launch of the real binary as a user meets it, on a display of its own,
// for example
//   tests/support/with-xvfb.sh build/bench/BenchLaunch
// with 1,000, 10,000 and 100,000 stored clipboard events, set up as after the
// first launch (so the main window comes up):
// - first_log_ms: exec to the log's first line (what the process does
//   before its own code runs: loading and relocating its libraries);
// - setup_ms: exec to "Complete app setup finished";
// - mapped_ms (the iteration time): exec to the main window mapped on the
//   display;
// and three seconds after exec, the resident memory by part from
// /proc/PID/smaps, in MiB: rss (all), anonymous, gl (Mesa and its LLVM),
// webengine (Qt WebEngine's libraries and data files), speech (the speech
// engine's libraries and model files), libraries (every other file mapped),
// and helpers (the resident memory of the processes it started).
// Goals: mapped_ms no more than CopyQ's exec to ready, rss at 10,000 no more
// than CopyQ's with its helper processes, in the same run.

#include "LaunchedApp.h"

#include <QRegularExpression>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <memory>
#include <poll.h>

namespace {

constexpr int restMs = 3000;

// Whether `window` is a top-level window of process `pid` at least `minimum`
// large.
bool isWindowOf(Display* display, Window window, qint64 pid, const QSize& minimum)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    bool ours = XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                   &after, &data) == Success
        && data && count == 1 && format == 32 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data)
        XFree(data);
    XWindowAttributes attributes{};
    return ours && XGetWindowAttributes(display, window, &attributes)
        && attributes.width >= minimum.width() && attributes.height >= minimum.height();
}

// Waits for a window of `pid` at least `minimum` large to be mapped and
// answers when that was, in ms since the epoch; -1 when none came in time.
qint64 waitForMappedWindow(Display* display, qint64 pid, const QSize& minimum, qint64 timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const int fd = ConnectionNumber(display);
    while (!elapsed.hasExpired(timeoutMs)) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && isWindowOf(display, event.xmap.window, pid, minimum))
                return QDateTime::currentMSecsSinceEpoch();
        }
        pollfd waiting{fd, POLLIN, 0};
        poll(&waiting, 1, 10);
    }
    return -1;
}

// Resident KiB of each part of the process's mappings.
QHash<QString, double> residentByPart(qint64 pid)
{
    static const QRegularExpression header(QStringLiteral("^[0-9a-f]+-[0-9a-f]+ \\S+ \\S+ \\S+ \\S+\\s*(.*)$"));
    QHash<QString, double> parts;
    QString part;
    for (const QByteArray& raw : readProcFile(QStringLiteral("/proc/%1/smaps").arg(pid)).split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QRegularExpressionMatch match = header.match(line);
        if (match.hasMatch()) {
            const QString path = match.captured(1);
            if (path.isEmpty() || path.startsWith(u'[') || path.startsWith(QLatin1String("/memfd:"))
                || path.contains(QLatin1String("(deleted)")))
                part = QStringLiteral("anonymous");
            else if (path.contains(QLatin1String("libLLVM")) || path.contains(QLatin1String("/dri/"))
                     || path.contains(QLatin1String("libGL")) || path.contains(QLatin1String("libEGL"))
                     || path.contains(QLatin1String("mesa")) || path.contains(QLatin1String("libgallium"))
                     || path.contains(QLatin1String("libglapi")) || path.contains(QLatin1String("libgbm"))
                     || path.contains(QLatin1String("libdrm")) || path.contains(QLatin1String("libvulkan")))
                part = QStringLiteral("gl");
            else if (path.contains(QLatin1String("WebEngine")) || path.contains(QLatin1String("qtwebengine"))
                     || path.contains(QLatin1String("webengine")))
                part = QStringLiteral("webengine");
            else if (path.contains(QLatin1String("sphinx")))
                part = QStringLiteral("speech");
            else
                part = QStringLiteral("libraries");
            continue;
        }
        if (line.startsWith(QLatin1String("Rss:")))
            parts[part] += line.mid(4).trimmed().section(u' ', 0, 0).toDouble();
    }
    return parts;
}

// Resident KiB of every descendant of `pid`.
double descendantsResident(qint64 pid)
{
    double total = 0;
    const QStringList children =
        QString::fromLatin1(readProcFile(QStringLiteral("/proc/%1/task/%1/children").arg(pid))).split(u' ', Qt::SkipEmptyParts);
    for (const QString& child : children) {
        total += double(std::max<qint64>(0, procStatusNumber(QStringLiteral("/proc/%1/status").arg(child), "VmRSS")));
        total += descendantsResident(child.toLongLong());
    }
    return total;
}

void BM_Launch(benchmark::State& state)
{
    const int events = int(state.range(0));
    const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
    Display* display = connection.get();
    if (!display) {
        state.SkipWithError("needs an X11 display (run under tests/support/with-xvfb.sh)");
        return;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    // One home per size, for every repetition.
    static QHash<int, QString> homes;
    const bool settled = homes.contains(events);
    if (!settled) {
        homes.insert(events, TestEnvironment::root() + QStringLiteral("/launch-%1").arg(events));
        prepareHome(homes.value(events), events);
    }
    for (auto _ : state) {
        // The first launch on a new store settles its files (page cache, the
        // write-ahead log's first checkpoint); it is not counted.
        for (int launch = settled ? 1 : 0; launch < 2; ++launch) {
            LaunchedApp app(homes.value(events));
            XSync(display, True);
            if (!app.launch()) {
                state.SkipWithError("the application did not start");
                return;
            }
            const qint64 mappedAt = waitForMappedWindow(display, app.process.processId(), QSize(800, 600),
                                                        LaunchedApp::timeoutMs);
            if (mappedAt < 0 || !app.waitForSetup()) {
                state.SkipWithError("the main window was not mapped, or the setup did not finish");
                return;
            }
            if (launch == 0) {
                app.stop();
                continue;
            }
            const qint64 restAt = app.startedAtMs + restMs;
            QThread::msleep(ulong(std::max<qint64>(0, restAt - QDateTime::currentMSecsSinceEpoch())));
            const QHash<QString, double> parts = residentByPart(app.process.processId());
            const double helpers = descendantsResident(app.process.processId());
            const QString log = app.logText();
            state.SetIterationTime(double(mappedAt - app.startedAtMs) / 1e3);
            state.counters["first_log_ms"] = double(firstLogTimeMs(log) - app.startedAtMs);
            state.counters["setup_ms"] =
                double(logTimeMs(log, QStringLiteral("Complete app setup finished")) - app.startedAtMs);
            double all = 0;
            for (const QString& part : {QStringLiteral("anonymous"), QStringLiteral("gl"), QStringLiteral("webengine"),
                                        QStringLiteral("speech"), QStringLiteral("libraries")}) {
                state.counters[part.toStdString()] = parts.value(part) / 1024;
                all += parts.value(part);
            }
            state.counters["rss"] = all / 1024;
            state.counters["helpers"] = helpers / 1024;
            app.stop();
        }
    }
    state.counters["events"] = double(events);
}
BENCHMARK(BM_Launch)
    ->Arg(1000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
