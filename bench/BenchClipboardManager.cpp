// The clipboard history at its working size: 10,000 stored clipboard events
// and a history of 1,000 items in memory. Measures the main thread's share
// of adding a new text (the duplicate scan over the whole history, the
// insert, queuing the save, the push request and the bus message), adding a
// text that is already the oldest history entry, the load of the lists at
// launch and after each sync pull, and searching the stored history.
// Goals: an add under 1 ms of main-thread time, a load under 50 ms.

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Sync/SyncService.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>

namespace {

constexpr int kStoredEvents = 10'000;
constexpr int kHistorySize = 1000;

class BenchPasteboard : public Pasteboard {
public:
    qint64 changeCount() const override { return 0; }
    std::optional<QString> string() const override { return std::nullopt; }
    QImage image() const override { return {}; }
    std::optional<QString> urlString() const override { return std::nullopt; }
    std::optional<QByteArray> rtfData() const override { return std::nullopt; }
    void clearContents() override {}
    bool writeString(const QString&) override { return true; }
    bool writeImage(const QImage&) override { return true; }
};

const QStringList& vocabulary()
{
    static const QStringList words = QStringLiteral(
        "the this that then there these those they their think through thanks "
        "meeting project deadline invoice address password server deploy branch "
        "commit review design report update version release build test error "
        "customer order payment shipping delivery schedule tomorrow morning evening "
        "link document folder image screenshot note reminder call email message "
        "caf\u00e9 na\u00efve r\u00e9sum\u00e9 stra\u00dfe \u00fcber \u65e5\u672c \u043f\u0440\u0438\u0432\u0435\u0442")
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
    BenchPasteboard pasteboard;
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
                EventRecord event;
                event.id = UUIDString::newString();
                event.channel = EventRecord::clipboardChannel;
                event.type = QStringLiteral("text");
                event.sourceDevice = QStringLiteral("mac-BENCH001");
                event.sourcePlugin = QStringLiteral("clipboard");
                event.content = QStringLiteral("%1 #%2").arg(sentence(random, 4 + int(random.bounded(40)))).arg(index);
                event.metadata = QString::fromUtf8(
                    QJsonDocument(QJsonObject{{QStringLiteral("isFavorite"), index % 50 == 0}})
                        .toJson(QJsonDocument::Compact));
                event.createdAt = start.addSecs(index * 60);
                event.updatedAt = event.createdAt;
                event.createdMs = event.createdAt.toMSecsSinceEpoch();
                event.sizeBytes = event.content->toUtf8().size();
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
    auto manager = std::make_unique<ClipboardManager>(*store().pool, store().pasteboard);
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
    TestEnvironment::setUp();
    QApplication app(argc, argv);
    UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(kHistorySize));
    // The push debounce must not fire inside a measured call.
    SyncService::shared().pushDebounceIntervalMs = 60'000;
    store();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
