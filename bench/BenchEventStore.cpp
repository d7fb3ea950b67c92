// The event store at the size of a long-used history: 100,000 clipboard
// events, most of them short texts and about a third 2 KB texts, one in a
// hundred an image, one in five hundred a favourite. Measures inserting them,
// the clipboard search for a common prefix and for a rare word, the first
// page of the Recent list, the favourites the launch loads, the duplicate-
// image lookup, the lookup by id, and, as the floor under the searches, the
// bare FTS5 MATCH over the same index and the lookup of names. Apart from the store: the ordering
// migration over a database of an earlier release, and SQLite's quick check
// of the whole file, the price of finding a damaged page before the launch
// opens the database.

#include "BenchSupport.h"
#include "Database/DatabaseDate.h"
#include "Database/RecordMapping.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

constexpr int kEventCount = 100'000;
constexpr int kRecentPageSize = 100;
constexpr int kRepetitions = 5;
// One event in this many is a copied image, one in the other a favourite:
// too few favourites to fill the launch's 1000 before the oldest row.
constexpr int kImageEvery = 100;
constexpr int kFavoriteEvery = 500;
constexpr int kFavoritesLimit = 1000;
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

// The hash the clipboard stores for the image of event `index`.
QString imageHash(int index)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::number(index), QCryptographicHash::Sha256).toHex());
}

EventRecord clipboardEvent(QRandomGenerator& random, int index, const QDateTime& start)
{
    const bool longText = random.bounded(3u) == 0;
    QString text = sentence(random, longText ? 2048 : 20 + int(random.bounded(80u)));
    if (index % 20'000 == 7)
        text += u' ' + kRareWord;
    QJsonObject metadata{{QStringLiteral("isFavorite"), random.bounded(quint32(kFavoriteEvery)) == 0}};
    if (random.bounded(40u) == 0)
        metadata.insert(QStringLiteral("name"), sentence(random, 12));
    if (index % kImageEvery == 3) {
        metadata.insert(QStringLiteral("imageHash"), imageHash(index));
        EventRecord image = clipboardTextEvent(QString(), start.addSecs(index * 30), metadata);
        image.type = QStringLiteral("image");
        image.content.reset();
        image.contentPath = QStringLiteral("/images/") + image.id + QStringLiteral(".png");
        image.sizeBytes = 0;
        return image;
    }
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

// The favourites the clipboard history loads at launch.
void BM_FavoritesLoad(benchmark::State& state)
{
    Store& store = Store::shared();
    size_t found = 0;
    for (auto _ : state) {
        const auto rows = store.pool->read(
            [&](Database& db) { return EventRecord::fetchClipboardItems(db, kFavoritesLimit, true); });
        found = rows.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["rows"] = double(found);
}
BENCHMARK(BM_FavoritesLoad)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// The duplicate check of a copied image: state.range(0) 1 = a stored image's
// hash, 0 = a hash no row has (a new image).
void BM_ImageHashLookup(benchmark::State& state)
{
    Store& store = Store::shared();
    const bool stored = state.range(0) == 1;
    int index = 0;
    for (auto _ : state) {
        const int imageIndex = (index++ % (kEventCount / kImageEvery)) * kImageEvery + 3;
        const QString hash = stored ? imageHash(imageIndex) : imageHash(-1 - imageIndex);
        const auto record =
            store.pool->read([&](Database& db) { return EventRecord::fetchClipboardImageEvent(db, hash); });
        if (record.has_value() != stored)
            state.SkipWithError("unexpected lookup result");
    }
}
BENCHMARK(BM_ImageHashLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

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

// Steps through every row the statement gives (bound to one text): for the
// full-text query, every matching rowid the search has to collect before
// the newest 200 can be picked.
void rawMatch(benchmark::State& state, const QString& text, const char* sql)
{
    RawConnection connection;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection.handle, sql, -1, &statement, nullptr);
    const QByteArray query = text.toUtf8();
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

// The other half of the clipboard search's floor: the live clipboard rows
// whose name contains the word, through their index.
void BM_RawNameLookupRareWord(benchmark::State& state)
{
    rawMatch(state, QStringLiteral("%") + kRareWord + QStringLiteral("%"),
             "SELECT rowid FROM event INDEXED BY idx_event_clipboardName "
             "WHERE channel = 'clipboard.items' AND isDeleted = 0 AND json_valid(metadata) "
             "AND json_extract(metadata, '$.name') IS NOT NULL AND json_extract(metadata, '$.name') LIKE ?");
}
BENCHMARK(BM_RawNameLookupRareWord)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// ---- The ordering migration over a database of an earlier release -------------

// state.range(0) events of three devices, a tenth of them sharing their
// moment with the event before, in a database that has seen the migrations
// up to the operation log; times the one migration that adds and numbers the
// ordering columns.
void BM_MigrateRecordOrdering(benchmark::State& state)
{
    const int count = int(state.range(0));
    const QString path = databasePath() + QStringLiteral(".ordering");
    for (auto _ : state) {
        state.PauseTiming();
        removeDatabase(path);
        {
            DatabasePool pool(path, launchConfiguration());
            DatabaseManager::migrator().migrate(pool, QStringLiteral("v15_eventOps"));
            QRandomGenerator random(3);
            const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
            pool.write([&](Database& db) {
                QDateTime moment = start;
                for (int i = 0; i < count; ++i) {
                    if (random.bounded(10u) != 0)
                        moment = moment.addMSecs(1 + random.bounded(60'000u));
                    const QString text = sentence(random, 20 + int(random.bounded(80u)));
                    db.execute(QStringLiteral("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, "
                                              "content, createdAt, updatedAt) "
                                              "VALUES (?, 'clipboard.items', 'text', ?, 'clipboard', ?, ?, ?)"),
                               {UUIDString::newString(), QStringLiteral("device-%1").arg(random.bounded(3u)), text,
                                DatabaseDate::toText(moment), DatabaseDate::toText(moment)});
                }
            });
        }
        DatabasePool pool(path, launchConfiguration());
        state.ResumeTiming();
        DatabaseManager::migrator().migrate(pool, QStringLiteral("v16_recordOrdering"));
    }
    removeDatabase(path);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MigrateRecordOrdering)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

// ---- SQLite's quick check of the whole file ------------------------------------

// Drops the file's pages from the page cache, as after a reboot.
void evictFromPageCache(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// PRAGMA quick_check over the 100,000-event store, everything checkpointed
// into the file, through a read-only connection of its own as a launch would
// open it. state.range(0): 0 = the file in the page cache (a relaunch),
// 1 = read from the disk (the first launch after a boot).
void BM_QuickCheck(benchmark::State& state)
{
    Store& store = Store::shared();
    store.pool->writeWithoutTransaction([](Database& db) { db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); });
    const QString path = databasePath();
    const bool cold = state.range(0) == 1;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evictFromPageCache(path);
            state.ResumeTiming();
        }
        Database db(path, Database::Mode::ReadOnly);
        if (db.fetchValue(QStringLiteral("PRAGMA quick_check")).toString() != QLatin1String("ok"))
            state.SkipWithError("the store was found damaged");
    }
    state.counters["fileMB"] = double(QFileInfo(path).size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_QuickCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// For scale: what the launch's open costs on the same store today, the pool
// opened on the file and every migration found applied.
void BM_OpenAtLaunch(benchmark::State& state)
{
    Store::shared();
    const QString path = databasePath();
    for (auto _ : state) {
        DatabasePool pool(path, launchConfiguration());
        DatabaseManager::migrator().migrate(pool);
    }
}
BENCHMARK(BM_OpenAtLaunch)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
