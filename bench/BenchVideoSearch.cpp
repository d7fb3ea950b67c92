// The video plug-in's name search over a tree of 50,000 entries (250
// folders of 199 files), the most one search examines.
// Goal: a search ends within 1 s, and the GUI thread is never held more than
// 16 ms meanwhile.
// - BM_VideoSearchWholeTree: a query nothing matches, so every entry is
//   examined (the walk alone, on a warm cache).
// - BM_VideoSearchManyMatches: a query matching one name in seven, ended by
//   the 500-result limit.
// - BM_VideoSearchThroughBridge: a headless call on the device bridge, until
//   its answer is back on the main thread; a 1 ms timer there measures the
//   longest gap the event loop showed ("main_max_blocked_ms").

#include "BenchSupport.h"
#include "Bridge/PluginBridge.h"
#include "Bridge/VideoSearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kFolders = 250;
constexpr int kFilesPerFolder = 199;
constexpr int kEntries = kFolders * (kFilesPerFolder + 1);

const QString& treeRoot()
{
    static const QString root = [] {
        const QString path = QDir(TestEnvironment::root()).filePath(QStringLiteral("video-tree"));
        for (int folder = 0; folder < kFolders; ++folder) {
            const QString dir = path + QStringLiteral("/Footage %1").arg(folder);
            QDir().mkpath(dir);
            for (int file = 0; file < kFilesPerFolder; ++file) {
                const QString name = file % 7 == 0 ? QStringLiteral("Holiday %1.MP4").arg(file)
                                                   : QStringLiteral("clip-%1-%2.mov").arg(folder).arg(file);
                const int descriptor =
                    ::open(QFile::encodeName(dir + u'/' + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (descriptor >= 0)
                    ::close(descriptor);
            }
        }
        return path;
    }();
    return root;
}

QJsonObject search(const QString& query, int limit)
{
    const auto parsed = VideoSearch::fromArguments(
        {{QStringLiteral("root"), treeRoot()}, {QStringLiteral("query"), query}, {QStringLiteral("limit"), limit}});
    // The tree holds no links: where the root leads is the root itself.
    return std::get<VideoSearch>(parsed).run(treeRoot());
}

void BM_VideoSearchWholeTree(benchmark::State& state)
{
    QJsonObject reply;
    for (auto _ : state)
        reply = search(QStringLiteral("no such name"), 300);
    if (reply[QStringLiteral("truncated")].toBool() || !reply[QStringLiteral("results")].toArray().isEmpty())
        state.SkipWithError("the walk did not examine the whole tree");
    state.counters["entries"] = kEntries;
    state.counters["entries_per_s"] =
        benchmark::Counter(double(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VideoSearchWholeTree)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VideoSearchManyMatches(benchmark::State& state)
{
    QJsonObject reply;
    for (auto _ : state)
        reply = search(QStringLiteral("holiday"), 500);
    state.counters["results"] = double(reply[QStringLiteral("results")].toArray().size());
}
BENCHMARK(BM_VideoSearchManyMatches)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// One search through the headless entry, the event loop running until the
// answer is back; false when it failed. Widens `maxBlockedMs` to the longest
// gap the loop showed.
bool searchThroughBridge(PluginBridge& bridge, const QJsonObject& args, double& maxBlockedMs)
{
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 lastTickNs = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 nowNs = clock.nsecsElapsed();
        maxBlockedMs = std::max(maxBlockedMs, double(nowNs - lastTickNs) / 1e6);
        lastTickNs = nowNs;
    });
    bool answered = false;
    clock.start();
    ticks.start();
    bridge.handleRPC(QStringLiteral("video"), QStringLiteral("search"), args,
                     [&](std::optional<QString> error, std::optional<QJsonValue>) {
                         answered = !error;
                         loop.quit();
                     });
    maxBlockedMs = std::max(maxBlockedMs, double(clock.nsecsElapsed()) / 1e6);
    loop.exec();
    return answered;
}

void BM_VideoSearchThroughBridge(benchmark::State& state)
{
    const auto bridge = PluginBridge::deviceProxy();
    const QJsonObject args{{QStringLiteral("root"), treeRoot()}, {QStringLiteral("query"), QStringLiteral("zzz")}};
    // The first call opens the application's database once for the process.
    double warmUp = 0;
    searchThroughBridge(*bridge, args, warmUp);
    double maxBlockedMs = 0;
    for (auto _ : state) {
        if (!searchThroughBridge(*bridge, args, maxBlockedMs))
            state.SkipWithError("the search failed");
    }
    state.counters["main_max_blocked_ms"] = maxBlockedMs;
}
BENCHMARK(BM_VideoSearchThroughBridge)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv, [] { treeRoot(); });
}
