// The event store at the size of a long-used history: 100,000 clipboard
// events, most of them short texts and about a third 2 KB texts. Measures
// inserting them, the clipboard search for a common prefix and for a rare
// word, the first page of the Recent list, the lookup by id, and, as the
// floor under the searches, the bare FTS5 MATCH over the same index.

#include "BenchSupport.h"
#include "Database/RecordMapping.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <sqlite3.h>

namespace {

constexpr int kEventCount = 100'000;
constexpr int kRecentPageSize = 100;
constexpr int kRepetitions = 5;
// A word that occurs in only a handful of rows.
const QString kRareWord = QStringLiteral("quixotically");
// The first letters of a common word: one indexed word, in about 40 % of
// the rows.
const QString kCommonPrefix = QStringLiteral("meet");
// A two-letter prefix shared by twelve common words, matching about 85 % of
// the rows: the worst case of typing the first letters.
const QString kShortPrefix = QStringLiteral("th");

const QStringList& vocabulary()
{
    static const QStringList words = everydayWords()
        + QStringLiteral("function return value string number list table query index search result "
                         "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima")
              .split(u' ');
    return words;
}

QString sentence(QRandomGenerator& random, int targetLength)
{
    const QStringList& words = vocabulary();
    QString text;
    text.reserve(targetLength + 16);
    while (text.size() < targetLength) {
        if (!text.isEmpty())
            text += u' ';
        text += words.at(int(random.bounded(quint32(words.size()))));
    }
    return text;
}

EventRecord clipboardEvent(QRandomGenerator& random, int index, const QDateTime& start)
{
    const bool longText = random.bounded(3u) == 0;
    QString text = sentence(random, longText ? 2048 : 20 + int(random.bounded(80u)));
    if (index % 20'000 == 7)
        text += u' ' + kRareWord;
    QJsonObject metadata{{QStringLiteral("isFavorite"), random.bounded(50u) == 0}};
    if (random.bounded(40u) == 0)
        metadata.insert(QStringLiteral("name"), sentence(random, 12));
    return clipboardTextEvent(text, start.addSecs(index * 30), metadata);
}

QString databasePath()
{
    const QString folder = TestEnvironment::root() + QStringLiteral("/bench-events");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/events.sqlite");
}

// The populated store shared by the read benchmarks.
struct Store {
    std::unique_ptr<DatabasePool> pool;
    QStringList ids;

    static Store& shared()
    {
        static Store* store = [] {
            auto* made = new Store;
            const QString path = databasePath();
            removeDatabase(path);
            made->pool = std::make_unique<DatabasePool>(path, launchConfiguration());
            DatabaseManager::migrator().migrate(*made->pool);
            QRandomGenerator random(20250601);
            const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
            made->pool->write([&](Database& db) {
                for (int i = 0; i < kEventCount; ++i) {
                    const EventRecord record = clipboardEvent(random, i, start);
                    Records::insert(db, record);
                    if (i % 97 == 0)
                        made->ids << record.id;
                }
            });
            made->pool->writeWithoutTransaction([](Database& db) { db.execute(QStringLiteral("ANALYZE")); });
            return made;
        }();
        return *store;
    }
};

// ---- Inserting ----------------------------------------------------------------

// All 100,000 in one write, as an import or a bootstrap would store them.
void BM_InsertHundredThousandInOneWrite(benchmark::State& state)
{
    const QString path = databasePath() + QStringLiteral(".insert");
    for (auto _ : state) {
        state.PauseTiming();
        removeDatabase(path);
        DatabasePool pool(path, launchConfiguration());
        DatabaseManager::migrator().migrate(pool);
        QRandomGenerator random(7);
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
        std::vector<EventRecord> records;
        records.reserve(kEventCount);
        for (int i = 0; i < kEventCount; ++i)
            records.push_back(clipboardEvent(random, i, start));
        state.ResumeTiming();
        pool.write([&](Database& db) {
            for (const EventRecord& record : records)
                Records::insert(db, record);
        });
    }
    removeDatabase(path);
    state.SetItemsProcessed(state.iterations() * kEventCount);
}
BENCHMARK(BM_InsertHundredThousandInOneWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// One event per write access, the way the clipboard stores a copied item,
// into the full store (indexes and full-text index at their 100,000-row size).
void BM_InsertOneEventPerWrite(benchmark::State& state)
{
    Store& store = Store::shared();
    QRandomGenerator random(11);
    const QDateTime start = QDateTime::currentDateTimeUtc();
    int index = 0;
    QStringList added;
    for (auto _ : state) {
        state.PauseTiming();
        const EventRecord record = clipboardEvent(random, index++, start);
        state.ResumeTiming();
        store.pool->write([&](Database& db) { Records::insert(db, record); });
        added << record.id;
    }
    // Leave the shared store as the read benchmarks expect it.
    store.pool->write([&](Database& db) {
        for (const QString& id : added)
            db.execute(QStringLiteral("DELETE FROM event WHERE id = ?"), {id});
    });
}
BENCHMARK(BM_InsertOneEventPerWrite)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// ---- Reading ----------------------------------------------------------------------

// One clipboard search, the same query every round.
void searchClipboard(benchmark::State& state, const QString& query)
{
    Store& store = Store::shared();
    size_t found = 0;
    for (auto _ : state) {
        const auto rows = store.pool->read([&](Database& db) { return EventRecord::searchClipboard(db, query); });
        found = rows.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["rows"] = double(found);
}

void BM_SearchClipboardCommonPrefix(benchmark::State& state)
{
    searchClipboard(state, kCommonPrefix);
}
BENCHMARK(BM_SearchClipboardCommonPrefix)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_SearchClipboardShortPrefix(benchmark::State& state)
{
    searchClipboard(state, kShortPrefix);
}
BENCHMARK(BM_SearchClipboardShortPrefix)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_SearchClipboardRareWord(benchmark::State& state)
{
    searchClipboard(state, kRareWord);
}
BENCHMARK(BM_SearchClipboardRareWord)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The newest `limit` clipboard items, favourites among them.
void fetchClipboardItems(benchmark::State& state, int limit)
{
    Store& store = Store::shared();
    for (auto _ : state) {
        const auto rows = store.pool->read([&](Database& db) { return EventRecord::fetchClipboardItems(db, limit, false); });
        benchmark::DoNotOptimize(rows.data());
    }
}

void BM_RecentListFirstPage(benchmark::State& state)
{
    fetchClipboardItems(state, kRecentPageSize);
}
BENCHMARK(BM_RecentListFirstPage)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The launch load of the whole in-memory history (1000 rows by default).
void BM_HistoryLoad1000(benchmark::State& state)
{
    fetchClipboardItems(state, 1000);
}
BENCHMARK(BM_HistoryLoad1000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// state.range(0): 0 = the id as stored, 1 = its lower-case form (found on
// the third lookup).
void BM_FetchById(benchmark::State& state)
{
    Store& store = Store::shared();
    const bool lowerCase = state.range(0) == 1;
    int index = 0;
    for (auto _ : state) {
        QString id = store.ids.at(index++ % store.ids.size());
        if (lowerCase)
            id = id.toLower();
        const auto record = store.pool->read([&](Database& db) { return EventRecord::fetchById(db, id); });
        if (!record)
            state.SkipWithError("event not found");
    }
}
BENCHMARK(BM_FetchById)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// ---- The floor: FTS5 alone, through the C API on a connection of its own -------

struct RawConnection {
    sqlite3* handle = nullptr;
    RawConnection()
    {
        Store::shared();
        sqlite3_open_v2(databasePath().toUtf8().constData(), &handle, SQLITE_OPEN_READONLY, nullptr);
    }
    ~RawConnection() { sqlite3_close_v2(handle); }
};

// Steps through every matching rowid: what the search's IN sub-select has to
// collect before the newest 200 can be picked.
void rawMatch(benchmark::State& state, const QString& fullTextQuery, const char* sql)
{
    RawConnection connection;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection.handle, sql, -1, &statement, nullptr);
    const QByteArray query = fullTextQuery.toUtf8();
    qint64 rows = 0;
    for (auto _ : state) {
        sqlite3_bind_text(statement, 1, query.constData(), int(query.size()), SQLITE_STATIC);
        rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    state.counters["rows"] = double(rows);
}

void BM_RawFts5MatchAllCommonPrefix(benchmark::State& state)
{
    rawMatch(state, EventRecord::clipboardFullTextQuery(kCommonPrefix), "SELECT rowid FROM eventFts WHERE eventFts MATCH ?");
}
BENCHMARK(BM_RawFts5MatchAllCommonPrefix)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_RawFts5Match200CommonPrefix(benchmark::State& state)
{
    rawMatch(state, EventRecord::clipboardFullTextQuery(kCommonPrefix),
             "SELECT rowid FROM eventFts WHERE eventFts MATCH ? ORDER BY rowid DESC LIMIT 200");
}
BENCHMARK(BM_RawFts5Match200CommonPrefix)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_RawFts5MatchAllShortPrefix(benchmark::State& state)
{
    rawMatch(state, EventRecord::clipboardFullTextQuery(kShortPrefix), "SELECT rowid FROM eventFts WHERE eventFts MATCH ?");
}
BENCHMARK(BM_RawFts5MatchAllShortPrefix)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_RawFts5MatchRareWord(benchmark::State& state)
{
    rawMatch(state, EventRecord::clipboardFullTextQuery(kRareWord), "SELECT rowid FROM eventFts WHERE eventFts MATCH ?");
}
BENCHMARK(BM_RawFts5MatchRareWord)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
