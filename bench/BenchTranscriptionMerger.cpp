// A two-hour call: merging the two tracks' segments (one every 4 s on each
// side), and what showing its stored transcript in the preview costs the
// GUI thread: parsing the lines and styling them. Kept to watch: a long
// call's preview should stay well under a tenth of a second.

#include "BenchSupport.h"
#include "VoiceCapture/TranscriptionMerger.h"

#include <QApplication>

namespace {
constexpr int kSegmentsPerTrack = 1800; // 2 h at one every 4 s

QList<TranscriptionMerger::TimedText> trackOf(float offset)
{
    QList<TranscriptionMerger::TimedText> track;
    for (int i = 0; i < kSegmentsPerTrack; ++i) {
        const float start = offset + 4.f * float(i);
        track.append({QStringLiteral("<|en|> words spoken in turn number %1 of the call <|%2|>").arg(i).arg(start),
                      start, start + 1.5f});
    }
    return track;
}

void BM_MergeTwoHourCall(benchmark::State& state)
{
    const auto mic = trackOf(0);
    const auto system = trackOf(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptionMerger::mergeTimed(mic, system, QStringLiteral("A"), QStringLiteral("B")));
}
BENCHMARK(BM_MergeTwoHourCall)->Unit(benchmark::kMillisecond);

void BM_PreviewTwoHourCall(benchmark::State& state)
{
    const QString stored = TranscriptionMerger::formatLines(
        TranscriptionMerger::mergeTimed(trackOf(0), trackOf(2), QStringLiteral("A"), QStringLiteral("B")));
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptionMerger::attributedText(TranscriptionMerger::parseLines(stored), 14));
}
BENCHMARK(BM_PreviewTwoHourCall)->Unit(benchmark::kMillisecond);

void BM_ParseTwoHourCall(benchmark::State& state)
{
    const QString stored = TranscriptionMerger::formatLines(
        TranscriptionMerger::mergeTimed(trackOf(0), trackOf(2), QStringLiteral("A"), QStringLiteral("B")));
    for (auto _ : state)
        benchmark::DoNotOptimize(TranscriptionMerger::parseLines(stored));
}
BENCHMARK(BM_ParseTwoHourCall)->Unit(benchmark::kMillisecond);
} // namespace

ZX_BENCH_MAIN(QApplication)
