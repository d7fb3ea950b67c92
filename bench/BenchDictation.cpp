// Dictation through the assistant's headless bridge in a private sound
// server: how long startDictation takes to answer "recording", how long
// stopDictation takes to answer (a scripted recogniser that answers at
// once, and the real packaged model decoding a spoken sentence), and the
// longest stretch in which the GUI thread did not get to run a 1 ms timer
// meanwhile (goal: never over 16 ms).

#include "BenchSupport.h"
#include "Bridge/PluginBridge.h"
#include "Platform/Permissions.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "PulseAudioDaemon.h"
#include "ScriptedRecognizer.h"
#include "SpeechFixtures.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace {

PulseAudioDaemon* pulse = nullptr;
QString sentence;

// The longest time between two ticks of a 1 ms timer on the GUI thread.
class GuiGapProbe {
public:
    GuiGapProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceTick.nsecsElapsed());
            m_sinceTick.restart();
        });
        m_sinceTick.start();
        m_timer.start();
    }
    double longestMs() const { return double(m_longest) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

// Turns the event loop until the call has its answer; the milliseconds it took.
double answerOf(PluginBridge& bridge, const QString& method, QString* text = nullptr)
{
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    bridge.handleRPC(QStringLiteral("claude"), method, {},
                     [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                         done = true;
                         if (text)
                             *text = error ? *error : result.value_or(QJsonValue()).toString();
                     });
    while (!done && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return double(clock.nsecsElapsed()) / 1e6;
}

void pause(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void report(benchmark::State& state, std::vector<double>& starts, std::vector<double>& stops, double gap, int wrong)
{
    std::sort(starts.begin(), starts.end());
    std::sort(stops.begin(), stops.end());
    state.counters["start_p50_ms"] = starts[starts.size() / 2];
    state.counters["stop_p50_ms"] = stops[stops.size() / 2];
    state.counters["stop_max_ms"] = stops.back();
    state.counters["gui_gap_max_ms"] = gap;
    state.counters["wrong_answers"] = wrong;
}

// A short recording answered by a recogniser that needs no time.
void BM_DictationScripted(benchmark::State& state)
{
    auto scripted = std::make_shared<ScriptedRecognizer>();
    scripted->results = ScriptedRecognizer::segments({QStringLiteral("scripted words")});
    ParakeetService::shared().resetForTesting();
    ParakeetService::shared().setLoader([scripted] { return scripted; });
    UserDefaults::shared().set(QStringLiteral("SpeechEngine"), QStringLiteral("parakeet"));
    const auto bridge = PluginBridge::create(QStringLiteral("claude"), std::nullopt, false);
    std::vector<double> starts, stops;
    int wrong = 0;
    GuiGapProbe probe;
    for (auto _ : state) {
        QString text;
        starts.push_back(answerOf(*bridge, QStringLiteral("startDictation"), &text));
        wrong += text != u"recording";
        pause(200);
        stops.push_back(answerOf(*bridge, QStringLiteral("stopDictation"), &text));
        wrong += text != u"scripted words";
    }
    report(state, starts, stops, probe.longestMs(), wrong);
    PluginBridge::unregister(bridge->pluginId(), bridge.get());
}
BENCHMARK(BM_DictationScripted)->Unit(benchmark::kMillisecond)->Iterations(20);

// A spoken sentence played into the microphone, decoded by the packaged
// model (loaded before the first round, as the application keeps it).
void BM_DictationSpokenSentence(benchmark::State& state)
{
    UserDefaults::shared().remove(QStringLiteral("SpeechEngine"));
    const auto bridge = PluginBridge::create(QStringLiteral("claude"), std::nullopt, false);
    std::vector<double> starts, stops;
    int wrong = 0;
    GuiGapProbe probe;
    for (auto _ : state) {
        QString text;
        starts.push_back(answerOf(*bridge, QStringLiteral("startDictation"), &text));
        wrong += text != u"recording";
        auto player = pulse->startPlaying(sentence, QStringLiteral("zxmic"));
        while (player->state() != QProcess::NotRunning)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        pause(300);
        stops.push_back(answerOf(*bridge, QStringLiteral("stopDictation"), &text));
        wrong += !SpeechFixtures::heard(text, SpeechFixtures::firstWords);
    }
    report(state, starts, stops, probe.longestMs(), wrong);
    PluginBridge::unregister(bridge->pluginId(), bridge.get());
}
BENCHMARK(BM_DictationSpokenSentence)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    TestEnvironment::setUp();
    QApplication application(argc, argv);
    // Ends with main, while the application object still exists.
    PulseAudioDaemon daemon;
    QString error;
    if (!daemon.start(&error))
        qFatal("no sound server: %s", qPrintable(error));
    pulse = &daemon;
    sentence = daemon.speech(SpeechFixtures::firstSentence, QStringLiteral("first"));
    Permissions::setMicrophoneAnswer(true);
    ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("claude")), QStringLiteral("claude"),
                               ScopeMode::write, QStringLiteral("user"));
    QFuture<WhisperModelService::Recognizer> ready = WhisperModelService::shared().ensureReady();
    while (!ready.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
