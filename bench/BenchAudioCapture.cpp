// Capture from both sources against a private PulseAudio server with a tone
// playing into each sink: the process's CPU share while both run (goal: at
// most 3 % of a core), and how long the stop of a "mic_system" capture takes
// (goal: 15 s for ten minutes; measured on a shorter capture and scaled by
// length, since the stop's work, the join and the stereo merge, grows with
// the audio's length).

#include "BenchSupport.h"
#include "AudioFixtures.h"
#include "PulseAudioDaemon.h"
#include "Platform/M4AWriter.h"
#include "Platform/PulseRecordStream.h"
#include "VoiceCapture/AudioCaptureService.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cmath>
#include <ctime>

namespace {

PulseAudioDaemon* g_pulse = nullptr;
QString g_tone;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QString temporary(const QString& prefix)
{
    return QDir::tempPath() + u'/' + prefix + UUIDString::newString() + QStringLiteral(".m4a");
}

// Tones into both sinks for as long as the players live.
struct Players {
    std::unique_ptr<QProcess> mic = g_pulse->startPlaying(g_tone, QStringLiteral("zxmic"));
    std::unique_ptr<QProcess> system = g_pulse->startPlaying(g_tone);
    ~Players()
    {
        for (auto* player : {mic.get(), system.get()}) {
            player->kill();
            player->waitForFinished(5000);
        }
    }
};

void waitSeconds(double seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < qint64(seconds * 1000))
        QThread::msleep(50);
}

void BM_BothSourcesLiveCpuShare(benchmark::State& state)
{
    const double seconds = double(state.range(0));
    for (auto _ : state) {
        Players players;
        AudioCaptureService service;
        const QString mic = temporary("recording_"), system = temporary("recording_");
        service.startRecording(RecordingMode::micAndSystem, mic, system);
        waitSeconds(1.0); // the system stream opens in the background
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        waitSeconds(seconds);
        const double cpu = processCpuSeconds() - cpuBefore;
        const double elapsed = double(wall.elapsed()) / 1000.0;
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / elapsed;
        state.PauseTiming();
        const auto result = service.stopRecording();
        if (result.url)
            QFile::remove(*result.url);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BothSourcesLiveCpuShare)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The part of the live share that is the AAC encoding alone: two mono
// writers fed the same number of 4,096-frame blocks offline, CPU seconds per
// second of audio.
void BM_EncodingShareOfTwoSources(benchmark::State& state)
{
    const double seconds = double(state.range(0));
    std::vector<float> block(PulseRecordStream::fragmentFrames);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 44100));
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        for (int source = 0; source < 2; ++source) {
            M4AWriter writer;
            const QString path = temporary("encode_");
            writer.open(path, 1, 64000);
            for (double written = 0; written < seconds; written += double(block.size()) / 44100)
                writer.append(block);
            writer.finish();
            QFile::remove(path);
        }
        state.counters["cpu_percent_of_a_core"] = 100.0 * (processCpuSeconds() - cpuBefore) / seconds;
    }
}
BENCHMARK(BM_EncodingShareOfTwoSources)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopMicAndSystem(benchmark::State& state)
{
    const double seconds = double(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        AudioCaptureService service;
        {
            Players players;
            service.startRecording(RecordingMode::micAndSystem, temporary("recording_"), temporary("recording_"));
            waitSeconds(seconds);
        }
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const auto result = service.stopRecording();
        const double stop = double(timer.elapsed()) / 1000.0;
        state.counters["stop_seconds"] = stop;
        state.counters["stop_seconds_scaled_to_600s"] = stop * 600.0 / seconds;
        state.counters["stereo"] = result.mode == RecordingMode::micAndSystem ? 1 : 0;
        if (result.url)
            QFile::remove(*result.url);
    }
}
BENCHMARK(BM_StopMicAndSystem)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        static PulseAudioDaemon pulse;
        QString error;
        if (!pulse.start(&error))
            qFatal("PulseAudio: %s", qPrintable(error));
        g_pulse = &pulse;
        g_tone = QDir::tempPath() + QStringLiteral("/bench-tone.wav");
        AudioFixtures::tones(g_tone, {{440, 0.7}, {0, 0.3}, {660, 0.7}, {0, 0.3}, {330, 598.0}});
    });
}
