// A 40 MB plug-in installed from a loopback catalogue server: the whole
// install's time, and the longest the GUI thread went without turning its
// event loop meanwhile (goal: never over 16 ms).

#include "BenchSupport.h"
#include "FakeService.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "ZipWriter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QThread>
#include <QTimer>

namespace {

void BM_RemoteInstall40MB(benchmark::State& state)
{
    QByteArray payload(40 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);
    const QByteArray zip = ZipWriter::archive({{"manifest.json", ZipWriter::manifest("big")}, {"data.bin", payload}});
    // The server answers from its own thread, so that only the installer's
    // work can hold up the GUI thread.
    FakeService service;
    service.setResponse("/big.zip", {.contentType = "application/zip", .body = zip});
    QThread serverThread;
    service.moveToThread(&serverThread);
    serverThread.start();
    double worstStallMs = 0;
    for (auto _ : state) {
        PluginManager::shared().uninstallPlugin("big");
        QElapsedTimer sinceTick;
        sinceTick.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            worstStallMs = std::max(worstStallMs, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        ticker.start();
        QFuture<PluginManifest> future =
            RemotePluginInstaller::shared().installRemotePlugin("big", service.url("/big.zip"), {}, zip.size(), {});
        QEventLoop loop;
        QFutureWatcher<PluginManifest> watcher;
        QObject::connect(&watcher, &QFutureWatcher<PluginManifest>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        loop.exec();
        ticker.stop();
        if (future.isCanceled() || future.resultCount() == 0)
            state.SkipWithError("install failed");
    }
    state.counters["worstGuiStallMs"] = worstStallMs;
    QMetaObject::invokeMethod(&service, [&service] { service.moveToThread(QCoreApplication::instance()->thread()); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
}

} // namespace

BENCHMARK(BM_RemoteInstall40MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

ZX_BENCH_MAIN(QApplication)
