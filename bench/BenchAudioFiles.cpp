// Finishing a long recording's files: the stereo merge of a 600 s
// microphone file with a 600 s system file (both mono AAC, as captured),
// the join of two 300 s system segments, and the bare decoding of 600 s of
// AAC under both, all on one core.

#include "BenchSupport.h"
#include "Platform/AppPaths.h"
#include "Platform/AudioFileReader.h"
#include "Platform/M4AWriter.h"
#include "VoiceCapture/AudioCaptureService.h"

#include <QApplication>
#include <QFile>
#include <cmath>

namespace {

// Times the merge, the join and the decoding over four tone files that prepare writes once, so the
// encoding of the inputs is no part of any figure. The benchmarks only read those inputs; merge
// and join write to numbered files, which are removed while the timing is paused. This length sets
// both the files' durations and the merge's rate, but the 600 and 300 in file and benchmark names
// are plain text and do not follow it.
constexpr double kRecordingSeconds = 600;

QString benchFile(const QString& name) { return AppPaths::temporaryDirectory() + name; }

// A mono AAC file of a slowly changing tone, written as the capture writes.
void writeToneFile(const QString& path, double seconds, double frequency)
{
    M4AWriter writer;
    if (!writer.open(path, 1, 64000))
        qFatal("cannot write %s", qPrintable(path));
    std::vector<float> block(4096);
    const int64_t frames = int64_t(seconds * M4AWriter::sampleRate);
    // The phase comes from the absolute frame number, at + i, so the tone runs on without a jump
    // from one block to the next.
    for (int64_t at = 0; at < frames; at += int64_t(block.size())) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * float(std::sin(2 * M_PI * frequency * double(at + int64_t(i)) / M4AWriter::sampleRate));
        // The last block is cut to what is left. At 44,100 frames a second, 600 s are 26,460,000
        // frames: 6,459 full blocks and one of 3,936.
        writer.append(block.data(), std::min<int64_t>(int64_t(block.size()), frames - at));
    }
    // A failure ends the whole program, as the benchmarks would otherwise work on an incomplete
    // input.
    if (!writer.finish())
        qFatal("cannot finish %s", qPrintable(path));
}

void prepare()
{
    writeToneFile(benchFile("mic600.m4a"), kRecordingSeconds, 300);
    writeToneFile(benchFile("system600.m4a"), kRecordingSeconds, 500);
    writeToneFile(benchFile("segment300a.m4a"), kRecordingSeconds / 2, 500);
    writeToneFile(benchFile("segment300b.m4a"), kRecordingSeconds / 2, 700);
}

void BM_StereoMerge600s(benchmark::State& state)
{
    AudioCaptureService service;
    int run = 0;
    for (auto _ : state) {
        // Counting up first gives stereo-1, stereo-2 and so on, so no iteration writes over the
        // output of another.
        const QString out = benchFile(QStringLiteral("stereo-%1.m4a").arg(++run));
        if (!service.mergeToStereo(benchFile("mic600.m4a"), benchFile("system600.m4a"), out))
            state.SkipWithError("merge failed");
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
    }
    // kInvert turns the rate around, giving seconds of work per second of audio, so lower is
    // faster: two merges in 12 s give 12 / 1,200 = 0.01.
    state.counters["x_realtime"] = benchmark::Counter(kRecordingSeconds * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StereoMerge600s)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_Stitch2x300s(benchmark::State& state)
{
    AudioCaptureService service;
    int run = 0;
    for (auto _ : state) {
        const QString out = benchFile(QStringLiteral("joined-%1.m4a").arg(++run));
        // The second segment carries 300.5, half a second more than the 300 s of audio in the
        // first.
        if (!service.stitch({{benchFile("segment300a.m4a"), 0}, {benchFile("segment300b.m4a"), 300.5}}, out))
            state.SkipWithError("join failed");
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Stitch2x300s)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_Decode600s(benchmark::State& state)
{
    const bool speechFormat = state.range(0) != 0;
    for (auto _ : state) {
        AudioFileReader reader;
        reader.open(benchFile("mic600.m4a"), speechFormat ? AudioFileReader::Format{16000, 1, AudioFileReader::SampleType::int16}
                                                        : AudioFileReader::Format{44100, 1, AudioFileReader::SampleType::float32});
        // Only one of the two is filled per run. The vector's element type picks the readBlock
        // overload and has to match the sample type given to open.
        std::vector<float> floats;
        std::vector<int16_t> shorts;
        // The reading is all in the condition; the loop ends at the first status other than ok.
        while ((speechFormat ? reader.readBlock(shorts) : reader.readBlock(floats)) == AudioFileReader::Status::ok) {
        }
        // Uses the reader's result, so that the compiler cannot treat the decoding as work without
        // effect.
        benchmark::DoNotOptimize(reader.framesRead());
    }
}
// 0: 44.1 kHz float (merge, join); 1: 16 kHz int16 (speech recognition).
BENCHMARK(BM_Decode600s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, prepare);
}
