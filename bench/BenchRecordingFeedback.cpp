// The metering tick of a running recording, 20 times a second on the GUI
// thread: two levels read under the capture's lock, the floating
// indicator's bars, the tab's five bars, and once a second the
// placeholder's clock text with its one row found among 1,000 recordings.
// Measured over a real microphone capture on a private PulseAudio: the
// tick alone, the tick writing the clock every time (its worst case), and
// the tick with the indicator's repaint the event loop then runs.
// Goal: a tick under 1 ms.

#include "BenchSupport.h"
#include "Platform/Permissions.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceLibrary/RecordingControl.h"
#include "PulseAudioDaemon.h"

#include <QApplication>
#include <limits>

namespace {

struct RunningRecording {
    VoiceRecordingList recordings;
    VoiceRecordingList filtered;
    RecordingControl control;
    int rowReloads = 0;

    RunningRecording()
    {
        for (int i = 0; i < 1000; ++i)
            recordings.push_back(std::make_shared<VoiceRecording>(everydayText(i, 2048), std::nullopt, 30.0));
        control.voiceRecordings = &recordings;
        control.filteredRecordings = &filtered;
        control.applyFilter = [this] { filtered = recordings; };
        control.reloadRow = [this](int) { ++rowReloads; };
        control.feedback.animateAudioLevelBars = [](const QList<double>&, int) {};
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic"));
        Permissions::setMicrophoneAnswer(true);
        control.startRecording();
        if (!control.isRecording)
            qFatal("the recording did not start");
        // The benchmark drives the tick itself.
        control.feedback.stopMeteringTimer();
        QApplication::processEvents();
    }
    ~RunningRecording()
    {
        control.stopRecording();
        while (control.isFinishingRecording)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        RecordingIndicator::shared().hide();
    }
};

void BM_MeteringTick(benchmark::State& state)
{
    RunningRecording running;
    running.control.feedback.clockUpdateIntervalSec = std::numeric_limits<double>::max();
    running.control.feedback.meteringTick(); // the first clock write
    for (auto _ : state)
        running.control.feedback.meteringTick();
}

void BM_MeteringTickWritingTheClock(benchmark::State& state)
{
    RunningRecording running;
    running.control.feedback.clockUpdateIntervalSec = 0;
    for (auto _ : state)
        running.control.feedback.meteringTick();
    state.counters["rowReloads"] = running.rowReloads;
}

void BM_MeteringTickAndPaint(benchmark::State& state)
{
    RunningRecording running;
    running.control.feedback.clockUpdateIntervalSec = std::numeric_limits<double>::max();
    for (auto _ : state) {
        running.control.feedback.meteringTick();
        QApplication::processEvents(); // the indicator's repaint
    }
}

} // namespace

BENCHMARK(BM_MeteringTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeteringTickWritingTheClock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeteringTickAndPaint)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv, [] {
        static PulseAudioDaemon pulse;
        QString error;
        if (!pulse.start(&error))
            qFatal("PulseAudio: %s", qPrintable(error));
    });
}
