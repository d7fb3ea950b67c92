// Redraws caused by a chatty recogniser: a worker thread sends partial-text
// reports (new text every report, a new window every 50 reports) or model
// download reports at a fixed rate for two seconds while the main thread
// runs its event loop, as during a whole-file transcription. Counted: the
// row reloads (partial text) and the progress area's change announcements
// (model reports) per second of wall time.
// Goal: at most 4 live-text redraws a second, whatever the report rate.

#include "BenchSupport.h"
#include "VoiceLibrary/TranscriptionProgressDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int burstMs = 2000;

// Runs `send(i)` every `intervalUs` on a worker for the burst while the main
// loop hands the display work over; gives the wall time in seconds.
template <typename Send>
double burst(int intervalUs, Send send)
{
    std::atomic_bool done{false};
    QElapsedTimer clock;
    clock.start();
    std::thread reporter([&] {
        for (int i = 0; clock.elapsed() < burstMs; ++i) {
            send(i);
            std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        }
        done = true;
    });
    // The main loop as the application runs it, idle between hand-offs.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    reporter.join();
    QCoreApplication::processEvents();
    return double(clock.elapsed()) / 1000.0;
}

void BM_LiveTextRedraws(benchmark::State& state)
{
    const int intervalUs = int(state.range(0));
    double redraws = 0, seconds = 0;
    for (auto _ : state) {
        TranscriptionProgressDisplay display;
        int reloads = 0;
        display.reloadRow = [&reloads](const VoiceRecordingPtr&) { ++reloads; };
        display.refreshRecording = [](const VoiceRecordingPtr&) {};
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing…"), std::nullopt, 10.0);
        const auto report = display.liveProgressCallback(recording);
        seconds += burst(intervalUs, [&](int i) {
            report(TranscriptionProgress{QStringLiteral("word ").repeated(i % 50 + 1), i / 50});
        });
        redraws += reloads;
    }
    state.counters["redraws_per_s"] = redraws / seconds;
    state.counters["reports_per_s"] = 1e6 / intervalUs;
}

void BM_ModelProgressRedraws(benchmark::State& state)
{
    const int intervalUs = int(state.range(0));
    double redraws = 0, seconds = 0;
    for (auto _ : state) {
        TranscriptionProgressDisplay display;
        int changes = 0;
        display.changed = [&changes] { ++changes; };
        const auto report = display.modelProgressCallback();
        seconds += burst(intervalUs, [&](int i) {
            WhisperDownloadProgress progress;
            progress.phase = WhisperPhase::downloading;
            progress.model = QStringLiteral("base");
            progress.fraction = (i % 1000) / 1000.0;
            progress.pct = i % 100;
            report(progress);
        });
        redraws += changes;
    }
    state.counters["redraws_per_s"] = redraws / seconds;
    state.counters["reports_per_s"] = 1e6 / intervalUs;
}

} // namespace

BENCHMARK(BM_LiveTextRedraws)->Arg(500)->Arg(5000)->Arg(50000)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ModelProgressRedraws)->Arg(500)->Arg(50000)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv);
}
