// The events namespace's two hot paths:
// - one posted event delivered to 20 subscribed bridges with 5 matching
//   patterns each (100 emits): the registry snapshot, the gates, the
//   matching and the queued scripts, up to the main queue having run them.
//   The bridges have no page here (the page's own evaluation is the web
//   engine's work, asynchronous to the application), so each queued script
//   is dropped when it runs.
// - "query" answering 1,000 of 100,000 stored rows: one channel, a
//   namespace pattern, and no channel (every row decided by the row filter).

#include "BenchSupport.h"
#include "Bridge/EventsNamespace.h"
#include "Bridge/PluginBridge.h"
#include "Database/DatabaseDate.h"
#include "Database/RecordMapping.h"
#include "Plugins/ScopeSubject.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {

constexpr int kPages = 20;
constexpr int kRows = 100000;
constexpr int kChannels = 10;
constexpr int kAnswered = 1000;

std::vector<std::shared_ptr<PluginBridge>> g_pages;
int g_subscribed = 0;

void subscribePages()
{
    const QStringList patterns{"notes.*", "notes.items", "notes.it*", "notes.*s", "notes.i*s"};
    for (int page = 0; page < kPages; ++page) {
        const QString id = QStringLiteral("page%1").arg(page, 2, 10, QLatin1Char('0'));
        for (const QString target : {"events", "notes"})
            ScopeStore::shared().grant(ScopeSubject::plugin(id), target, ScopeMode::read, QStringLiteral("bench"));
        auto bridge = PluginBridge::create(id, std::nullopt, false);
        for (int index = 0; index < patterns.size(); ++index)
            bridge->handleRPC(QStringLiteral("events"), QStringLiteral("subscribe"),
                              {{"pattern", patterns[index]}, {"subId", QStringLiteral("sub_%1").arg(index)}},
                              [](std::optional<QString> error, std::optional<QJsonValue>) {
                                  if (error)
                                      qFatal("subscription refused: %s", qPrintable(*error));
                                  ++g_subscribed;
                              });
        g_pages.push_back(bridge);
    }
    TestEnvironment::drainMainQueue();
    if (g_subscribed != kPages * 5)
        qFatal("%d of %d subscriptions answered", g_subscribed, kPages * 5);
}

void storeRows()
{
    const QDateTime start = DatabaseDate::fromText(QStringLiteral("2025-01-01 00:00:00.000"));
    DatabaseManager::shared().dbPool().write([&](Database& db) {
        for (int index = 0; index < kRows; ++index) {
            EventRecord event;
            event.id = UUIDString::newString();
            // Half the rows belong to the plug-in, in ten channels; the rest
            // to a namespace it may not read.
            event.channel = index % 2 ? QStringLiteral("other.c%1").arg(index % kChannels)
                                      : QStringLiteral("bench.c%1").arg(index % kChannels);
            event.type = QStringLiteral("message");
            event.sourceDevice = QStringLiteral("mac-BENCH001");
            event.sourcePlugin = QStringLiteral("bench");
            event.content = everydayText(index, 200);
            event.metadata = QStringLiteral("{\"n\":%1}").arg(index);
            event.createdAt = start.addSecs(index);
            event.updatedAt = event.createdAt;
            event.createdMs = event.createdAt.toMSecsSinceEpoch();
            Records::insert(db, event);
        }
    });
}

void BM_DeliverToSubscribedPages(benchmark::State& state)
{
    const QJsonObject event{{"id", UUIDString::newString()}, {"channel", "notes.items"}, {"type", "message"},
                            {"content", everydayText(1, 1000)}, {"metadata", "{}"},
                            {"createdAt", "2025-03-01T09:00:00Z"}, {"updatedAt", "2025-03-01T09:00:00Z"}};
    for (auto _ : state) {
        PluginBridge::deliverEvent(QStringLiteral("notes.items"), event);
        TestEnvironment::drainMainQueue();
    }
    state.counters["emits"] = double(kPages * 5);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverToSubscribedPages)->Unit(benchmark::kMillisecond);

void BM_Query(benchmark::State& state, const QJsonObject& args)
{
    auto bridge = PluginBridge::create(QStringLiteral("bench"), std::nullopt, false);
    QHash<QString, QString> subscriptions;
    EventsNamespace events(*bridge, subscriptions);
    qsizetype answered = 0;
    for (auto _ : state) {
        events.handle(QStringLiteral("query"), args, [&](std::optional<QString> error, std::optional<QJsonValue> result) {
            if (error)
                state.SkipWithError(error->toStdString().c_str());
            answered = result ? result->toArray().size() : 0;
        });
    }
    state.counters["rows"] = double(answered);
}
BENCHMARK_CAPTURE(BM_Query, one_channel, QJsonObject{{"channel", "bench.c4"}, {"limit", kAnswered}, {"order", "desc"}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, namespace_pattern, QJsonObject{{"channel", "bench.*"}, {"limit", kAnswered}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, row_filter, QJsonObject{{"limit", kAnswered * 2}, {"offset", 500}})
    ->Unit(benchmark::kMillisecond);

// The statement alone, without the conversion into the page's form.
void BM_QueryStatement(benchmark::State& state, const QString& channel)
{
    EventsNamespace::Query query;
    query.channel = channel;
    query.limit = kAnswered;
    size_t rows = 0;
    for (auto _ : state)
        rows = DatabaseManager::shared().dbPool().read([&](Database& db) { return EventsNamespace::queryEvents(db, query); }).size();
    state.counters["rows"] = double(rows);
}
BENCHMARK_CAPTURE(BM_QueryStatement, one_channel, QStringLiteral("bench.c4"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryStatement, namespace_pattern, QStringLiteral("bench.*"))->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QCoreApplication>(argc, argv, [] {
        storeRows();
        subscribePages();
    });
}
