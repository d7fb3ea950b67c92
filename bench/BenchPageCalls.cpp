// Calls of a real plug-in page through its bridge and back; run under a
// display (xvfb-run -a). The page keeps 1 or 10 calls of
// helper.isConnected in flight, or posts a burst of 10,000 at once, and
// times each call from _send until its promise settles. The namespace is
// free and its handler answers at once, so the figures are those of the
// page protocol: the post, the gate, the routing, the reply script. Also
// the longest the GUI thread was busy in one go while it served them.
// Goals: at least 1,000 calls/s with 10 in flight, reply latency p50 at
// most 3 ms and p99 at most 15 ms, the GUI thread never busy over 16 ms.

#include "BenchSupport.h"
#include "Bridge/PageCall.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "TestFiles.h"
#include "UnpausedWait.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <memory>

namespace {

constexpr int timeoutMs = 120000;

// run(total, inFlight) keeps `inFlight` calls going until `total` have
// settled, then leaves the elapsed time and the sorted latencies.
const QByteArray benchPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.run = function(total, inFlight) {
    window.result = null;
    var started = 0, settled = 0, latencies = [], failures = 0, begin = performance.now();
    function one() {
        if (started >= total) return;
        started++;
        var t0 = performance.now();
        quarvelline.helper.isConnected().then(function() { done(t0); }, function() { failures++; done(t0); });
    }
    function done(t0) {
        latencies.push(performance.now() - t0);
        settled++;
        if (settled === total) {
            latencies.sort(function(a, b) { return a - b; });
            window.result = JSON.stringify({
                elapsedMs: performance.now() - begin,
                p50: latencies[Math.floor(total * 0.5)],
                p99: latencies[Math.min(total - 1, Math.floor(total * 0.99))],
                failures: failures
            });
        } else {
            one();
        }
    }
    for (var i = 0; i < inFlight; i++) one();
};
window.ready = true;
</script></head><body>bench</body></html>)";

PluginManifest benchManifest()
{
    PluginManifest manifest;
    manifest.id = QStringLiteral("pagecalls");
    manifest.name = QStringLiteral("Page calls");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    return manifest;
}

QVariant evaluate(WebHost& host, const QString& script)
{
    std::optional<QVariant> value;
    if (!host.evaluateScript(script, [&value](const QVariant& v) { value = v; }))
        return {};
    waitUnpaused([&] { return value.has_value(); }, timeoutMs);
    return value.value_or(QVariant());
}

// The longest the GUI thread went without getting back to a 1 ms timer.
class BusyWatch {
public:
    BusyWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = std::max(m_longestMs, m_sinceLast.nsecsElapsed() / 1e6 - 1.0);
            m_sinceLast.start();
        });
        m_sinceLast.start();
        m_timer.start();
    }
    double longestMs() const { return m_longestMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    double m_longestMs = 0;
};

std::unique_ptr<PluginHostViewController> openTab()
{
    auto tab = std::make_unique<PluginHostViewController>(QStringLiteral("pagecalls"), benchManifest());
    tab->show();
    waitUnpaused(
        [&] {
            return tab->webView()->hasView() &&
                   evaluate(*tab->webView(), QStringLiteral("window.ready === true")).toBool();
        },
        timeoutMs);
    return tab;
}

void BM_PageCalls(benchmark::State& state)
{
    const int inFlight = int(state.range(0));
    const int total = inFlight == 1 ? 2000 : 10000;
    // The page goes before the application object and its profile.
    const std::unique_ptr<PluginHostViewController> tab = openTab();
    WebHost& host = *tab->webView();
    // Warm the path up first.
    evaluate(host, QStringLiteral("run(200, %1); 0").arg(inFlight));
    waitUnpaused([&] { return evaluate(host, QStringLiteral("window.result !== null")).toBool(); }, timeoutMs);
    for (auto _ : state) {
        const BusyWatch busy;
        evaluate(host, QStringLiteral("run(%1, %2); 0").arg(total).arg(inFlight));
        if (!waitUnpaused([&] { return evaluate(host, QStringLiteral("window.result !== null")).toBool(); },
                          timeoutMs)) {
            state.SkipWithError("the calls did not all settle");
            return;
        }
        const QJsonObject result =
            QJsonDocument::fromJson(evaluate(host, QStringLiteral("window.result")).toString().toUtf8()).object();
        const double elapsedMs = result.value("elapsedMs").toDouble();
        state.SetIterationTime(elapsedMs / 1000.0);
        state.counters["calls_per_s"] = total / (elapsedMs / 1000.0);
        state.counters["p50_ms"] = result.value("p50").toDouble();
        state.counters["p99_ms"] = result.value("p99").toDouble();
        state.counters["failures"] = result.value("failures").toDouble();
        state.counters["gui_longest_busy_ms"] = busy.longestMs();
    }
}
BENCHMARK(BM_PageCalls)->Arg(1)->Arg(10)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The size check every post passes before it is read, on a body holding a
// 32 MiB text (an image's base64, say): GUI-thread time per post.
void BM_PostSizeCheck(benchmark::State& state)
{
    const QJsonObject body{{"id", "1"},
                           {"namespace", "plugins"},
                           {"method", "call"},
                           {"args", QJsonObject{{"data", QString(32 * 1024 * 1024, u'A')}}}};
    for (auto _ : state)
        benchmark::DoNotOptimize(PageCall::isOversized(body));
}
BENCHMARK(BM_PostSizeCheck)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    WebHost::prepareProcess(argc, argv);
    const int status = runBenchmarks<QApplication>(argc, argv, [] {
        const QString folder = PluginManager::pluginsDirectory() + QStringLiteral("/pagecalls");
        QDir().mkpath(folder);
        TestFiles::write(folder + QStringLiteral("/index.html"), benchPage);
    });
    return status;
}
