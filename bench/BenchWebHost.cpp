// Plug-in tabs in a real web engine; run under a display (xvfb-run -a).
// Measures the time from showing a tab until its page's first call is
// answered (the process's first tab, then later ones), the memory of the
// process tree (RSS and PSS, the engine's helper processes included) per
// loaded tab, and what a tab that is never shown costs: it must start no
// renderer process. Goals: first tab under 1 s, later ones under 0.3 s,
// at most 100 MB RSS per loaded tab.

#include "BenchSupport.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <memory>
#include <vector>

namespace {

const QByteArray pluginPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
quarvelline._send('bench', 'ping', {}).catch(function(e) { window.answer = e.message; });
</script></head><body>bench</body></html>)";

PluginManifest benchManifest()
{
    PluginManifest manifest;
    manifest.id = QStringLiteral("bench");
    manifest.name = QStringLiteral("Bench");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    return manifest;
}

// Shows a new tab and waits until its page has its call answered. A script
// evaluated before the page commits gets no answer, so polling starts at the
// load's end.
std::unique_ptr<PluginHostViewController> openAnsweredTab()
{
    auto tab = std::make_unique<PluginHostViewController>(QStringLiteral("bench"), benchManifest());
    tab->show();
    bool loaded = false;
    const QMetaObject::Connection connection =
        QObject::connect(tab->webView(), &WebHost::loadFinished, [&loaded] { loaded = true; });
    QElapsedTimer timer;
    timer.start();
    while (!loaded && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    bool answered = false;
    while (!answered && timer.elapsed() < 30000) {
        bool pending = true;
        tab->webView()->evaluateScript(QStringLiteral("window.answer === 'Unknown namespace: bench'"),
                                       [&](const QVariant& value) {
                                           answered = value.toBool();
                                           pending = false;
                                       });
        while (pending && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QObject::disconnect(connection);
    return tab;
}

// This process and every process below it.
QList<int> processTree()
{
    QList<int> tree{int(QCoreApplication::applicationPid())};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool ok = false;
            const int pid = entry.toInt(&ok);
            if (!ok || tree.contains(pid))
                continue;
            const QByteArray stat = TestFiles::read(QStringLiteral("/proc/%1/stat").arg(pid));
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && tree.contains(fields.at(1).toInt())) {
                tree.append(pid);
                grew = true;
            }
        }
    }
    return tree;
}

// Summed "Rss:" or "Pss:" of the tree, in MB.
double treeMemory(const char* key)
{
    double kb = 0;
    for (int pid : processTree()) {
        for (const QByteArray& line : TestFiles::read(QStringLiteral("/proc/%1/smaps_rollup").arg(pid)).split('\n'))
            if (line.startsWith(key))
                kb += line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble();
    }
    return kb / 1024.0;
}

void settle()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Tabs open during a benchmark; the pages must be gone before the
// application object (and the profile it owns).
std::vector<std::unique_ptr<PluginHostViewController>> openTabs;
QElapsedTimer sinceStart;

void BM_FirstTabAnswered(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto tab = openAnsweredTab();
        state.SetIterationTime(timer.elapsed() / 1000.0);
        state.counters["ms_since_process_start"] = double(sinceStart.elapsed());
    }
}
BENCHMARK(BM_FirstTabAnswered)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaterTabAnswered(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto tab = openAnsweredTab();
        state.SetIterationTime(timer.elapsed() / 1000.0);
        state.PauseTiming();
        tab.reset();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaterTabAnswered)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemoryPerLoadedTab(benchmark::State& state)
{
    constexpr int tabs = 4;
    for (auto _ : state) {
        openTabs.push_back(openAnsweredTab());
        settle();
        const double rss = treeMemory("Rss:"), pss = treeMemory("Pss:");
        const qsizetype processes = processTree().size();
        for (int i = 0; i < tabs; ++i)
            openTabs.push_back(openAnsweredTab());
        settle();
        state.counters["tree_rss_MB_with_first_tab"] = rss;
        state.counters["tree_pss_MB_with_first_tab"] = pss;
        state.counters["rss_MB_per_tab"] = (treeMemory("Rss:") - rss) / tabs;
        state.counters["pss_MB_per_tab"] = (treeMemory("Pss:") - pss) / tabs;
        state.counters["processes_per_tab"] = double(processTree().size() - processes) / tabs;
        openTabs.clear();
    }
}
BENCHMARK(BM_MemoryPerLoadedTab)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnshownTabs(benchmark::State& state)
{
    constexpr int tabs = 20;
    for (auto _ : state) {
        settle();
        const double rss = treeMemory("Rss:");
        const qsizetype processes = processTree().size();
        std::vector<std::unique_ptr<PluginHostViewController>> unshown;
        for (int i = 0; i < tabs; ++i)
            unshown.push_back(
                std::make_unique<PluginHostViewController>(QStringLiteral("bench"), benchManifest()));
        settle();
        state.counters["rss_MB_per_unshown_tab"] = (treeMemory("Rss:") - rss) / tabs;
        state.counters["processes_started"] = double(processTree().size() - processes);
    }
}
BENCHMARK(BM_UnshownTabs)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    sinceStart.start();
    WebHost::prepareProcess(argc, argv);
    const int status = runBenchmarks<QApplication>(argc, argv, [] {
        const QString folder = PluginManager::pluginsDirectory() + QStringLiteral("/bench");
        QDir().mkpath(folder);
        TestFiles::write(folder + QStringLiteral("/index.html"), pluginPage);
    });
    return status;
}
