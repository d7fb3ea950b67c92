// The notes plug-in's list call over a store of 1,000 notes of about 1 KB:
// the read of every live note and its conversion into the records handed to
// the page, as one call of the notes namespace answers it. Reported as calls
// per second.

#include "BenchSupport.h"
#include "Bridge/NotesNamespace.h"
#include "Bridge/PluginBridge.h"
#include "Database/RecordMapping.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {

constexpr int kNotes = 1000;
constexpr int kNoteSize = 1024;

void storeNotes()
{
    DatabaseManager::shared().dbPool().write([](Database& db) {
        for (int index = 0; index < kNotes; ++index) {
            EventRecord note = NotesNamespace::newNoteEvent(QStringLiteral("Note %1").arg(index),
                                                            everydayText(index, kNoteSize), QStringLiteral("mac-BENCH001"));
            note.updatedAt = note.updatedAt.addSecs(-index * 60);
            Records::insert(db, note);
        }
    });
}

void BM_NotesList(benchmark::State& state)
{
    const std::shared_ptr<PluginBridge> proxy = PluginBridge::deviceProxy();
    NotesNamespace notes(*proxy);
    qsizetype listed = 0;
    for (auto _ : state) {
        notes.handle(QStringLiteral("list"), {}, [&](std::optional<QString> error, std::optional<QJsonValue> result) {
            if (error)
                state.SkipWithError(error->toStdString().c_str());
            listed = result ? result->toArray().size() : 0;
        });
    }
    if (listed != kNotes)
        state.SkipWithError("the list did not hold every note");
    state.SetItemsProcessed(state.iterations());
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NotesList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv, storeNotes);
}
