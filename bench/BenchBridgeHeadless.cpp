// Headless bridge calls; run under a display (xvfb-run -a), the export call
// needs a real page. Measures settings.get calls per second through the
// headless entry, answers included (goal: at least 100,000/s), and the round
// trip of a device's call into a function a plug-in page exported, from the
// call to its answer (goals: p50 at most 5 ms, p99 at most 20 ms).

#include "BenchSupport.h"
#include "Bridge/PluginBridge.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Measures two ways into the plug-in bridge: settings.get on a bridge created without a page, and
// plugins.call through the device proxy into a function that a loaded page exports. Both hand over
// a callback and run the event loop until it has been called. For the second, main first writes
// the page into the plug-in's folder and registers its manifest, and the benchmark then opens a
// tab on it. This id ties together the folder, the manifest, the tab and the call's arguments, so
// they have to change together.
const QString pluginId = QStringLiteral("benchexport");

// window.ready is set after the export, so once it reads true, echo has been exported as well.
const QByteArray pluginPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
quarvelline.export('echo', function(args) { return args; });
window.ready = true;
</script></head><body>bench</body></html>)";

// Used for both the registration in main and the tab, so the two agree. The name in exports has to
// match the page's export and the "method" of the call.
PluginManifest benchManifest()
{
    PluginManifest manifest;
    manifest.id = pluginId;
    manifest.name = QStringLiteral("Bench export");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    manifest.exports = QStringList{QStringLiteral("echo")};
    return manifest;
}

// Runs the event loop until the flag is set or 30 s have passed.
void waitFor(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested first, so answers that are already there cost no round of events.
    // Nothing tells the caller whether the flag or the time limit ended the loop.
    while (!done() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_SettingsGet(benchmark::State& state)
{
    // The callback below compares each answer with this 15; change both together.
    UserDefaults::shared().set(QStringLiteral("fontSize"), 15);
    const auto bridge = PluginBridge::create(QStringLiteral("benchsettings"), std::nullopt, false);
    const QJsonObject args{{"key", "fontSize"}};
    constexpr int batch = 1000;
    qint64 answered = 0;
    qint64 wrong = 0;
    for (auto _ : state) {
        // Counted from the running total: with 2,000 answers in, the next batch waits for 3,000.
        const qint64 target = answered + batch;
        for (int i = 0; i < batch; ++i)
            bridge->handleRPC(QStringLiteral("settings"), QStringLiteral("get"), args,
                              [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                                  ++answered;
                                  if (error || !result || result->toInt() != 15)
                                      ++wrong;
                              });
        // Answers may come back through the main queue.
        waitFor([&] { return answered >= target; });
    }
    // Counts answers rather than iterations, since one iteration makes 1,000 calls.
    state.SetItemsProcessed(answered);
    state.counters["wrong_answers"] = double(wrong);
}
BENCHMARK(BM_SettingsGet)->Unit(benchmark::kMillisecond);

void BM_ExportRoundTrip(benchmark::State& state)
{
    auto tab = std::make_unique<PluginHostViewController>(pluginId, benchManifest());
    tab->show();
    // A page takes scripts once its load has ended.
    bool loaded = false;
    QObject::connect(tab->webView(), &WebHost::loadFinished, [&loaded] { loaded = true; });
    waitFor([&] { return loaded; });
    bool ready = false;
    // Asks again until the page's script has set the flag, at most 300 times, each try waiting for
    // its own answer before the next. If the load never ended, the loop is skipped and the error
    // below is reported.
    for (int attempt = 0; loaded && !ready && attempt < 300; ++attempt) {
        bool pending = true;
        tab->webView()->evaluateScript(QStringLiteral("window.ready === true"), [&](const QVariant& value) {
            ready = value.toBool();
            pending = false;
        });
        waitFor([&] { return !pending; });
    }
    if (!ready) {
        state.SkipWithError("the plug-in page did not load");
        return;
    }
    const auto proxy = PluginBridge::deviceProxy();
    // The text is 20 * 9 = 180 characters, which echo hands back unchanged.
    const QJsonObject args{{"pluginId", pluginId},
                           {"method", "echo"},
                           {"callArgs", QJsonObject{{"text", QStringLiteral("forecast ").repeated(20)}}}};
    std::vector<double> samples;
    qint64 failed = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        bool done = false;
        proxy->handleRPC(QStringLiteral("plugins"), QStringLiteral("call"), args,
                         [&](std::optional<QString> error, std::optional<QJsonValue>) {
                             // A failed call is counted here, but its time still goes into the
                             // samples.
                             failed += error ? 1 : 0;
                             done = true;
                         });
        waitFor([&] { return done; });
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        // Takes seconds, so 5 ms is passed as 0.005; UseManualTime at the registration makes this
        // the reported time.
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
    }
    std::sort(samples.begin(), samples.end());
    // Needs sorted samples, and at least one, as size() - 1 would wrap around on an empty vector.
    // With 500 samples p50 is index 250 and p99 index 495; the min keeps p = 1 inside the range.
    auto percentile = [&samples](double p) { return samples[std::min(samples.size() - 1, size_t(p * samples.size()))]; };
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_ExportRoundTrip)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Called ahead of runBenchmarks, which is what gets the QApplication type, so the web view's
    // preparation comes before the application object.
    WebHost::prepareProcess(argc, argv);
    return runBenchmarks<QApplication>(argc, argv, [] {
        const QString folder = PluginManager::pluginsDirectory() + u'/' + pluginId;
        QDir().mkpath(folder);
        TestFiles::write(folder + QStringLiteral("/index.html"), pluginPage);
        PluginManager::shared().replaceInstalledManifest(benchManifest());
    });
}
