// The settings page's first paint; run under a display (xvfb-run -a): from
// a new page host being shown until every row shows its value (each "get"
// answered), cold (the first page of the process, which starts the web
// engine) and warm (later pages). The end is seen by polling the page, which
// adds up to one script round trip. Also the schema alone. Goal: warm first
// paint under 300 ms.

#include "BenchSupport.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/SettingsSchema.h"
#include "SettingsPages/SettingsViewController.h"
#include "UnpausedWait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <memory>

namespace {

constexpr int timeoutMs = 120000;

bool valuesShown(WebHost& host)
{
    std::optional<QVariant> value;
    if (!host.evaluateScript(QStringLiteral("document.documentElement.getAttribute('data-values-shown')"),
                             [&value](const QVariant& v) { value = v; }))
        return false;
    waitUnpaused([&] { return value.has_value(); }, timeoutMs);
    return value && value->toString() == QStringLiteral("true");
}

// Milliseconds from a new page being shown to every value shown; negative
// when it never got there.
double firstPaint()
{
    QElapsedTimer timer;
    timer.start();
    auto page = std::make_unique<SettingsViewController>();
    page->show();
    if (!waitUnpaused([&] { return page->webView() && page->webView()->hasView() && valuesShown(*page->webView()); },
                      timeoutMs))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

void BM_SettingsFirstPaint(benchmark::State& state)
{
    const bool warm = state.range(0) == 1;
    static bool engineStarted = false;
    if (warm && !engineStarted) {
        engineStarted = firstPaint() >= 0;
    }
    if (!warm && engineStarted) {
        state.SkipWithError("the engine was started already; run the cold case first");
        return;
    }
    for (auto _ : state) {
        const double ms = firstPaint();
        engineStarted = true;
        if (ms < 0) {
            state.SkipWithError("the page never showed its values");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_SettingsFirstPaint)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Name("BM_SettingsFirstPaint/cold");
BENCHMARK(BM_SettingsFirstPaint)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Name("BM_SettingsFirstPaint/warm");

// The schema the page is drawn from, with no plug-ins installed.
void BM_SettingsSchema(benchmark::State& state)
{
    AccessLevels access(ScopeStore::shared(), [] { return PluginManager::shared().installedManifests(); });
    for (auto _ : state)
        benchmark::DoNotOptimize(SettingsSchema::buildDocument(access, PluginManager::shared().installedManifests(),
                                                               PluginManager::pluginsDirectory()));
}
BENCHMARK(BM_SettingsSchema)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    WebHost::prepareProcess(argc, argv);
    return runBenchmarks<QApplication>(argc, argv);
}
