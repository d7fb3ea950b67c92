// The recording panel's level path as the metering tick drives it, 20 times
// a second on the GUI thread: the bars move one step toward new levels and
// the bar area is painted again. Measured for the one-group and the
// two-group panel, the step alone and the step with its paint.
// Goal: an update under 1 ms.

#include "BenchSupport.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/RecordingIndicator.h"

#include <QApplication>
#include <QRandomGenerator>

namespace {

// Speech-like levels: mostly moderate, now and then loud or silent.
double nextLevel()
{
    return QRandomGenerator::global()->bounded(1.0) * QRandomGenerator::global()->bounded(1.0);
}

void showPanel(bool twoGroups)
{
    UserDefaults::shared().set(QStringLiteral("RecordingMode"),
                               twoGroups ? QStringLiteral("mic_system") : QStringLiteral("mic"));
    RecordingIndicator::shared().show();
    QApplication::processEvents();
}

void BM_LevelStep(benchmark::State& state)
{
    showPanel(state.range(0) == 2);
    RecordingIndicator& indicator = RecordingIndicator::shared();
    for (auto _ : state)
        indicator.updateLevels(nextLevel(), nextLevel());
    indicator.hide();
}

void BM_LevelStepAndPaint(benchmark::State& state)
{
    showPanel(state.range(0) == 2);
    RecordingIndicator& indicator = RecordingIndicator::shared();
    for (auto _ : state) {
        indicator.updateLevels(nextLevel(), nextLevel());
        // The paint the step asked for, as the event loop runs it.
        QApplication::processEvents();
    }
    indicator.hide();
}

} // namespace

BENCHMARK(BM_LevelStep)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LevelStepAndPaint)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // A display when there is one; else the offscreen platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv);
}
