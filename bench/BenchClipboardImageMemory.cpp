// Memory held after copying screenshots. Drives the real application on a
// real X11 clipboard: run it on a display of its own, for example
//   tests/support/with-xvfb.sh build/bench/BenchClipboardImageMemory
// Another program (xclip) copies N different 1920x1080 screenshots one after
// the other; each is waited for until its file is stored. The figure is the
// application's resident memory (VmRSS) after the copies against before them.
// Goal: at most 40 MiB more after 50 copies.

#include "LaunchedApp.h"
#include "DesktopScreenshot.h"
#include "XclipOwners.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

namespace {

constexpr QSize kSize(1920, 1080);
// Generous for a loaded machine: one copy's way from the poll to its stored
// file.
constexpr qint64 copyTimeoutMs = 60000;

// The real application in folders of its own, on a fresh store.
struct RunningApp : LaunchedApp {
    int storedImages() const
    {
        return int(QDir(root + "/data/Quarvelline/images").entryList({QStringLiteral("*.png")}, QDir::Files).size());
    }

    bool start()
    {
        prepareFolders(root);
        // The daily update check stays off the network.
        return writeSettings(root, QJsonObject{{QStringLiteral("UpdateLastCheckAt"),
                                                benchSetting(QStringLiteral("double"),
                                                             double(QDateTime::currentSecsSinceEpoch()))}})
            && launch() && waitForSetup();
    }

    // VmRSS in KiB; -1 when it cannot be read.
    qint64 residentKiB() const
    {
        return procStatusNumber(QStringLiteral("/proc/%1/status").arg(process.processId()), "VmRSS");
    }

    // The resident size once it holds still: two readings a second apart
    // within 1 MiB of each other (at most 30 s of readings).
    qint64 settledResidentKiB() const
    {
        qint64 previous = residentKiB();
        for (int reading = 0; reading < 30; ++reading) {
            QThread::msleep(1000);
            const qint64 current = residentKiB();
            if (std::abs(current - previous) < 1024)
                return current;
            previous = current;
        }
        return previous;
    }
};

void BM_ResidentMemoryAfterCopiedScreenshots(benchmark::State& state)
{
    const int copies = int(state.range(0));
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
        state.SkipWithError("needs an X11 display and xclip (run under tests/support/with-xvfb.sh)");
        return;
    }
    QTemporaryDir pictures;
    QStringList files;
    const QImage base = DesktopScreenshot::make(kSize);
    for (int number = 0; number < copies; ++number) {
        files << pictures.filePath(QStringLiteral("shot%1.png").arg(number));
        DesktopScreenshot::numbered(base, number).save(files.last(), "PNG");
    }

    for (auto _ : state) {
        RunningApp app;
        if (!app.start()) {
            state.SkipWithError("the application did not launch");
            app.stop();
            return;
        }
        const qint64 before = app.settledResidentKiB();
        XclipOwners owners;
        for (int number = 0; number < copies; ++number) {
            owners.copy({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), files[number]});
            if (!RunningApp::waitFor([&] { return app.storedImages() > number; }, copyTimeoutMs)) {
                state.SkipWithError("a copied screenshot was not stored");
                app.stop();
                return;
            }
        }
        const qint64 after = app.settledResidentKiB();
        owners.endAll();
        app.stop();
        state.counters["rss_before_MiB"] = double(before) / 1024.0;
        state.counters["rss_after_MiB"] = double(after) / 1024.0;
        state.counters["rss_growth_MiB"] = double(after - before) / 1024.0;
    }
}
BENCHMARK(BM_ResidentMemoryAfterCopiedScreenshots)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

ZX_BENCH_MAIN(QGuiApplication)
