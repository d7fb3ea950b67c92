// The clipboard history at its working size: 10,000 stored clipboard events
// and a history of 1,000 items in memory. Measures the main thread's share
// of adding a new text (the duplicate scan over the whole history, the
// insert, queuing the save, the push request and the bus message), adding a
// text that is already the oldest history entry, the load of the lists at
// launch and after each sync pull, and searching the stored history.
// Goals: an add under 1 ms of main-thread time, a load under 50 ms.

#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/RecordMapping.h"
#include "FakePasteboard.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>

namespace {

constexpr int kStoredEvents = 10'000;
constexpr int kHistorySize = 1000;

const QStringList& vocabulary()
{
    static const QStringList words =
        everydayWords()
        + QStringLiteral("caf\u00e9 na\u00efve r\u00e9sum\u00e9 stra\u00dfe \u00fcber \u65e5\u672c "
                         "\u043f\u0440\u0438\u0432\u0435\u0442")
              .split(u' ');
    return words;
}

QString sentence(QRandomGenerator& random, int words)
{
    QStringList picked;
    for (int index = 0; index < words; ++index)
        picked << vocabulary().at(int(random.bounded(quint32(vocabulary().size()))));
    return picked.join(u' ');
}

struct Store {
    QString path;
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
};

Store& store()
{
    static Store* instance = [] {
        auto* created = new Store;
        created->path = QDir(TestEnvironment::root()).filePath(QStringLiteral("bench-clipboard.sqlite"));
        created->pool = std::make_unique<DatabasePool>(created->path);
        DatabaseManager::migrator().migrate(*created->pool);
        QRandomGenerator random(20240611);
        const QDateTime start = QDateTime(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC);
        created->pool->write([&](Database& db) {
            for (int index = 0; index < kStoredEvents; ++index) {
                const QString text =
                    QStringLiteral("%1 #%2").arg(sentence(random, 4 + int(random.bounded(40)))).arg(index);
                const EventRecord event = clipboardTextEvent(text, start.addSecs(index * 60),
                                                             QJsonObject{{QStringLiteral("isFavorite"), index % 50 == 0}});
                Records::insert(db, event);
            }
        });
        return created;
    }();
    return *instance;
}

// A manager over the stored events, with the settle that keeps background
// work out of the measured calls.
std::unique_ptr<ClipboardManager> makeManager()
{
    auto manager = std::make_unique<ClipboardManager>(*store().pool, store().pasteboard, ClipboardServices::shared());
    TestEnvironment::drainMainQueue();
    return manager;
}

void settle(ClipboardManager& manager)
{
    manager.drainWrites();
    TestEnvironment::drainMainQueue(0);
}

void BM_AddNewText(benchmark::State& state)
{
    auto manager = makeManager();
    if (manager->historySnapshot().size() != size_t(kHistorySize)) {
        state.SkipWithError("history not full");
        return;
    }
    int counter = 0;
    for (auto _ : state) {
        manager->addItem(QStringLiteral("a brand new clipboard text number %1").arg(++counter),
                         ClipboardItemType::text);
        state.PauseTiming();
        settle(*manager);
        state.ResumeTiming();
    }
    state.counters["history"] = double(manager->historySnapshot().size());
}
BENCHMARK(BM_AddNewText)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_AddDuplicateOfOldestEntry(benchmark::State& state)
{
    auto manager = makeManager();
    for (auto _ : state) {
        state.PauseTiming();
        // The oldest entry: the scan walks the whole history to find it.
        const QString text = manager->historySnapshot().back()->content().toString();
        state.ResumeTiming();
        manager->addItem(text, ClipboardItemType::text);
        state.PauseTiming();
        settle(*manager);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddDuplicateOfOldestEntry)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_LoadFromDatabase(benchmark::State& state)
{
    auto manager = makeManager();
    for (auto _ : state) {
        manager->loadFromDatabase();
        state.PauseTiming();
        TestEnvironment::drainMainQueue(0);
        state.ResumeTiming();
    }
    state.counters["history"] = double(manager->historySnapshot().size());
    state.counters["favorites"] = double(manager->favoritesSnapshot().size());
}
BENCHMARK(BM_LoadFromDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_SearchHistory(benchmark::State& state, QString query)
{
    auto manager = makeManager();
    size_t found = 0;
    for (auto _ : state) {
        const auto results = manager->searchHistory(query);
        found = results.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["results"] = double(found);
}
BENCHMARK_CAPTURE(BM_SearchHistory, common_prefix, QStringLiteral("th"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchHistory, two_words, QStringLiteral("project dead"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchHistory, rare_number, QStringLiteral("9876"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A query the full-text engine rejects: the pattern search answers.
BENCHMARK_CAPTURE(BM_SearchHistory, pattern_fallback, QStringLiteral("\"project"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(kHistorySize));
        // The push debounce must not fire inside a measured call.
        SyncService::shared().pushDebounceIntervalMs = 60'000;
        store();
    });
}
