// Listing a folder of 10,000 items (9,500 files, 500 folders, mixed case):
// the read and sort alone, the whole "listDir" call through a bridge, and
// the reply script a page bridge builds from the listing. Goals: the call
// answered within 200 ms; the GUI thread never busy for more than 16 ms at
// a stretch (the longest gap between the ticks of a 1 ms timer on it).

#include "BenchSupport.h"
#include "Bridge/BridgeScripts.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/FolderListing.h"
#include "Bridge/PluginBridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int itemCount = 10000;

// The folder, made once for every benchmark of the program.
QString benchFolder()
{
    static QTemporaryDir folder;
    static const bool filled = [] {
        for (int index = 0; index < itemCount; ++index) {
            const QString name = QStringLiteral("%1 Item %2").arg(QChar(index % 2 ? u'a' : u'B')).arg(index);
            const QString path = folder.path() + u'/' + name;
            if (index % 20 == 0) {
                QDir().mkdir(path);
                continue;
            }
            const int file = ::open(QFile::encodeName(path + QStringLiteral(".Txt")).constData(),
                                    O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (file >= 0)
                ::close(file);
        }
        return true;
    }();
    Q_UNUSED(filled);
    return folder.path();
}

void BM_ReadAndSort(benchmark::State& state)
{
    const QString folder = benchFolder();
    const QString location = FolderGrants::resolvedLocation(folder).value_or(folder);
    for (auto _ : state) {
        const CallReply reply = FolderListing::read(folder, location);
        if (!reply.result || reply.result->toObject().value(QStringLiteral("entries")).toArray().size() != itemCount) {
            state.SkipWithError("incomplete listing");
            break;
        }
    }
}
BENCHMARK(BM_ReadAndSort)->Unit(benchmark::kMillisecond)->UseRealTime();

// The call as a caller makes it: gate, namespace, the worker's read and the
// answer on the main thread.
void BM_ListDirCall(benchmark::State& state)
{
    const QString folder = benchFolder();
    const std::shared_ptr<PluginBridge> bridge = PluginBridge::deviceProxy();
    // The process's first call opens what the access gate reads; that once
    // is counted apart.
    QElapsedTimer firstCall;
    firstCall.start();
    bridge->handleRPC(QStringLiteral("video"), QStringLiteral("home"), {}, [](auto, auto) {});
    state.counters["first_call_gui_ms"] = double(firstCall.elapsed());
    qint64 longestBusyMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestBusyMs = std::max(longestBusyMs, sinceTick.restart()); });
        bool answered = false;
        std::optional<QString> failure;
        qsizetype entries = 0;
        sinceTick.start();
        ticker.start();
        state.ResumeTiming();
        bridge->handleRPC(QStringLiteral("video"), QStringLiteral("listDir"), {{"path", folder}},
                          [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                              answered = true;
                              failure = error;
                              entries = result ? result->toObject().value(QStringLiteral("entries")).toArray().size() : 0;
                          });
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        state.PauseTiming();
        ticker.stop();
        state.ResumeTiming();
        if (failure || entries != itemCount) {
            state.SkipWithError(qPrintable(failure.value_or(QStringLiteral("incomplete listing"))));
            break;
        }
    }
    state.counters["gui_busy_max_ms"] = double(longestBusyMs);
}
BENCHMARK(BM_ListDirCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// What a page bridge does with the answer on the GUI thread: the reply
// script holding the listing.
void BM_PageReplyScript(benchmark::State& state)
{
    const std::optional<QJsonValue> listing = FolderListing::read(benchFolder(), FolderGrants::resolvedLocation(benchFolder()).value_or(benchFolder())).result;
    qsizetype length = 0;
    for (auto _ : state) {
        const QString script = BridgeScripts::reply(QStringLiteral("17"), std::nullopt, listing);
        length = script.size();
        benchmark::DoNotOptimize(length);
    }
    state.counters["script_chars"] = double(length);
}
BENCHMARK(BM_PageReplyScript)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
