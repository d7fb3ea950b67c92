// The audio helpers of transcription on long recordings: extracting one
// channel of a 600 s stereo call, the voice-activity test of that channel,
// and cutting a 1000 s recording into 600 s chunks. Each reports how many
// times faster than real time it runs and the process's peak resident
// memory, which stays far below the 212 MB that 600 s of stereo float
// samples would take held whole.

#include "BenchSupport.h"
#include "Platform/AppPaths.h"
#include "Platform/M4AWriter.h"
#include "VoiceLibrary/TranscriptionAudioHelpers.h"

#include <QApplication>
#include <QFile>
#include <cmath>
#include <sys/resource.h>

namespace {

QString benchFile(const QString& name) { return AppPaths::temporaryDirectory() + name; }

// Tones on each channel, talk-like: half a second on, half off.
void writeCall(const QString& path, double seconds, int channels)
{
    M4AWriter writer;
    if (!writer.open(path, channels, 64000 * channels))
        qFatal("cannot write %s", qPrintable(path));
    std::vector<float> block(size_t(4096 * channels));
    const int64_t frames = int64_t(seconds * M4AWriter::sampleRate);
    for (int64_t at = 0; at < frames; at += 4096) {
        for (size_t i = 0; i < 4096; ++i) {
            const double t = double(at + int64_t(i)) / M4AWriter::sampleRate;
            const bool on = std::fmod(t, 1.0) < 0.5;
            for (int c = 0; c < channels; ++c)
                block[i * size_t(channels) + size_t(c)] = on ? 0.2f * float(std::sin(2 * M_PI * (300 + 200 * c) * t)) : 0.f;
        }
        writer.append(block.data(), std::min<int64_t>(4096, frames - at));
    }
    if (!writer.finish())
        qFatal("cannot finish %s", qPrintable(path));
}

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, double seconds)
{
    state.counters["x_realtime"] = benchmark::Counter(seconds * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MB"] = peakMegabytes();
}

void BM_ExtractChannel600s(benchmark::State& state)
{
    for (auto _ : state) {
        const std::optional<QString> file = TranscriptionAudioHelpers::extractChannel(benchFile("call600.m4a"), 1);
        if (!file)
            state.SkipWithError("extraction failed");
        state.PauseTiming();
        if (file)
            QFile::remove(*file);
        state.ResumeTiming();
    }
    report(state, 600);
}

void BM_VoiceActivity600s(benchmark::State& state)
{
    const std::optional<QString> file = TranscriptionAudioHelpers::extractChannel(benchFile("call600.m4a"), 0);
    if (!file) {
        state.SkipWithError("extraction failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptionAudioHelpers::audioHasVoiceActivity(*file, 0.5f, 0.005f));
    QFile::remove(*file);
    report(state, 600);
}

void BM_SplitIntoChunks1000s(benchmark::State& state)
{
    for (auto _ : state) {
        const auto chunks = TranscriptionAudioHelpers::splitAudioIntoChunks(benchFile("mono1000.m4a"), 600);
        if (!chunks || chunks->size() != 2)
            state.SkipWithError("split failed");
        state.PauseTiming();
        if (chunks)
            TranscriptionAudioHelpers::removeChunkFiles(*chunks);
        state.ResumeTiming();
    }
    report(state, 1000);
}

} // namespace

BENCHMARK(BM_ExtractChannel600s)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VoiceActivity600s)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SplitIntoChunks1000s)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        writeCall(benchFile("call600.m4a"), 600, 2);
        writeCall(benchFile("mono1000.m4a"), 1000, 1);
    });
}
