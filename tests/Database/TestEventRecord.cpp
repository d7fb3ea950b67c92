/*
 * Checks how EventRecord reads and changes its JSON metadata, how it exports itself as a
 * dictionary, and how its rows survive a trip through the event table. Metadata tests work on
 * records in memory and compare parsed objects, so key order and spacing in the text do not
 * matter. Storage tests write through a migrated pool and read the row back by key. A slot ending
 * in _data fills a table, and Qt Test runs the slot of the same name once per row. The clock is
 * replaced around every test, so times set by the record can be compared exactly.
 */
#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "Service/SyncConfiguration.h"
#include "TestDatabase.h"
#include "TestEventRows.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace TestEventRows;

namespace {

// Assigns the text directly instead of going through setMeta, so malformed JSON reaches the
// accessors untouched and updatedAt keeps the value from clipboardRow.
EventRecord withMetadata(const QString& metadata)
{
    EventRecord record = clipboardRow(QStringLiteral("text"), QStringLiteral("x"));
    record.metadata = metadata;
    return record;
}

} // namespace

// Qt Test runs all slots on one object, so a change to m_now carries over into later tests.
// Compare against m_now itself, not against its starting value.
class TestEventRecord : public QObject {
    Q_OBJECT

    QDateTime m_now = utc(QStringLiteral("2025-06-01 12:00:00.000"));

private slots:
    void init()
    {
        // The lambda reads m_now at each call, so a test moves time just by assigning the member.
        Clock::setNowProvider([this] { return m_now; });
    }
    // Runs after each test, also a failed one, and drops the provider that holds a pointer to this
    // object.
    void cleanup() { Clock::reset(); }

    // ---- Metadata ---------------------------------------------------------

    void metaBoolReadsEveryJsonKind_data()
    {
        // Columns must be declared before the first row, and the streamed values follow their
        // order and types. QFETCH later looks them up by these names.
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << R"({"isFavorite":true})" << true;
        QTest::newRow("false") << R"({"isFavorite":false})" << false;
        // Among strings, the exact lower-case text counts as true; "True", "TRUE" and "1" below do
        // not.
        QTest::newRow("string true") << R"({"isFavorite":"true"})" << true;
        QTest::newRow("string True") << R"({"isFavorite":"True"})" << false;
        QTest::newRow("string TRUE") << R"({"isFavorite":"TRUE"})" << false;
        QTest::newRow("string 1") << R"({"isFavorite":"1"})" << false;
        // Numbers behave as if cut to an integer and compared with zero: 2, -1 and 1.0 are true,
        // while 0.5 becomes 0 and is false. A plain "not zero" test would break the 0.5 row.
        QTest::newRow("number 2") << R"({"isFavorite":2})" << true;
        QTest::newRow("number -1") << R"({"isFavorite":-1})" << true;
        QTest::newRow("number 1.0") << R"({"isFavorite":1.0})" << true;
        QTest::newRow("number 0") << R"({"isFavorite":0})" << false;
        QTest::newRow("number 0.5") << R"({"isFavorite":0.5})" << false;
        QTest::newRow("null") << R"({"isFavorite":null})" << false;
        // A container is false even when it holds a true value; the accessor does not look inside.
        QTest::newRow("array") << R"({"isFavorite":[true]})" << false;
        QTest::newRow("object") << R"({"isFavorite":{"a":true}})" << false;
        // A missing key and an explicit false give the same answer, so metaBool cannot tell them
        // apart.
        QTest::newRow("missing") << R"({"other":true})" << false;
        QTest::newRow("empty object") << "{}" << false;
        // Text that does not parse, or whose top level is not an object, reads as false instead of
        // raising an error.
        QTest::newRow("not JSON") << "isFavorite: yes" << false;
        QTest::newRow("top-level array") << "[true]" << false;
        QTest::newRow("empty text") << "" << false;
    }
    void metaBoolReadsEveryJsonKind()
    {
        QFETCH(QString, metadata);
        QFETCH(bool, expected);
        QCOMPARE(withMetadata(metadata).metaBool(QStringLiteral("isFavorite")), expected);
    }

    void stringAndNumberAccessorsConvertNothing_data()
    {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QVariant>("string");
        QTest::addColumn<QVariant>("number");
        // An invalid QVariant marks "no value expected", which the test matches against an empty
        // optional.
        const QVariant none;
        // The text "12" stays a string: metaDouble must return nothing for it, and metaString must
        // return nothing for the number 12 in the next row.
        QTest::newRow("string") << R"({"k":"12"})" << QVariant(QStringLiteral("12")) << none;
        QTest::newRow("integer") << R"({"k":12})" << none << QVariant(12.0);
        QTest::newRow("real") << R"({"k":2.5})" << none << QVariant(2.5);
        QTest::newRow("bool") << R"({"k":true})" << none << none;
        QTest::newRow("null") << R"({"k":null})" << none << none;
        QTest::newRow("empty string") << R"({"k":""})" << QVariant(QString("")) << none;
        QTest::newRow("empty object") << "{}" << none << none;
        QTest::newRow("not JSON") << "{k: 1" << none << none;
        // This is valid JSON, but without an object at the top there is no key to look up,
        // although the text equals the key.
        QTest::newRow("top-level string") << R"("k")" << none << none;
    }
    void stringAndNumberAccessorsConvertNothing()
    {
        QFETCH(QString, metadata);
        QFETCH(QVariant, string);
        QFETCH(QVariant, number);
        const EventRecord record = withMetadata(metadata);
        const auto text = record.metaString(QStringLiteral("k"));
        // Presence is compared before the value. QCOMPARE leaves the function on a mismatch, so
        // the dereference below happens only when both sides have a value.
        QCOMPARE(text.has_value(), string.isValid());
        if (text)
            QCOMPARE(*text, string.toString());
        const auto value = record.metaDouble(QStringLiteral("k"));
        QCOMPARE(value.has_value(), number.isValid());
        if (value)
            QCOMPARE(*value, number.toDouble());
    }

    // Unreadable text is discarded as a whole: the result is an object holding just the new key,
    // and updatedAt takes the clock's time.
    void setMetaStartsOverFromUnreadableMetadata()
    {
        EventRecord record = withMetadata(QStringLiteral("not json at all"));
        record.setMeta(QStringLiteral("isFavorite"), QJsonValue(true));
        QCOMPARE(parsed(record.metadata), QJsonObject({{"isFavorite", true}}));
        QCOMPARE(record.updatedAt, m_now);
    }

    void setMetaSetsReplacesRemovesAndKeepsNull()
    {
        EventRecord record = withMetadata(R"({"name":"old","isFavorite":true})");
        record.setMeta(QStringLiteral("name"), QJsonValue(QStringLiteral("new")));
        QCOMPARE(record.metaString(QStringLiteral("name")), QStringLiteral("new"));
        QVERIFY(record.metaBool(QStringLiteral("isFavorite")));

        // Moves the clock on, since the first setMeta already stamped the old time and the check
        // after the removal would otherwise pass without a new stamp.
        m_now = m_now.addSecs(60);
        // An empty optional removes the key. A JSON null, used further down, is a value and keeps
        // the key in place.
        record.setMeta(QStringLiteral("name"), std::nullopt);
        QVERIFY(!parsed(record.metadata).contains("name"));
        QCOMPARE(record.updatedAt, m_now); // removal still moves the time

        record.setMeta(QStringLiteral("title"), QJsonValue(QJsonValue::Null));
        QVERIFY(parsed(record.metadata).contains("title"));
        QVERIFY(parsed(record.metadata).value("title").isNull());
        // The key exists, yet null is not a string, so metaString reports no value.
        QVERIFY(!record.metaString(QStringLiteral("title")));
    }

    // Lock state comes over from the stored record while the incoming record's own values win.
    // Here isLocked and passwordHash are added, isFavorite stays false, name stays "from phone",
    // and imageHash is not taken.
    void mergeMetadataCopiesOnlyTheLockKeys()
    {
        EventRecord incoming = withMetadata(R"({"isFavorite":false,"name":"from phone"})");
        const QDateTime before = incoming.updatedAt;
        const EventRecord stored =
            withMetadata(R"({"isLocked":true,"passwordHash":"abc","isFavorite":true,"name":"mine","imageHash":"h"})");
        incoming.mergeMetadata(stored);
        QCOMPARE(parsed(incoming.metadata), QJsonObject({{"isFavorite", false},
                                                         {"name", "from phone"},
                                                         {"isLocked", true},
                                                         {"passwordHash", "abc"}}));
        // Unlike setMeta, a merge does not count as an edit and leaves the time alone.
        QCOMPARE(incoming.updatedAt, before);

        // _encrypted is carried over too, and an isLocked already present stays when the other
        // side has none.
        EventRecord sealed = withMetadata(R"({"isLocked":false})");
        sealed.mergeMetadata(withMetadata(R"({"_encrypted":"e2ee:v1:xyz"})"));
        QCOMPARE(parsed(sealed.metadata), QJsonObject({{"isLocked", false}, {"_encrypted", "e2ee:v1:xyz"}}));

        // Nothing to copy: the same object, only the text may be rewritten.
        EventRecord plain = withMetadata(R"({ "name" : "a",  "isFavorite": true })");
        plain.mergeMetadata(withMetadata(R"({"name":"b"})"));
        QCOMPARE(parsed(plain.metadata), QJsonObject({{"name", "a"}, {"isFavorite", true}}));
    }

    // ---- Dictionary form ------------------------------------------------------

    void toDictionaryHasTwelveOrFifteenKeys()
    {
        EventRecord record = clipboardRow(QStringLiteral("text"), std::nullopt);
        record.metadata = R"({"isFavorite":true})";
        // These three fields are set to show that they stay out of the dictionary: the twelve
        // names checked below already account for all its entries.
        record.encrypted = true;
        record.createdMs = 5;
        record.sizeBytes = 9;
        // The .999 shows that the fraction is cut, not rounded: the text must be 10:00:00Z, not
        // 10:00:01Z.
        record.updatedAt = utc(QStringLiteral("2025-03-05 10:00:00.999"));
        QVariantMap dictionary = record.toDictionary();
        QCOMPARE(dictionary.size(), 12);
        const QStringList always = {"id", "channel", "type", "sourceDevice", "sourcePlugin", "author",
                                    "contentType", "metadata", "createdAt", "updatedAt", "isDeleted", "synced"};
        for (const QString& key : always)
            QVERIFY2(dictionary.contains(key), qPrintable(key));
        QCOMPARE(dictionary.value("metadata").toString(), record.metadata); // text, not an object
        QCOMPARE(dictionary.value("createdAt").toString(), QStringLiteral("2025-03-04T09:05:07Z"));
        QCOMPARE(dictionary.value("updatedAt").toString(), QStringLiteral("2025-03-05T10:00:00Z"));
        // Pins the variant's type, because a 0 or 1 would turn into a number instead of a boolean
        // when written as JSON.
        QCOMPARE(dictionary.value("isDeleted").metaType().id(), QMetaType::Bool);

        // Each of these optionals adds its key only when set, so 12 entries become 15. While unset
        // they have no key at all, not a null one.
        record.content = QStringLiteral("c");
        record.contentPath = QStringLiteral("/p");
        record.parentId = QStringLiteral("parent");
        dictionary = record.toDictionary();
        QCOMPARE(dictionary.size(), 15);
        QCOMPARE(dictionary.value("parentId").toString(), QStringLiteral("parent"));
    }

    // ---- Ids --------------------------------------------------------------------

    void uuidTextIsReadStrictly_data()
    {
        // The one accepted form is hexadecimal digits in groups of 8-4-4-4-12 with hyphens, in
        // either letter case.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("upper") << sampleId << true;
        QTest::newRow("lower") << sampleId.toLower() << true;
        QTest::newRow("mixed") << "6f9619ff-8B86-d011-B42D-00c04fc964ff" << true;
        // The nil id parses, so a successful parse does not mean the id is non-zero.
        QTest::newRow("nil") << "00000000-0000-0000-0000-000000000000" << true;
        QTest::newRow("braces") << "{" + sampleId + "}" << false;
        // remove edits in place, hence the copy of the shared sampleId.
        QTest::newRow("no hyphens") << QString(sampleId).remove('-') << false;
        // Still 36 characters with four hyphens, but grouped 7-5-4-4-12, so checking length and
        // hyphen count would not be enough.
        QTest::newRow("hyphen moved") << "6F9619F-F8B86-D011-B42D-00C04FC964FF" << false;
        QTest::newRow("not hex") << "6F9619FF-8B86-D011-B42D-00C04FC964FG" << false;
        QTest::newRow("surrounding space") << " " + sampleId << false;
        QTest::newRow("urn") << "urn:uuid:" + sampleId << false;
        QTest::newRow("too short") << sampleId.left(35) << false;
        QTest::newRow("empty") << "" << false;
    }
    void uuidTextIsReadStrictly()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(UUIDString::parse(text).has_value(), valid);
    }

    // ---- Storage ------------------------------------------------------------------

    void rowsRoundTripThroughTheTable()
    {
        const auto pool = TestDatabase::migratedPool(QStringLiteral("events"));

        // Quotes and SQL in the content must come back as plain text, which holds as long as
        // values are bound and not pasted into the statement.
        EventRecord full = clipboardRow(QStringLiteral("text"), QStringLiteral("it's \"quoted\"; DROP TABLE event"));
        full.sourceDevice = QStringLiteral("mac-1");
        full.metadata = R"({"name":"n"})";
        full.parentId = QStringLiteral("P");
        full.isDeleted = true;
        full.encrypted = true;
        // The same instant as 2025-03-04 09:05:07.123 UTC, in milliseconds since the epoch.
        full.createdMs = 1741079107123;
        full.sizeBytes = 31;
        EventRecord bare = clipboardRow(QStringLiteral("image"), std::nullopt);
        // Both rows are looked up by id below, so they must not share one.
        bare.id = UUIDString::newString();
        bare.sourceDevice = QStringLiteral("mac-1");
        bare.hasPayload = false;
        bare.synced = true;

        pool->write([&](Database& db) {
            // The insert order matters: the trigger numbers this row 1 and the next one 2.
            Records::insert(db, full);
            Records::insert(db, bare);
        });
        const auto rows = pool->read([&](Database& db) {
            return std::make_pair(*EventRecord::fetchOneByKey(db, full.id), *EventRecord::fetchOneByKey(db, bare.id));
        });
        const EventRecord& a = rows.first;
        // Comparing the encoded maps covers every encoded column at once. originSeq is taken out
        // because the table assigns it on insert and the record in memory does not have that
        // number.
        QVariantMap stored = a.encode();
        QVariantMap built = full.encode();
        stored.remove("originSeq");
        built.remove("originSeq");
        QCOMPARE(stored, built);
        QCOMPARE(a.originSeq, qint64(1)); // numbered by the insert trigger
        QCOMPARE(rows.second.originSeq, qint64(2));
        // Unset optionals must return as unset, not as empty text.
        QVERIFY(!rows.second.content && !rows.second.contentPath && !rows.second.parentId);
        QVERIFY(!rows.second.hasPayload && rows.second.synced);
        QCOMPARE(rows.second.createdAt, bare.createdAt);

        // Reads the column without EventRecord to pin the text in the table: a space separator and
        // milliseconds, both of which differ from the dictionary form.
        const QString storedDate = pool->read([&](Database& db) {
            return db.fetchValue("SELECT createdAt FROM event WHERE id = ?", {full.id}).toString();
        });
        QCOMPARE(storedDate, QStringLiteral("2025-03-04 09:05:07.123"));
    }

    // Stored date texts read back as the shared date form reads them, fast
    // path or not.
    void storedDateTextsDecode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("stored form") << "2025-03-04 09:05:07.123";
        // 2024 has a 29 February, so this is a real date, unlike 30 February 2025 below.
        QTest::newRow("leap day") << "2024-02-29 23:59:59.999";
        QTest::newRow("epoch") << "1970-01-01 00:00:00.000";
        QTest::newRow("no milliseconds") << "2025-03-04 09:05:07";
        QTest::newRow("T separator") << "2025-03-04T09:05:07.123";
        QTest::newRow("impossible day") << "2025-02-30 00:00:00.000";
        QTest::newRow("hour 24") << "2025-03-04 24:00:00.000";
        // "-5" fills the two places of the minutes and would pass a number parser that accepts
        // signs.
        QTest::newRow("sign in a field") << "2025-03-04 09:-5:07.123";
        QTest::newRow("garbage") << "yesterday";
    }
    void storedDateTextsDecode()
    {
        QFETCH(QString, text);
        const auto pool = TestDatabase::migratedPool(QStringLiteral("dates"));
        const EventRecord record = pool->write([&](Database& db) {
            // Plain SQL puts the text in the table as it is; inserting a record would first turn
            // it into a QDateTime and lose odd forms. Both date columns get the same text.
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                       "VALUES ('d', 'c', 't', '', '', ?, ?)",
                       {text, text});
            // Fetched inside the same write block, where the new row is already visible.
            return *EventRecord::fetchOneByKey(db, "d");
        });
        // The rows carry no expected value: the reference is DatabaseDate, so this checks that
        // both decoders agree, not which texts ought to be valid.
        const QDateTime expected = DatabaseDate::fromText(text);
        QCOMPARE(record.createdAt.isValid(), expected.isValid());
        if (expected.isValid()) {
            QCOMPARE(record.createdAt, expected);
            QCOMPARE(record.createdAt.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            QCOMPARE(DatabaseDate::toText(record.updatedAt), DatabaseDate::toText(expected));
        }
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
ZX_TEST_MAIN(TestEventRecord)
#include "TestEventRecord.moc"
