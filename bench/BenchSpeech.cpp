// The on-device recogniser: 60 s of speech read from an AAC M4A file and
// recognised by a loaded recogniser (goal: at most 0.3 x real time warm),
// the model's load (goal: at most 1 s), and the memory a loaded recogniser
// holds. "x_real_time" is seconds of work per second of audio;
// "load_RSS_MiB" the resident memory the first load of the process adds
// (run the load case first, or alone, for that figure).

#include "AudioFixtures.h"
#include "BenchSupport.h"
#include "SpeechFixtures.h"

#include "Platform/AudioFileReader.h"
#include "Platform/PocketSphinxRecognizer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>

namespace {

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// About 60 s of flite speech with short pauses, as M4A; made once.
const QString& minuteOfSpeech()
{
    static QTemporaryDir dir;
    static QString path;
    if (path.isEmpty()) {
        const QStringList lines{
            SpeechFixtures::firstSentence, SpeechFixtures::secondSentence,
            QStringLiteral("The meeting about the new project starts at nine in the morning."),
            QStringLiteral("Remember to send the invoice to the customer before Friday."),
            QStringLiteral("We should review the design and the test report together next week."),
            QStringLiteral("The delivery of the order was delayed by the storm.")};
        QStringList spoken;
        for (int i = 0; i < 3; ++i)
            spoken += lines;
        const QString wav = dir.filePath(QStringLiteral("long.wav"));
        const QString minute = dir.filePath(QStringLiteral("minute.wav"));
        path = dir.filePath(QStringLiteral("minute.m4a"));
        if (!SpeechFixtures::sentences(wav, spoken, 0.6) ||
            !AudioFixtures::run(QStringLiteral("sox"), {wav, minute, QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("60")}) ||
            !AudioFixtures::toM4A(minute, path))
            qFatal("could not make the speech fixture");
    }
    return path;
}

void BM_LoadModel(benchmark::State& state)
{
    // The first load in the process shows what a recogniser holds; later
    // ones reuse memory the allocator kept.
    static double firstAdded = -1;
    for (auto _ : state) {
        const double before = residentMiB();
        auto recognizer = std::make_unique<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged());
        if (firstAdded < 0)
            firstAdded = residentMiB() - before;
        benchmark::DoNotOptimize(recognizer);
    }
    state.counters["load_RSS_MiB"] = firstAdded;
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RecogniseMinuteOfSpeech(benchmark::State& state)
{
    const QString path = minuteOfSpeech();
    const double seconds = AudioFileReader::duration(path).value_or(0);
    PocketSphinxRecognizer recognizer(PocketSphinxRecognizer::ModelFiles::packaged());
    recognizer.transcribe(path, {}); // warm
    double worked = 0;
    size_t segments = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto results = recognizer.transcribe(path, {});
        worked += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        segments = results.front().segments.size();
        benchmark::DoNotOptimize(results);
    }
    state.counters["audio_s"] = seconds;
    state.counters["segments"] = double(segments);
    state.counters["x_real_time"] = worked / double(state.iterations()) / seconds;
}
BENCHMARK(BM_RecogniseMinuteOfSpeech)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
