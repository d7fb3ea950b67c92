// The voice library store at its working size: 1,000 recordings with 2 KB
// transcripts, each with its audio file. Measures, on the GUI thread, the
// load of the list from the events, the save of every recording that a
// favourite toggle makes (one "meta" operation among 1,000 unchanged
// recordings) and the same save with nothing changed.
// Goal: the favourite toggle under 16 ms.

#include "BenchSupport.h"
#include "Platform/UserDefaults.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoiceLibraryStore.h"

#include <QCoreApplication>
#include <QDir>

namespace {

constexpr int kRecordings = 1000;
constexpr int kTranscriptSize = 2048;

struct Library {
    std::unique_ptr<DatabasePool> pool;
    std::unique_ptr<VoiceLibraryStore> store;
};

Library& library()
{
    static Library* instance = [] {
        auto* created = new Library;
        const QString path = QDir(TestEnvironment::root()).filePath(QStringLiteral("bench-voice-store.sqlite"));
        removeDatabase(path);
        created->pool = std::make_unique<DatabasePool>(path, launchConfiguration());
        DatabaseManager::migrator().migrate(*created->pool);
        created->store = std::make_unique<VoiceLibraryStore>(*created->pool);
        const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        for (int index = 0; index < kRecordings; ++index) {
            auto recording = std::make_shared<VoiceRecording>(QUuid::createUuid(), everydayText(index, kTranscriptSize),
                                                              QByteArray(4096, char(index)), start.addSecs(index * 600),
                                                              30.0 + index % 90);
            created->store->voiceRecordings.push_back(recording);
        }
        // The first save writes the audio files and inserts the events.
        created->store->saveVoiceRecordings();
        created->store->loadVoiceRecordings();
        return created;
    }();
    return *instance;
}

void BM_LoadVoiceRecordings(benchmark::State& state)
{
    VoiceLibraryStore& store = *library().store;
    for (auto _ : state) {
        store.loadVoiceRecordings();
        benchmark::DoNotOptimize(store.voiceRecordings.size());
    }
    if (store.voiceRecordings.size() != size_t(kRecordings))
        state.SkipWithError("not every recording loaded");
}
BENCHMARK(BM_LoadVoiceRecordings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The row's heart: flip the flag, save all under the guard, schedule a push.
void BM_FavoriteToggle(benchmark::State& state)
{
    VoiceLibraryStore& store = *library().store;
    int index = 0;
    for (auto _ : state) {
        store.toggleFavorite(store.voiceRecordings[size_t(index++ % kRecordings)]);
        state.PauseTiming();
        QCoreApplication::processEvents(); // the guard's reset
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FavoriteToggle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_SaveUnchanged(benchmark::State& state)
{
    VoiceLibraryStore& store = *library().store;
    for (auto _ : state)
        store.saveVoiceRecordings();
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv, [] {
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-BENCH001"));
        // Pushes wait; nothing is signed in to receive them.
        SyncService::shared().pushDebounceIntervalMs = 3'600'000;
        library();
    });
}
