// Stop to delivered transcript for a 10 s microphone recording, the model
// warm (goal: at most 4 s). A flite sentence pair plays into the private
// PulseAudio server's microphone sink while the capture runs; the clock
// starts at the stop. Each stage is reported in seconds: the capture's stop
// (files finished), reading the bytes back, storing the audio file, the
// job's temporary file and model step (up to the transcribing status), the
// recognition (up to the finishing step, which stores and delivers).

#include "AudioFixtures.h"
#include "BenchSupport.h"
#include "PulseAudioDaemon.h"
#include "SpeechFixtures.h"

#include "VoiceCapture/AudioCaptureService.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceCapture/WhisperModelService.h"
#include "VoiceLibrary/TranscriptionPipeline.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <map>

namespace {

PulseAudioDaemon* g_pulse = nullptr;
QString g_speech;

QString temporary(const QString& prefix)
{
    return QDir::tempPath() + u'/' + prefix + UUIDString::newString() + QStringLiteral(".m4a");
}

// Turns the main loop (the benchmark harness is not the product) until
// `done` or 60 s.
bool runUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

void BM_StopToDeliveredTranscript(benchmark::State& state)
{
    QFuture<WhisperModelService::Recognizer> warm = WhisperModelService::shared().ensureReady();
    if (!runUntil([&] { return warm.isFinished(); }) || !warm.result()) {
        state.SkipWithError("the model did not load");
        return;
    }
    // Stage times summed over the iterations, reported as their average.
    std::map<std::string, double> sums;
    for (auto _ : state) {
        state.PauseTiming();
        AudioCaptureService capture;
        {
            std::unique_ptr<QProcess> player = g_pulse->startPlaying(g_speech, QStringLiteral("zxmic"));
            capture.startRecording(RecordingMode::mic, temporary(QStringLiteral("recording_")), std::nullopt);
            QThread::msleep(10000);
            player->kill();
            player->waitForFinished(5000);
        }
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        const AudioCaptureService::RecordingResult result = capture.stopRecording();
        const qint64 stopped = clock.elapsed();
        QByteArray bytes;
        if (result.url) {
            QFile file(*result.url);
            if (file.open(QIODevice::ReadOnly))
                bytes = file.readAll();
            QFile::remove(*result.url);
        }
        const qint64 read = clock.elapsed();
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), bytes, result.duration);
        recording->isTranscribing = true;
        QDir().mkpath(VoicePersistence::audioDirectory());
        QFile stored(VoicePersistence::audioDirectory() + u'/' + recording->id.toString(QUuid::WithoutBraces).toUpper() +
                     QStringLiteral(".m4a"));
        if (stored.open(QIODevice::WriteOnly))
            stored.write(bytes);
        stored.close();
        const qint64 kept = clock.elapsed();

        TranscriptionPipeline pipeline;
        qint64 status = -1;
        qint64 finished = -1;
        QString transcript;
        pipeline.showTranscribingStatus = [&](const QString&, const VoiceRecordingPtr&) { status = clock.elapsed(); };
        pipeline.finishTranscription = [&](const VoiceRecordingPtr&, const QString& text, const QStringList&) {
            transcript = text;
            finished = clock.elapsed();
        };
        pipeline.transcribeRecording(recording);
        if (!runUntil([&] { return finished >= 0; })) {
            state.SkipWithError("no transcript");
            return;
        }
        sums["stop_s"] += double(stopped) / 1000.0;
        sums["read_bytes_s"] += double(read - stopped) / 1000.0;
        sums["store_audio_s"] += double(kept - read) / 1000.0;
        sums["file_and_model_s"] += double(status - kept) / 1000.0;
        sums["recognition_s"] += double(finished - status) / 1000.0;
        sums["total_s"] += double(finished) / 1000.0;
        sums["audio_s"] += result.duration;
        sums["words_heard_of_8"] += SpeechFixtures::wordsFound(
            transcript, SpeechFixtures::firstWords + SpeechFixtures::secondWords);
        stored.remove();
    }
    for (const auto& [name, sum] : sums)
        state.counters[name] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StopToDeliveredTranscript)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        static PulseAudioDaemon pulse;
        QString error;
        if (!pulse.start(&error))
            qFatal("PulseAudio: %s", qPrintable(error));
        g_pulse = &pulse;
        g_speech = QDir::tempPath() + QStringLiteral("/bench-speech.wav");
        if (!SpeechFixtures::sentences(g_speech, {SpeechFixtures::firstSentence, SpeechFixtures::secondSentence}, 2.0))
            qFatal("could not make the speech fixture");
    });
}
