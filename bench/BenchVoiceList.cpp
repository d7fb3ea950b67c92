// The Voice tab's list at its working size: 1,000 recordings with
// transcripts of 2 KB. Measures the main thread's time for opening the list
// (the filter pass, the model reset and the first paint), for one frame of
// scrolling (three rows moved and the list painted), for a search keystroke
// (the filter pass and the model reset; its paint is a frame like the
// others), the first keystroke on a list just opened, and the preview of a selected recording, of 2 KB and
// of 1 MB (a two-track conversation, styled).
// Goals: a frame under 16 ms, a keystroke under 2 ms.

#include "BenchSupport.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceLibrary/VoiceCellView.h"
#include "VoiceLibrary/VoiceListFilter.h"
#include "VoiceLibrary/VoiceListModel.h"
#include "VoiceLibrary/VoicePreview.h"
#include "VoiceLibrary/VoiceTableView.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTextEdit>

namespace {

constexpr int kRecordings = 1000;
constexpr int kTranscriptSize = 2048;
constexpr int kRowsPerFrame = 3;

VoiceRecordingList library()
{
    static const VoiceRecordingList recordings = [] {
        VoiceRecordingList made;
        QRandomGenerator random(20261214);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int index = 0; index < kRecordings; ++index) {
            auto recording = std::make_shared<VoiceRecording>(
                QUuid::createUuid(), everydayText(index, kTranscriptSize), std::nullopt,
                now.addSecs(-qint64(index) * 3700), 5 + random.bounded(600.0), RecordingMode::mic);
            recording->isFavorite = index % 20 == 0;
            made.push_back(recording);
        }
        return made;
    }();
    return recordings;
}

// The list as the Voice tab shows it.
struct List {
    VoiceRecordingList recordings;
    VoiceListFilter filter{recordings};
    VoiceListModel model;
    VoiceTableView view;

    List()
    {
        filter.voiceRecordings = library();
        filter.reloadData = [this] { model.setRecordings(filter.filteredRecordings); };
        view.setItemDelegate(new VoiceCellView(&view));
        view.setModel(&model);
        view.resize(420, 640);
        view.show();
        QCoreApplication::processEvents();
    }

    void open()
    {
        filter.searchText.clear();
        filter.applyFilter();
        QCoreApplication::processEvents();
        view.verticalScrollBar()->setValue(0);
        view.viewport()->repaint();
    }

    // One frame of scrolling, back to the top at the end.
    void frame()
    {
        QScrollBar* bar = view.verticalScrollBar();
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + kRowsPerFrame * VoiceCellView::rowHeight);
        QCoreApplication::processEvents();
        view.viewport()->repaint();
    }
};

void BM_OpenVoiceList(benchmark::State& state)
{
    List list;
    for (auto _ : state)
        list.open();
    state.counters["rows"] = double(list.model.rowCount());
}
BENCHMARK(BM_OpenVoiceList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_ScrollVoiceList(benchmark::State& state)
{
    List list;
    list.open();
    for (auto _ : state)
        list.frame();
    state.counters["rows"] = double(list.model.rowCount());
}
BENCHMARK(BM_ScrollVoiceList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

// Typing "42 the" and deleting it again, one keystroke per iteration (the
// first keystroke keeps about 300 rows, the last none). Argument 1: with the
// list's reload; 0: the filter pass alone.
void BM_SearchKeystroke(benchmark::State& state)
{
    List list;
    list.open();
    if (state.range(0) == 0)
        list.filter.reloadData = nullptr;
    const QString word = QStringLiteral("42 the");
    int step = 0;
    qint64 shown = 0;
    for (auto _ : state) {
        const int length = step < word.size() ? step + 1 : 2 * int(word.size()) - step - 1;
        step = (step + 1) % (2 * int(word.size()));
        list.filter.searchText = word.left(length);
        list.filter.applyFilter();
        shown += qint64(list.filter.filteredRecordings.size());
    }
    state.counters["shownPerKeystroke"] = double(shown) / double(state.iterations());
}
BENCHMARK(BM_SearchKeystroke)->ArgName("withReload")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

// The first keystroke on a list opened just before.
void BM_FirstSearchKeystroke(benchmark::State& state)
{
    List list;
    list.open();
    for (auto _ : state) {
        state.PauseTiming();
        VoiceRecordingList recordings = library();
        VoiceListFilter fresh(recordings);
        fresh.reloadData = [&] { list.model.setRecordings(fresh.filteredRecordings); };
        fresh.applyFilter();
        fresh.searchText = QStringLiteral("m");
        state.ResumeTiming();
        fresh.applyFilter();
    }
}
BENCHMARK(BM_FirstSearchKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

QString conversationOf(int size)
{
    QString text;
    for (int line = 0; text.size() < size; ++line)
        text += QStringLiteral("[%1] %2: %3\n")
                    .arg(TranscriptionMerger::formatTimestamp(float(line * 3)))
                    .arg(line % 2 ? QStringLiteral("Я") : QStringLiteral("Собеседник"))
                    .arg(everydayText(line, 120));
    text.chop(1);
    return text;
}

// Selecting a recording: its transcript into the preview, styled when it is
// a two-track conversation, and painted. Sizes: 2 KB and 1 MB as a
// conversation; 1 MB as one plain line (no line breaks to lay out by).
void BM_Preview(benchmark::State& state)
{
    const bool conversation = state.range(1) != 0;
    const int size = int(state.range(0));
    const QString text = conversation ? conversationOf(size) : everydayText(7, size);
    VoiceRecording recording(text, std::nullopt, 60, conversation ? RecordingMode::micAndSystem : RecordingMode::mic);
    QTextEdit preview;
    preview.resize(500, 600);
    preview.show();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        VoicePreview::attributedPreview(*preview.document(), text, recording);
        preview.viewport()->repaint();
    }
    state.counters["chars"] = double(text.size());
}
BENCHMARK(BM_Preview)
    ->ArgNames({"size", "conversation"})
    ->Args({2048, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv, [] { library(); });
}
