/*
 * Checks what the EventRecord lookups, lists and searches return for known rows in an SQLite
 * database. A test describes its rows as EventShape values, makeEvent turns them into full
 * records, and the fixture writes them through its pool, then reads them back inside a callback.
 * Results are reduced to lists of contents or ids, so one comparison covers which rows came back
 * and in what order. Some tests also run older SQL kept here as constants and expect the same
 * answer, and planOf shows which index a lookup used. Functions ending in _data feed the test of
 * the same name, and the pool is replaced around each data row.
 */
#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/UUIDString.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <functional>
#include <sqlite3.h>

// Rows are described with designated initializers that name only what a
// case cares about; the rest keeps its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A fixed start keeps results independent of the clock. A shape with minute 4 is created at
// 00:04:00 on that day, so a larger minute means a newer row.
const QDateTime base = DatabaseDate::fromText(QStringLiteral("2025-01-01 00:00:00.000"));

// The defaults describe a live, unsynced text event in the clipboard channel, so a shape that
// names only its content already shows up in the clipboard lists. Changing a default changes what
// many tests insert.
struct EventShape {
    // Left empty, makeEvent gives the row a new UUID. Set it only where the test looks the row up
    // or compares ids.
    QString id;
    QString channel = EventRecord::clipboardChannel;
    // Unset stands for a row without content, which is different from a row with an empty text.
    std::optional<QString> content;
    QString metadata = QStringLiteral("{}");
    int minute = 0; // createdAt = base + minutes
    bool isDeleted = false;
    QString type = QStringLiteral("text");
    bool synced = false;
};

// Fills the fields a shape leaves out with fixed values. Both dates start out equal, so a test
// that needs updatedAt to differ from createdAt has to change the returned record itself.
EventRecord makeEvent(const EventShape& shape)
{
    EventRecord record;
    record.id = shape.id.isEmpty() ? UUIDString::newString() : shape.id;
    record.channel = shape.channel;
    record.type = shape.type;
    record.sourceDevice = QStringLiteral("mac-TEST");
    record.sourcePlugin = QStringLiteral("test");
    record.content = shape.content;
    record.metadata = shape.metadata;
    record.createdAt = base.addSecs(60 * shape.minute);
    record.updatedAt = record.createdAt;
    // Computed once from createdAt, so assigning createdAt on the returned record later does not
    // change this field.
    record.createdMs = record.createdAt.toMSecsSinceEpoch();
    record.isDeleted = shape.isDeleted;
    record.synced = shape.synced;
    return record;
}

// Keeps the order of the records, which lets a comparison check sorting as well. A missing content
// turns into a visible marker and cannot be mistaken for an empty text.
QStringList contents(const std::vector<EventRecord>& records)
{
    QStringList list;
    for (const EventRecord& record : records)
        list << record.content.value_or(QStringLiteral("<none>"));
    return list;
}

// Used where contents repeat or do not identify a row. Together with the overload for raw rows it
// lets a lookup be compared with hand-written SQL.
QStringList ids(const std::vector<EventRecord>& records)
{
    QStringList list;
    for (const EventRecord& record : records)
        list << record.id;
    return list;
}

// Reads the id column by name, so the statement behind the rows has to select it.
QStringList ids(const std::vector<Row>& rows)
{
    QStringList list;
    for (const Row& row : rows)
        list << row.text("id");
    return list;
}

// The statements a call ran, with their number of arguments, as SQLite saw
// them.
using Statements = QList<QPair<QString, int>>;

// Trace callback for SQLITE_TRACE_STMT: SQLite passes the context given at registration, here the
// list owned by planOf, and the prepared statement that is starting.
int recordStatement(unsigned, void* context, void* statement, void*)
{
    auto* statements = static_cast<Statements*>(context);
    auto* prepared = static_cast<sqlite3_stmt*>(statement);
    // sqlite3_sql gives the text with its placeholders still in it, so planOf can prepare it
    // again. The parameter count is kept because that second run has to supply as many arguments.
    statements->append({QString::fromUtf8(sqlite3_sql(prepared)), sqlite3_bind_parameter_count(prepared)});
    return 0;
}

// The query plan lines of every statement the call runs.
QStringList planOf(Database& db, const std::function<void(Database&)>& call)
{
    // SQLite holds a plain pointer to this list while tracing is on, so the list has to live until
    // the trace is removed.
    Statements statements;
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, recordStatement, &statements);
    call(db);
    // Tracing stops before the plans are fetched. Otherwise the EXPLAIN statements below would be
    // recorded too, and would append to the list while it is being iterated.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    QStringList plan;
    for (const auto& [sql, arguments] : statements) {
        // QVariantList(arguments) is a list of that many empty values; a statement with two
        // placeholders gets two. EXPLAIN QUERY PLAN describes the statement without running it, so
        // no real arguments are needed.
        for (const Row& row : db.fetchAll("EXPLAIN QUERY PLAN " + sql, QVariantList(arguments)))
            plan << row.text("detail");
    }
    return plan;
}

// The statements these lookups ran before the metadata indexes existed:
// what they answer must not change.
const char* const previousClipboardSearch =
    "SELECT event.* FROM event "
    "WHERE event.channel = 'clipboard.items' AND event.isDeleted = 0 "
    "AND (event.rowid IN (SELECT rowid FROM eventFts WHERE eventFts MATCH ?) "
    "OR json_extract(event.metadata, '$.name') LIKE ?) "
    "ORDER BY event.createdAt DESC LIMIT 200";
// Takes the channel, the flag and the limit, in that order. A bound true matches because
// json_extract returns the integer 1 for a JSON true.
const char* const previousFavorites =
    "SELECT * FROM event WHERE channel = ? AND isDeleted = 0 AND json_extract(metadata, '$.isFavorite') = ? "
    "ORDER BY createdAt DESC LIMIT ?";
// Has neither ORDER BY nor LIMIT, so it yields all live rows with the hash in no promised order.
// Compare against it by membership, not by position.
const char* const previousImageLookup =
    "SELECT * FROM event WHERE channel = ? AND isDeleted = 0 AND json_extract(metadata, '$.imageHash') = ?";

} // namespace

// Fixture whose private slots are the tests. Qt Test calls init before and cleanup after each test
// function, and again for each data row, so the body of a data-driven test inserts its own rows
// every time. Many tests expect exact lists or counts and so depend on starting with no events.
class TestEventQueries : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;

    // Writes the shapes in one write call and in the order given. That order matters where dates
    // are equal, since the row inserted last is then expected first.
    void insert(const std::vector<EventShape>& shapes)
    {
        m_pool->write([&](Database& db) {
            for (const EventShape& shape : shapes)
                Records::insert(db, makeEvent(shape));
        });
    }
    template <class F>
    auto read(F&& body)
    {
        // Passes on whatever the callback returns. A failing QCOMPARE or QVERIFY inside a callback
        // returns from that callback only, so code after the read call still runs; such callbacks
        // must also return void.
        return m_pool->read(std::forward<F>(body));
    }

private slots:
    void init()
    {
        // Replaces the pool for each data row, with the schema already in place, so a test can
        // insert at once.
        m_pool = TestDatabase::migratedPool(QStringLiteral("queries"));
    }
    // Qt Test calls this after a failed test as well, so the pool is released before the next init
    // makes another.
    void cleanup() { m_pool.reset(); }

    // ---- Lookups ------------------------------------------------------------

    void fetchByIdTriesTheIdThenUpperThenLowerCase_data()
    {
        // Columns are the id in the table, the id asked for, and whether the lookup should find
        // the row.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("found");
        const QString upper = QStringLiteral("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
        QTest::newRow("same") << upper << upper << true;
        QTest::newRow("lower finds upper") << upper << upper.toLower() << true;
        QTest::newRow("upper finds lower") << upper.toLower() << upper << true;
        // The id as given matches nothing, but its uppercase form equals the stored one. The next
        // row gets there one step later, through the lowercase form.
        QTest::newRow("mixed finds upper") << upper << "0a1B2c3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D" << true;
        QTest::newRow("mixed finds lower") << upper.toLower() << "0a1B2c3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D" << true;
        // The lookup can try aB-cD, AB-CD and ab-cd, and none of them equals the stored Ab-Cd. The
        // match is therefore not a general case-insensitive comparison.
        QTest::newRow("mixed stored, other mix") << "Ab-Cd" << "aB-cD" << false;
        QTest::newRow("no letters") << "12345" << "12345" << true;
        QTest::newRow("missing") << upper << "0A1B2C3D-0000-0000-0000-000000000000" << false;
        // Needs Unicode case conversion: SQLite's built-in upper() changes only ASCII letters and
        // would leave the accented ones as they are.
        QTest::newRow("non-ASCII letters") << QString("ÉVÉNEMENT") << QString("événement") << true;
    }
    void fetchByIdTriesTheIdThenUpperThenLowerCase()
    {
        QFETCH(QString, stored);
        QFETCH(QString, asked);
        QFETCH(bool, found);
        insert({{.id = stored, .content = "x"}});
        const auto record = read([&](Database& db) { return EventRecord::fetchById(db, asked); });
        QCOMPARE(record.has_value(), found);
        if (record)
            QCOMPARE(record->id, stored); // the row's own id, for writing back
    }

    void fetchByIdPrefersTheExactRow()
    {
        const QString upper = QStringLiteral("AAAAAAAA-0000-0000-0000-000000000000");
        // Two rows whose ids differ only in case can exist side by side. Each must be reachable by
        // its own spelling, so the exact form has to be tried before the converted ones.
        insert({{.id = upper, .content = "upper"}, {.id = upper.toLower(), .content = "lower"}});
        QCOMPARE(read([&](Database& db) { return EventRecord::fetchById(db, upper.toLower()); })->content,
                 QStringLiteral("lower"));
        QCOMPARE(read([&](Database& db) { return EventRecord::fetchById(db, upper); })->content, QStringLiteral("upper"));
    }

    void liveLookupSkipsDeletedRows()
    {
        // The exact-only check below depends on this id containing an uppercase letter; without
        // one, toLower() would give the stored key itself and the row would be found.
        const QString id = UUIDString::newString();
        insert({{.id = id, .content = "gone", .isDeleted = true}});
        // The same deleted row is visible to fetchById and fetchOneByKey but not to fetchLiveById.
        // Callers that must not show deleted events need the live variant.
        read([&](Database& db) {
            QVERIFY(EventRecord::fetchById(db, id));
            QVERIFY(EventRecord::fetchOneByKey(db, id));
            QVERIFY(!EventRecord::fetchLiveById(db, id));
            QVERIFY(!EventRecord::fetchOneByKey(db, id.toLower())); // exact only
        });
    }

    void imageEventByHash()
    {
        // Three of the rows each break one condition: deleted, in another channel, or with a hash
        // that differs in its last character. Only "live" meets them all.
        insert({{.id = "deleted", .metadata = R"({"imageHash":"abc"})", .isDeleted = true, .type = "image"},
                {.id = "voice", .channel = "voice.items", .metadata = R"({"imageHash":"abc"})"},
                {.id = "live", .metadata = R"({"imageHash":"abc","name":"n"})", .type = "image"},
                {.id = "other", .metadata = R"({"imageHash":"abd"})", .type = "image"}});
        read([&](Database& db) {
            QCOMPARE(EventRecord::fetchClipboardImageEvent(db, "abc")->id, QStringLiteral("live"));
            // A prefix of a stored hash must not match; the comparison is for equality.
            QVERIFY(!EventRecord::fetchClipboardImageEvent(db, "ab"));
            // The text has to be treated as a value. Spliced into the SQL, its OR 1=1 would make
            // the condition true for other rows and return one of them.
            QVERIFY(!EventRecord::fetchClipboardImageEvent(db, "' OR 1=1 --"));
        });
    }

    // ---- Lists ----------------------------------------------------------------

    void clipboardListsAreLiveNewestFirstAndLimited()
    {
        // Each row differs in one respect that a list has to honour: age, the favourite flag, the
        // flag stored as text, deletion, channel and type. The distinct minutes make the expected
        // order unambiguous.
        insert({{.content = "old", .minute = 1},
                {.content = "fav", .metadata = R"({"isFavorite":true})", .minute = 2},
                {.content = "fav as text", .metadata = R"({"isFavorite":"true"})", .minute = 3},
                {.content = "deleted fav", .metadata = R"({"isFavorite":true})", .minute = 4, .isDeleted = true},
                {.channel = "notes.items", .content = "note", .minute = 5},
                {.content = "new", .minute = 6},
                {.content = "image", .minute = 7, .type = "image"}});
        read([&](Database& db) {
            QCOMPARE(contents(EventRecord::fetchClipboardItems(db, 100, false)),
                     QStringList({"image", "new", "fav as text", "fav", "old"}));
            // The limit applies after sorting, so 2 gives minutes 7 and 6 rather than the first
            // two rows inserted.
            QCOMPARE(contents(EventRecord::fetchClipboardItems(db, 2, false)), QStringList({"image", "new"}));
            // The flag stored as the text "true" does not count as a favourite, and the deleted
            // favourite stays hidden.
            QCOMPARE(contents(EventRecord::fetchClipboardItems(db, 1000, true)), QStringList({"fav"}));
            QCOMPARE(contents(EventRecord::fetchClipboardImages(db)), QStringList({"image"}));
        });
    }

    void channelItemsOrderByTheNamedColumn()
    {
        // A note created last month but edited yesterday comes before one
        // created and edited two days ago, when ordered by updatedAt.
        const QDateTime now = base.addDays(60);
        // Built with makeEvent and written directly, because a shape carries a single time for
        // both dates. Counted in days from base, this note is created on 30 and updated on 59, the
        // next one has 58 for both, and the favourite 50 for both. Ordering by updatedAt gives 59,
        // 58, 50; by createdAt it gives 58, 50, 30, which moves the edited note from first to
        // last.
        EventRecord edited = makeEvent({.channel = "notes.items", .content = "edited yesterday"});
        edited.createdAt = now.addDays(-30);
        edited.updatedAt = now.addDays(-1);
        EventRecord recent = makeEvent({.channel = "notes.items", .content = "two days ago"});
        recent.createdAt = now.addDays(-2);
        recent.updatedAt = recent.createdAt;
        EventRecord favourite = makeEvent({.channel = "notes.items", .content = "pinned fav", .metadata = R"({"isFavorite":true})"});
        favourite.createdAt = now.addDays(-10);
        favourite.updatedAt = favourite.createdAt;
        m_pool->write([&](Database& db) {
            Records::insert(db, edited);
            Records::insert(db, recent);
            Records::insert(db, favourite);
        });
        read([&](Database& db) {
            QCOMPARE(contents(EventRecord::fetchNotes(db, false)),
                     QStringList({"edited yesterday", "two days ago", "pinned fav"}));
            QCOMPARE(contents(EventRecord::fetchChannelItems(db, false, "notes.items", "createdAt")),
                     QStringList({"two days ago", "pinned fav", "edited yesterday"}));
            QCOMPARE(contents(EventRecord::fetchNotes(db, true)), QStringList({"pinned fav"}));
            // Rows of the notes channel must not appear in the voice list.
            QVERIFY(EventRecord::fetchVoiceItems(db, false).empty());
        });
    }

    void channelItemsRefuseAnUnknownDateColumn_data()
    {
        // SQL cannot bind a column name as a parameter, so the name becomes part of the statement
        // text and has to be one the lookup knows. Even a quoted form of a valid column is
        // refused.
        QTest::addColumn<QString>("column");
        QTest::newRow("unknown") << "modifiedAt";
        QTest::newRow("injection") << "createdAt; DROP TABLE event";
        QTest::newRow("quoted") << "\"createdAt\"";
    }
    void channelItemsRefuseAnUnknownDateColumn()
    {
        QFETCH(QString, column);
        insert({{.channel = "notes.items", .content = "n"}});
        QVERIFY_THROWS_EXCEPTION(DatabaseError, read([&](Database& db) {
                                     return EventRecord::fetchChannelItems(db, false, "notes.items", column);
                                 }));
        // The note can still be read after the refusal, which shows that the table was not dropped
        // and that the pool still works.
        QCOMPARE(read([](Database& db) { return EventRecord::fetchNotes(db, false).size(); }), size_t(1));
    }

    void unsyncedBatchIsTheNewestIncludingDeleted()
    {
        std::vector<EventShape> shapes;
        // Numbers ending in 9 are deleted, so the newest unsynced row, 249, is a deleted one. A
        // batch of 200 out of these 250 runs from 249 down to 50.
        for (int i = 0; i < 250; ++i)
            shapes.push_back({.content = QString::number(i), .minute = i, .isDeleted = i % 10 == 9});
        // Newer than all the others, so it would come first if synced rows were not left out.
        shapes.push_back({.content = "synced", .minute = 999, .synced = true});
        insert(shapes);
        const auto batch = read([](Database& db) { return EventRecord::fetchUnsynced(db, 200); });
        QCOMPARE(batch.size(), size_t(200));
        // The newest is deleted: a tombstone without its content.
        QVERIFY(batch.front().isDeleted);
        // The row was inserted with the content "249", yet the batch must report it without any.
        QVERIFY(!batch.front().content);
        QCOMPARE(*batch[1].content, QStringLiteral("248"));
        QCOMPARE(*batch.back().content, QStringLiteral("50"));
    }

    // ---- Clipboard search ---------------------------------------------------------

    void clipboardSearchMatchesPrefixesAndNames()
    {
        // Rows 1 and 2 match by content, since yorkshire begins with york. Row 3 lacks the second
        // word, row 4 matches through its name alone, and the last two are excluded by deletion
        // and channel.
        insert({{.content = "New York is big", .minute = 1},
                {.content = "newspaper from yorkshire", .minute = 2},
                {.content = "only new here", .minute = 3},
                {.content = "untitled", .metadata = R"({"name":"My NEW YORK trip"})", .minute = 4},
                {.content = "new york, but deleted", .minute = 5, .isDeleted = true},
                {.channel = "notes.items", .content = "new york note", .minute = 6}});
        // Each word gets its own star and so matches as a prefix; the words are all required but
        // need not be adjacent. Extra spaces leave no empty terms.
        QCOMPARE(EventRecord::clipboardFullTextQuery("new york"), QStringLiteral("new* york*"));
        QCOMPARE(EventRecord::clipboardFullTextQuery("  new   york "), QStringLiteral("new* york*"));
        // Only the space separates words here: a tab stays inside the term, and a single star
        // follows at the end.
        QCOMPARE(EventRecord::clipboardFullTextQuery("new\tyork"), QStringLiteral("new\tyork*"));
        const auto found = read([](Database& db) { return EventRecord::searchClipboard(db, "new york"); });
        QCOMPARE(contents(found), QStringList({"untitled", "newspaper from yorkshire", "New York is big"}));
    }

    void clipboardSearchIsCappedAt200()
    {
        std::vector<EventShape> shapes;
        // 230 matches exceed the cap by 30. The newest is number 229, so finding it in front shows
        // that the cap drops the oldest rows.
        for (int i = 0; i < 230; ++i)
            shapes.push_back({.content = "common word " + QString::number(i), .minute = i});
        insert(shapes);
        read([](Database& db) {
            QCOMPARE(EventRecord::searchClipboard(db, "comm").size(), size_t(200));
            QCOMPARE(EventRecord::searchClipboardLike(db, "common").size(), size_t(200));
            QCOMPARE(*EventRecord::searchClipboard(db, "comm").front().content, QStringLiteral("common word 229"));
        });
    }

    void blankQueriesDoNotTouchTheDatabase()
    {
        // No event table at all: any statement would fail.
        DatabasePool bare(TestDatabase::newPath(QStringLiteral("bare")));
        // The last check gives the others their meaning: a real query on this database throws, so
        // an empty result without an exception shows that no statement was run.
        bare.read([](Database& db) {
            QVERIFY(EventRecord::searchClipboard(db, "").empty());
            QVERIFY(EventRecord::searchClipboard(db, "   ").empty());
            QVERIFY(EventRecord::search(db, " ", std::nullopt, std::nullopt, 50).empty());
            QVERIFY_THROWS_EXCEPTION(DatabaseError, EventRecord::searchClipboard(db, "x"));
        });
    }

    // Inputs the full-text engine rejects reach the caller as DatabaseError
    // (the clipboard history then falls back to LIKE); the connection stays
    // usable, and the LIKE search answers the same text.
    void rejectedFullTextSyntaxFallsBackToLike_data()
    {
        // The two flags are separate because searchClipboard and search build their full-text
        // queries differently. likeFinds is a content the LIKE search must return, or empty when
        // no stored row contains the query as text.
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("clipboardThrows");
        QTest::addColumn<bool>("searchThrows");
        QTest::addColumn<QString>("likeFinds");
        QTest::newRow("lone quote") << "\"" << true << true << "say \"hi\"";
        // The clipboard query keeps the open quote and is rejected. The event search drops quotes
        // first, leaving a plain word it can run.
        QTest::newRow("quoted word") << "\"hi" << true << false << "say \"hi\"";
        QTest::newRow("AND") << "AND" << true << true << "this AND that";
        QTest::newRow("OR between") << "a OR" << true << true << "";
        QTest::newRow("NOT") << "NOT" << true << true << "NOT now";
        QTest::newRow("asterisk") << "*" << true << true << "2 * 3";
        QTest::newRow("open paren") << "(" << true << true << "f(x)";
        QTest::newRow("NEAR(") << "NEAR(" << true << true << "";
        QTest::newRow("colon") << "a:b" << true << true << "";
        QTest::newRow("caret") << "^" << true << true << "";
        // The control case: ordinary text must pass through both searches without an exception.
        QTest::newRow("plain word") << "that" << false << false << "this AND that";
    }
    void rejectedFullTextSyntaxFallsBackToLike()
    {
        QFETCH(QString, query);
        QFETCH(bool, clipboardThrows);
        QFETCH(bool, searchThrows);
        QFETCH(QString, likeFinds);
        insert({{.content = "say \"hi\"", .minute = 1},
                {.content = "this AND that", .minute = 2},
                {.content = "NOT now", .minute = 3},
                {.content = "2 * 3", .minute = 4},
                {.content = "f(x)", .minute = 5}});
        read([&](Database& db) {
            // The exception is caught by hand and turned into a flag, because the same body serves
            // rows that must throw and rows that must not.
            bool threw = false;
            try {
                EventRecord::searchClipboard(db, query);
            } catch (const DatabaseError&) {
                threw = true;
            }
            QCOMPARE(threw, clipboardThrows);
            threw = false;
            try {
                EventRecord::search(db, query, std::nullopt, std::nullopt, 50);
            } catch (const DatabaseError&) {
                threw = true;
            }
            QCOMPARE(threw, searchThrows);

            const auto like = EventRecord::searchClipboardLike(db, query);
            if (likeFinds.isEmpty())
                QVERIFY(like.empty());
            else
                QVERIFY2(contents(like).contains(likeFinds), qPrintable(contents(like).join('|')));
            // The same connection keeps working after a rejected query.
            QCOMPARE(EventRecord::searchClipboard(db, "tha").size(), size_t(1));
        });
    }

    void likeSearchesIgnoreAsciiCase()
    {
        // The upper-case query has to find lower-case content and a mixed-case name alike. The
        // voice search is checked in the other direction and must still skip its deleted row.
        insert({{.content = "100% sure", .minute = 1},
                {.content = "1000 sure", .minute = 2},
                {.content = "plain", .metadata = R"({"name":"Sure Thing"})", .minute = 3},
                {.channel = "voice.items", .content = "Voice memo about Sure things", .minute = 4, .type = "recording"},
                {.channel = "voice.items", .content = "deleted sure", .minute = 5, .isDeleted = true, .type = "recording"}});
        read([](Database& db) {
            QCOMPARE(contents(EventRecord::searchClipboardLike(db, "SURE")), QStringList({"plain", "1000 sure", "100% sure"}));
            QCOMPARE(contents(EventRecord::searchVoiceItems(db, "sure")), QStringList({"Voice memo about Sure things"}));
        });
    }

    // The LIKE fallback takes the user's text literally: "%", "_" and the
    // escape character "\\" match only themselves, in content and in names.
    void clipboardLikeSearchTakesTheTextLiterally_data()
    {
        // The expected lists are in result order, newest first, and complete, so a wildcard that
        // matches too much fails as surely as one that matches too little.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("percent sign at the end") << "100%" << QStringList{"100% sure"};
        QTest::newRow("percent sign after a digit") << "0%" << QStringList{"coupon", "100% sure"};
        // Taken as a wildcard, this would return all ten rows. Literally it occurs in the contents
        // of minutes 9 and 1 and in the name of the row of minute 7.
        QTest::newRow("percent sign alone") << "%" << QStringList{"odd \\%", "coupon", "100% sure"};
        QTest::newRow("underscore inside") << "a_b" << QStringList{"a_b"};
        QTest::newRow("underscore alone") << "_" << QStringList{"a_b"};
        // The query is C: followed by one backslash. Unescaped, that backslash would take away the
        // special meaning of the closing % of the LIKE pattern, and the search would look for a
        // literal percent sign.
        QTest::newRow("backslash at the end") << "C:\\" << QStringList{"C:\\temp"};
        QTest::newRow("backslash before a wildcard") << "\\%" << QStringList{"odd \\%"};
        QTest::newRow("name with a percent sign") << "50%" << QStringList{"coupon"};
        QTest::newRow("plain text, either case") << "SURE" << QStringList{"1000 sure", "100% sure"};
    }
    void clipboardLikeSearchTakesTheTextLiterally()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        // Most special texts have a near twin that only a wrong reading would match: a_b and axb,
        // C:\temp and C:temp, 50% off and 500 off. Keep the twins when changing rows.
        insert({{.content = "100% sure", .minute = 1},
                {.content = "1000 sure", .minute = 2},
                {.content = "a_b", .minute = 3},
                {.content = "axb", .minute = 4},
                {.content = "C:\\temp", .minute = 5},
                {.content = "C:temp", .minute = 6},
                {.content = "coupon", .metadata = R"({"name":"50% off"})", .minute = 7},
                {.content = "other", .metadata = R"({"name":"500 off"})", .minute = 8},
                {.content = "odd \\%", .minute = 9},
                {.content = "odd \\x", .minute = 10}});
        QCOMPARE(contents(read([&](Database& db) { return EventRecord::searchClipboardLike(db, query); })), found);
    }

    // ---- Metadata lookups through their indexes -------------------------------------

    // Each lookup by a metadata key reaches its rows through its partial
    // index, and none reads every row of the table.
    void metadataLookupsUseTheirIndexes_data()
    {
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QString>("index");
        QTest::newRow("duplicate image") << "image" << "idx_event_clipboardImageHash";
        QTest::newRow("clipboard favourites") << "favourites" << "idx_event_favorite_created";
        QTest::newRow("favourite notes") << "notes" << "idx_event_favorite_created";
        QTest::newRow("names in the clipboard search") << "search" << "idx_event_clipboardName";
    }
    void metadataLookupsUseTheirIndexes()
    {
        QFETCH(QString, lookup);
        QFETCH(QString, index);
        // One clipboard row satisfies the image, favourite and name lookups together. The notes
        // lookup finds nothing here, but its plan can be inspected all the same.
        insert({{.content = "trip", .metadata = R"({"name":"trip","isFavorite":true,"imageHash":"h"})"}});
        const QStringList plan = read([&](Database& db) {
            return planOf(db, [&](Database& db) {
                if (lookup == "image")
                    EventRecord::fetchClipboardImageEvent(db, "h");
                else if (lookup == "favourites")
                    EventRecord::fetchClipboardItems(db, 1000, true);
                else if (lookup == "notes")
                    EventRecord::fetchNotes(db, true);
                else
                    EventRecord::searchClipboard(db, "trip");
            });
        });
        QVERIFY2(!plan.isEmpty(), "no statement ran");
        // Exactly one plan line must name the index. SCAN is accepted next to SEARCH because
        // walking a partial index reads only the rows it covers; the \b stops a longer index name
        // from matching. The wording is SQLite's own and has changed between releases.
        QVERIFY2(plan.filter(QRegularExpression("^(SEARCH|SCAN) event USING INDEX " + index + "\\b")).size() == 1,
                 qPrintable(plan.join('\n')));
        // contains() compares whole list entries, so this rejects a bare table scan but not a line
        // such as "SCAN event USING INDEX ...".
        QVERIFY2(!plan.contains("SCAN event"), qPrintable(plan.join('\n')));
    }

    // The flags the favourites have always accepted: JSON true and the
    // number 1; not the text "true", other numbers, or unreadable metadata
    // (which the list skips instead of failing on).
    void favouritesKeepTheirTruthValues_data()
    {
        // json_extract gives the integer 1 for true and the real 1.0 for 1.0, and both equal 1. A
        // text "1" stays text and does not equal the number.
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<bool>("favourite");
        QTest::newRow("true") << R"({"isFavorite":true})" << true;
        QTest::newRow("1") << R"({"isFavorite":1})" << true;
        QTest::newRow("1.0") << R"({"isFavorite":1.0})" << true;
        QTest::newRow("false") << R"({"isFavorite":false})" << false;
        QTest::newRow("0") << R"({"isFavorite":0})" << false;
        QTest::newRow("2") << R"({"isFavorite":2})" << false;
        QTest::newRow("text true") << R"({"isFavorite":"true"})" << false;
        QTest::newRow("text 1") << R"({"isFavorite":"1"})" << false;
        QTest::newRow("null") << R"({"isFavorite":null})" << false;
        QTest::newRow("inside an array") << R"({"isFavorite":[true]})" << false;
        QTest::newRow("missing") << R"({})" << false;
        QTest::newRow("not JSON") << R"({"isFavorite":true)" << false;
    }
    void favouritesKeepTheirTruthValues()
    {
        QFETCH(QString, metadata);
        QFETCH(bool, favourite);
        // The metadata under test goes into both channels, as clipboard and notes favourites are
        // separate lookups. The third row is a valid favourite throughout, so an unreadable
        // neighbour must not cost the list its good rows.
        insert({{.content = "clip", .metadata = metadata},
                {.channel = "notes.items", .content = "note", .metadata = metadata},
                {.content = "the list is not empty", .metadata = R"({"isFavorite":true})"}});
        read([&](Database& db) {
            QCOMPARE(contents(EventRecord::fetchClipboardItems(db, 1000, true)).contains("clip"), favourite);
            QCOMPARE(EventRecord::fetchNotes(db, true).size(), size_t(favourite ? 1 : 0));
            // The older statement calls json_extract on the metadata directly, which is an error
            // for malformed JSON. The comparison therefore runs only where the text parses as an
            // object.
            if (QJsonDocument::fromJson(metadata.toUtf8()).isObject()) {
                const auto previous = db.fetchAll(previousFavorites, {EventRecord::clipboardChannel, true, 1000});
                QCOMPARE(ids(EventRecord::fetchClipboardItems(db, 1000, true)), ids(previous));
            }
        });
    }

    // Enough rows for the clipboard search to take either of its ways (few
    // matches looked up, many walked newest first): every answer is the
    // one the statements before the indexes gave.
    void lookupsAnswerAsThePreviousStatementsDid_data()
    {
        // The words are chosen by how many rows they hit. "alpha" is in most contents, "zulu" in
        // every 97th row, which leaves 12 live clipboard rows, and "Trip" only in names, where the
        // case differs as well.
        QTest::addColumn<QString>("query");
        QTest::newRow("many matches") << "alpha";
        QTest::newRow("many matches, two words") << "alp bra";
        QTest::newRow("few matches") << "zulu";
        QTest::newRow("names only") << "Trip";
        QTest::newRow("content or name") << "delta";
        QTest::newRow("nothing") << "nomatch";
    }
    void lookupsAnswerAsThePreviousStatementsDid()
    {
        QFETCH(QString, query);
        std::vector<EventShape> shapes;
        // The rules below overlap on purpose and later ones win. Row 0 becomes a zulu row, gets
        // trip metadata, has that replaced by delta, and ends up deleted and in the notes channel.
        // Distinct minutes leave no ties, so the order of the ids is fully determined.
        for (int i = 0; i < 1300; ++i) {
            EventShape shape{.content = QString("alpha %1 %2").arg(i % 3 ? "bravo" : "charlie").arg(i), .minute = i};
            if (i % 97 == 0)
                shape.content = QString("zulu %1").arg(i);
            // Row 250 gets the name "trip 250" and the hash h50, since 250 % 200 is 50. Only h0,
            // h50, h100 and h150 can arise, each on several rows.
            if (i % 50 == 0)
                shape.metadata = QString(R"({"name":"trip %1","isFavorite":true,"imageHash":"h%2"})").arg(i).arg(i % 200);
            // Replaces the whole metadata, so rows divisible by both 50 and 70, such as 350, lose
            // their favourite flag and hash. Putting this before the trip rule would change which
            // rows are favourites.
            if (i % 70 == 0)
                shape.metadata = R"({"name":"delta"})";
            shape.isDeleted = i % 13 == 0;
            if (i % 31 == 0)
                shape.channel = "notes.items";
            shapes.push_back(shape);
        }
        insert(shapes);
        read([&](Database& db) {
            const auto found = EventRecord::searchClipboard(db, query);
            // The older LIKE pattern is built without escaping. That is comparable here because
            // none of the queries contains %, _ or a backslash; a new query with one of them could
            // give different answers.
            const auto previous = db.fetchAll(previousClipboardSearch,
                                              {EventRecord::clipboardFullTextQuery(query), "%" + query + "%"});
            QCOMPARE(ids(found), ids(previous));

            QCOMPARE(ids(EventRecord::fetchClipboardItems(db, 1000, true)),
                     ids(db.fetchAll(previousFavorites, {EventRecord::clipboardChannel, true, 1000})));
            // 21 live clipboard favourites exist, so a limit of 5 really cuts the list, while 1000
            // above does not.
            QCOMPARE(ids(EventRecord::fetchClipboardItems(db, 5, true)),
                     ids(db.fetchAll(previousFavorites, {EventRecord::clipboardChannel, true, 5})));
            // No row carries h7, which covers the case where both lookups find nothing.
            for (const QString hash : {"h0", "h50", "h100", "h150", "h7"}) {
                const auto image = EventRecord::fetchClipboardImageEvent(db, hash);
                const QStringList candidates = ids(db.fetchAll(previousImageLookup, {EventRecord::clipboardChannel, hash}));
                // Several rows share a hash and the older statement promises no order, so the test
                // asks only that both agree on whether an image exists and that the one returned
                // is a candidate.
                QCOMPARE(image.has_value(), !candidates.isEmpty());
                if (image)
                    QVERIFY(candidates.contains(image->id));
            }
        });
    }

    // Rows created at the same moment come newest row first, whichever way
    // the search takes.
    void clipboardSearchOrdersTiesByRow()
    {
        std::vector<EventShape> shapes;
        // These older rows make "alpha" match 1103 rows while "tie" matches three, so the same tie
        // is checked once with few matches and once with many.
        for (int i = 0; i < 1100; ++i)
            shapes.push_back({.content = "alpha", .minute = i});
        // Inserted in the order T1, T2, T3 with the same minute, so T3 is the newest row and must
        // come first.
        for (const char* id : {"T1", "T2", "T3"})
            shapes.push_back({.id = id, .content = "alpha tie", .minute = 2000});
        insert(shapes);
        read([](Database& db) {
            QCOMPARE(ids(EventRecord::searchClipboard(db, "tie")), (QStringList{"T3", "T2", "T1"}));
            QCOMPARE(ids(EventRecord::searchClipboard(db, "alpha")).mid(0, 3), (QStringList{"T3", "T2", "T1"}));
        });
    }

    // ---- Event search ---------------------------------------------------------------

    void searchFiltersChannelsTimeAndLimit()
    {
        // "alpha" occurs in all seven rows, so the differences between the results below come from
        // the filters. The two plug rows differ only in the character where one has an underscore.
        insert({{.channel = "notes.items", .content = "alpha note", .minute = 1},
                {.channel = "claude.session-1.messages", .content = "alpha message", .minute = 2},
                {.channel = "claude.sessions", .content = "alpha session", .minute = 3},
                {.channel = "clipboard.items", .content = "alpha clip", .minute = 4},
                {.channel = "notes.items", .content = "alpha deleted", .minute = 5, .isDeleted = true},
                {.channel = "plug_in", .content = "alpha underscore", .minute = 6},
                {.channel = "plugXin", .content = "alpha x", .minute = 7}});
        read([](Database& db) {
            QCOMPARE(EventRecord::eventFullTextQuery("say \"alpha\""), QStringLiteral("say* alpha*"));
            // claude.session-* takes in claude.session-1.messages but not claude.sessions, which
            // lacks the hyphen. The entries of the list are alternatives.
            QCOMPARE(contents(EventRecord::search(db, "alph", QStringList{"notes.items", "claude.session-*"}, std::nullopt, 50)),
                     QStringList({"alpha message", "alpha note"}));
            // An empty list means no channel filter, not no channels: the six live rows all come
            // back.
            QCOMPARE(contents(EventRecord::search(db, "alpha", QStringList{}, std::nullopt, 50)).size(), 6);
            QCOMPARE(contents(EventRecord::search(db, "\"alpha\" clip", std::nullopt, std::nullopt, 50)),
                     QStringList({"alpha clip"}));
            // The start time is inclusive. Base plus 240 seconds is exactly the time of "alpha
            // clip", and that row is returned.
            QCOMPARE(contents(EventRecord::search(db, "alpha", std::nullopt, base.addSecs(4 * 60), 50)),
                     QStringList({"alpha x", "alpha underscore", "alpha clip"}));
            // A "*" inside a channel is compared literally; "_" at the end keeps its LIKE meaning.
            QVERIFY(EventRecord::search(db, "alpha", QStringList{"claude.*.messages"}, std::nullopt, 50).empty());
            QCOMPARE(contents(EventRecord::search(db, "alpha", QStringList{"plug_in*"}, std::nullopt, 50)),
                     QStringList({"alpha x", "alpha underscore"}));
            // Without a star at the end the channel is compared for equality, so the underscore
            // matches only itself here.
            QCOMPARE(contents(EventRecord::search(db, "alpha", QStringList{"plug_in"}, std::nullopt, 50)),
                     QStringList({"alpha underscore"}));
        });
    }

    void searchLimitIsCappedAt200_data()
    {
        // The 230 rows lie between the cap of 200 and the request for 500, so the capped result
        // differs both from the request and from the number of rows.
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("expected");
        QTest::newRow("50") << 50 << 50;
        QTest::newRow("500") << 500 << 200;
        QTest::newRow("0") << 0 << 0;
        // SQLite reads a negative LIMIT as no upper bound, so the cap does not take effect and all
        // 230 rows come back. Callers that want the cap must not pass a negative number.
        QTest::newRow("negative: no limit at all") << -1 << 230;
    }
    void searchLimitIsCappedAt200()
    {
        QFETCH(int, limit);
        QFETCH(int, expected);
        std::vector<EventShape> shapes;
        for (int i = 0; i < 230; ++i)
            shapes.push_back({.channel = "notes.items", .content = "shared term", .minute = i});
        insert(shapes);
        QCOMPARE(int(read([&](Database& db) { return EventRecord::search(db, "shared", std::nullopt, std::nullopt, limit); }).size()),
                 expected);
    }

    // ---- Subscription patterns --------------------------------------------------------

    void channelMatches_data()
    {
        // Patterns are matched against the whole channel name, with case. A star stands for any
        // run of characters, and a closing ".*" also accepts the name without the dot.
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matches");
        QTest::newRow("equal") << "voice.items" << "voice.items" << true;
        QTest::newRow("dot-star covers child") << "voice.items" << "voice.*" << true;
        QTest::newRow("dot-star covers base") << "voice" << "voice.*" << true;
        QTest::newRow("dot-star not a longer word") << "voices.items" << "voice.*" << false;
        QTest::newRow("star covers all") << "voice.items" << "*" << true;
        QTest::newRow("star covers empty") << "" << "*" << true;
        QTest::newRow("inner star") << "a.b" << "a*b" << true;
        QTest::newRow("no wildcard, not equal") << "ab" << "a.b" << false;
        // The optional dot applies only to ".*" at the end. In the middle the dot must be present,
        // so a.*b needs a name starting with "a.".
        QTest::newRow("dot is literal") << "axb" << "a.*b" << false;
        QTest::newRow("session messages") << "claude.session-42.messages" << "claude.session-*.messages" << true;
        QTest::newRow("session messages, other tail") << "claude.session-42.meta" << "claude.session-*.messages" << false;
        QTest::newRow("anchored at start") << "xclipboard.items" << "clipboard*" << false;
        QTest::newRow("anchored at end") << "a.b.c" << "a*b" << false;
        QTest::newRow("case-sensitive") << "Voice.items" << "voice*" << false;
        // Regular-expression characters other than "*" stand for themselves.
        QTest::newRow("question mark literal") << "x?y1" << "x?y*" << true;
        QTest::newRow("question mark not optional") << "y1" << "x?y*" << false;
        QTest::newRow("plus literal") << "c++.x" << "c++*" << true;
        QTest::newRow("plus not repetition") << "ccc.x" << "c+*" << false;
        QTest::newRow("bracket literal") << "[ab]z" << "[ab]*" << true;
        QTest::newRow("bracket not a class") << "a" << "[ab]*" << false;
        QTest::newRow("bar literal") << "a|bq" << "a|b*" << true;
        QTest::newRow("bar not alternation") << "abc" << "a|b*" << false;
        // As a regular expression the open parenthesis would be an invalid pattern. Escaped, it is
        // an ordinary character followed by a wildcard.
        QTest::newRow("unbalanced paren") << "f(x).y" << "f(*" << true;
        QTest::newRow("dollar and caret") << "$^.z" << "$^*" << true;
        QTest::newRow("backslash") << "a\\d.e" << "a\\d*" << true;
        QTest::newRow("backslash not a digit class") << "a1" << "a\\d*" << false;
        QTest::newRow("braces") << "aaa" << "a{3}*" << false;
        QTest::newRow("braces literal") << "a{3}." << "a{3}*" << true;
        // The star stops at line breaks, so a name containing one is not matched across it.
        QTest::newRow("line break not swallowed") << "a\nb" << "a*b" << false;
    }
    void channelMatches()
    {
        QFETCH(QString, channel);
        QFETCH(QString, pattern);
        QFETCH(bool, matches);
        QCOMPARE(EventRecord::channelMatches(channel, pattern), matches);
    }
};

// The include that follows has to stay: a class with Q_OBJECT defined in a .cpp file needs its
// generated moc code compiled in the same file, after the class.
ZX_TEST_MAIN(TestEventQueries)
#include "TestEventQueries.moc"
