/*
 * Exercises the log of event operations against a real migrated database: an operation is
 * recorded, its effect is applied to the matching event row, and the row is read back and
 * compared. Each test starts with one stored event whose times and content are fixed, so that
 * operations can be placed before or after its last update. Most operations go through the record
 * helper, one write per operation; tests that need several steps to commit or fail together open
 * the write themselves. The later tests cover replaying logged operations onto an event row, and
 * fetching and marking those not yet synced.
 */
#include "Database/DatabaseDate.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/UUIDString.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Fixed base time, so that expected timestamps compare exactly and no test depends on the clock.
const QDateTime t0 = DatabaseDate::fromText(QStringLiteral("2025-05-01 10:00:00.000"));

// Times are whole minutes after the base: at(20) is 10:20:00.000. The stored event was last
// updated at(10), so a smaller number gives an operation older than the row and a larger one a
// newer operation.
QDateTime at(int minutes)
{
    return t0.addSecs(60 * minutes);
}

// Without an id the operation gets a fresh UUID, so two calls give two separate log entries. Pass
// an id only where the test has to recognise the operation later.
EventOpRecord makeOp(const QString& eventId, const QString& kind, std::optional<QString> payload, QDateTime createdAt,
                     QString id = {})
{
    EventOpRecord op;
    op.id = id.isEmpty() ? UUIDString::newString() : id;
    op.eventId = eventId;
    op.channel = EventRecord::clipboardChannel;
    op.kind = kind;
    op.payload = std::move(payload);
    op.originDevice = QStringLiteral("mac-OTHER");
    op.createdAt = std::move(createdAt);
    // Marked as synced, as if it had arrived from the other device. Tests about unsynced
    // operations must clear this themselves.
    op.synced = true;
    return op;
}

// Metadata is compared as parsed objects, so the order of keys in the stored text does not matter.
QJsonObject parsed(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

class TestEventOps : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // New for every test; the event row with this id exists before the test body runs.
    QString m_eventId;

    EventRecord storedEvent(const QString& id)
    {
        // Dereferences the result without a check, so the event must already be stored. Each call
        // reads the row anew, so a copy taken earlier keeps the old state for comparison.
        return *m_pool->read([&](Database& db) { return EventRecord::fetchOneByKey(db, id); });
    }
    EventRecord stored() { return storedEvent(m_eventId); }

    // Each call is a write of its own, so an operation is committed before the next is recorded.
    // To test a rollback, call recordAndApply inside the test's own write instead.
    void record(const EventOpRecord& op)
    {
        m_pool->write([&](Database& db) { EventOpRecord::recordAndApply(op, db); });
    }
    qint64 opCount()
    {
        return m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM eventOp").toLongLong(); });
    }

    EventRecord makeEvent(const QString& id)
    {
        EventRecord event;
        event.id = id;
        event.channel = EventRecord::clipboardChannel;
        event.type = QStringLiteral("text");
        event.sourceDevice = QStringLiteral("mac-THIS");
        event.sourcePlugin = QStringLiteral("clipboard");
        event.content = QStringLiteral("original");
        // Two keys, so that a change to one can show that the other survives.
        event.metadata = R"({"isFavorite":true,"name":"old"})";
        event.createdAt = at(0);
        // Later than the creation time, which leaves room for an operation at(5) that is newer
        // than the event but older than its last update.
        event.updatedAt = at(10);
        event.createdMs = at(0).toMSecsSinceEpoch();
        // Matches the content: "original" is 8 bytes.
        event.sizeBytes = 8;
        event.synced = true;
        return event;
    }

private slots:
    // Qt Test runs this before each test function and each data row, so no operation or change
    // carries over from one case to the next.
    void init()
    {
        m_pool = TestDatabase::migratedPool(QStringLiteral("ops"));
        m_eventId = UUIDString::newString();
        m_pool->write([&](Database& db) { Records::insert(db, makeEvent(m_eventId)); });
    }
    void cleanup() { m_pool.reset(); }

    // The four known kinds map to 0 to 3 and everything else to 4. Matching is exact: another
    // case, a trailing space or an empty string all count as unknown.
    void kindCaseIndexIsExact_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("index");
        QTest::newRow("delete") << "delete" << 0;
        QTest::newRow("undelete") << "undelete" << 1;
        QTest::newRow("meta") << "meta" << 2;
        QTest::newRow("content") << "content" << 3;
        QTest::newRow("Delete") << "Delete" << 4;
        QTest::newRow("padded") << "meta " << 4;
        QTest::newRow("empty") << "" << 4;
    }
    void kindCaseIndexIsExact()
    {
        QFETCH(QString, kind);
        QFETCH(int, index);
        QCOMPARE(EventOpRecord::kindCaseIndex(kind), index);
    }

    // Each kind's effect, and what it leaves alone.
    void theFourKindsAndAnUnknownOne_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("payload");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<bool>("saved");
        const QString untouched = R"({"isFavorite":true,"name":"old"})";
        // An invalid QVariant stands for an operation with no payload at all, which is different
        // from an empty object.
        const QVariant none;
        // A deleted row keeps none of its content or metadata.
        QTest::newRow("delete") << "delete" << none << true << "" << "{}" << true;
        QTest::newRow("delete ignores payload") << "delete" << QVariant("{\"content\":\"x\"}") << true << "" << "{}" << true;
        QTest::newRow("undelete") << "undelete" << QVariant("{}") << false << "original" << untouched << true;
        QTest::newRow("meta sets a key, keeps the rest") << "meta" << QVariant(R"({"name":"new"})") << false << "original"
                                                       << R"({"isFavorite":true,"name":"new"})" << true;
        QTest::newRow("meta with lock keys") << "meta" << QVariant(R"({"passwordHash":"h","isLocked":true})") << false << "original"
                                             << R"({"isFavorite":true,"name":"old","passwordHash":"h","isLocked":true})" << true;
        // A null is stored as a value of the key; it does not remove the key.
        QTest::newRow("meta null stays null") << "meta" << QVariant(R"({"name":null})") << false << "original"
                                              << R"({"isFavorite":true,"name":null})" << true;
        // For this row and the next two, a payload that yields no object changes no key, yet the
        // operation still counts as applied: updatedAt moves to at(20).
        QTest::newRow("meta payload not JSON") << "meta" << QVariant("{oops") << false << "original" << untouched << true;
        QTest::newRow("meta payload an array") << "meta" << QVariant("[1]") << false << "original" << untouched << true;
        QTest::newRow("meta without payload") << "meta" << none << false << "original" << untouched << true;
        QTest::newRow("content") << "content" << QVariant(R"({"content":"replaced"})") << false << "replaced" << untouched << true;
        QTest::newRow("content not a string") << "content" << QVariant(R"({"content":42})") << false << "original" << untouched << true;
        // An empty string is a real value that replaces the content, unlike the number above,
        // which is ignored.
        QTest::newRow("content empty string") << "content" << QVariant(R"({"content":""})") << false << "" << untouched << true;
        // An unknown kind is logged but leaves the row alone, updatedAt included.
        QTest::newRow("unknown kind") << "rename" << QVariant(R"({"content":"x"})") << false << "original" << untouched << false;
        QTest::newRow("kind in other case") << "DELETE" << none << false << "original" << untouched << false;
    }
    void theFourKindsAndAnUnknownOne()
    {
        QFETCH(QString, kind);
        QFETCH(QVariant, payload);
        QFETCH(bool, deleted);
        QFETCH(QString, content);
        QFETCH(QString, metadata);
        QFETCH(bool, saved);
        const EventRecord before = stored();
        const EventOpRecord op =
            makeOp(m_eventId, kind, payload.isValid() ? std::optional<QString>(payload.toString()) : std::nullopt, at(20));
        record(op);

        QCOMPARE(opCount(), 1); // recorded whatever the kind
        const EventRecord after = stored();
        QCOMPARE(after.isDeleted, deleted);
        // A deleted row has no content at all, so the empty string in the table's delete rows is
        // not what is compared. For the "content empty string" row the value must be present and
        // empty.
        QCOMPARE(after.content, deleted ? std::nullopt : std::optional<QString>(content));
        QCOMPARE(parsed(after.metadata), parsed(metadata));
        // The operation at(20) is newer than the row's at(10), so an applied one moves updatedAt
        // forward.
        QCOMPARE(after.updatedAt, saved ? at(20) : before.updatedAt);
        // Fields the log never touches; a deleted row's size went with its
        // content.
        QCOMPARE(after.synced, before.synced);
        QCOMPARE(after.sizeBytes, deleted ? 0 : before.sizeBytes);
        QCOMPARE(after.originSeq, before.originSeq);
        QCOMPARE(after.createdMs, before.createdMs);
        QCOMPARE(after.createdAt, before.createdAt);

        const auto row = m_pool->read([&](Database& db) { return Records::fetchOne<EventOpRecord>(db, "id = ?", {op.id}); });
        QVERIFY(row);
        // Comparing the encoded columns checks that the log keeps the operation as given, also
        // when its payload was unusable or its kind unknown.
        QCOMPARE(row->encode(), op.encode());
    }

    void unreadableMetadataStartsFromAnEmptyObject()
    {
        m_pool->write([&](Database& db) { db.execute("UPDATE event SET metadata = 'not json' WHERE id = ?", {m_eventId}); });
        record(makeOp(m_eventId, "meta", R"({"isFavorite":false})", at(20)));
        // The unreadable text is discarded, and the payload's key becomes the whole metadata.
        QCOMPARE(parsed(stored().metadata), QJsonObject({{"isFavorite", false}}));
    }

    void olderOperationAppliesButKeepsUpdatedAt()
    {
        record(makeOp(m_eventId, "content", R"({"content":"late arrival"})", at(5)));
        QCOMPARE(*stored().content, QStringLiteral("late arrival"));
        // updatedAt does not go backwards: the operation at(5) changes the content, but the later
        // at(10) stays.
        QCOMPARE(stored().updatedAt, at(10));
    }

    void deliveredTwiceChangesOnce()
    {
        const EventOpRecord op = makeOp(m_eventId, "content", R"({"content":"first"})", at(20));
        record(op);
        // Something else changes the row in between.
        m_pool->write([&](Database& db) { db.execute("UPDATE event SET content = 'local edit' WHERE id = ?", {m_eventId}); });
        const QDateTime updated = stored().updatedAt;
        record(op);
        // The id alone decides what counts as a repeat: a different payload and a later time under
        // the same id are neither stored nor applied.
        EventOpRecord sameIdOtherText = op;
        sameIdOtherText.payload = R"({"content":"second"})";
        sameIdOtherText.createdAt = at(30);
        record(sameIdOtherText);
        QCOMPARE(opCount(), 1);
        QCOMPARE(*stored().content, QStringLiteral("local edit"));
        QCOMPARE(stored().updatedAt, updated);
    }

    void lowerCaseEventIdReachesTheUpperCaseRow()
    {
        record(makeOp(m_eventId.toLower(), "delete", std::nullopt, at(20)));
        QVERIFY(stored().isDeleted);
        // Still one row, so the lower-case id was matched to the existing event and did not create
        // a second one.
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM event").toInt(); }), 1);
    }

    void operationBeforeItsEventWaitsForTheReplay()
    {
        const QString laterId = UUIDString::newString();
        // No event has this id yet. Recording must still succeed and keep the operation in the
        // log; the lower-case spelling also checks that the replay finds it under the event's own
        // id.
        record(makeOp(laterId.toLower(), "meta", R"({"name":"from phone"})", at(20)));
        record(makeOp(laterId, "delete", std::nullopt, at(21)));
        QCOMPARE(opCount(), 2);

        EventRecord arrived = makeEvent(laterId);
        arrived.synced = true;
        // Insert and replay share one write, so no reader sees the event without its waiting
        // operations.
        m_pool->write([&](Database& db) {
            Records::insert(db, arrived);
            EventOpRecord::replayOps(laterId, db);
        });
        const EventRecord after = storedEvent(laterId);
        // Applied in order: the name, then the deletion that takes it away.
        QVERIFY(!after.metaString("name"));
        QVERIFY(after.isDeleted);
        QCOMPARE(after.updatedAt, at(21));
        QVERIFY(after.synced);
    }

    void replayAppliesInTimeOrderSoTheLaterChangeWins()
    {
        // Recorded out of order: the replay sorts by creation time.
        record(makeOp(m_eventId, "content", R"({"content":"newest"})", at(40)));
        record(makeOp(m_eventId, "content", R"({"content":"older"})", at(30)));
        QCOMPARE(*stored().content, QStringLiteral("older")); // applied as they came
        m_pool->write([&](Database& db) {
            // Puts the row back to "original" with updatedAt at(10). The replay then applies
            // "older" at(30) and "newest" at(40), so the result comes from the replay alone.
            Records::update(db, makeEvent(m_eventId)); // a newer version from another device
            EventOpRecord::replayOps(m_eventId, db);
        });
        QCOMPARE(*stored().content, QStringLiteral("newest"));
        QCOMPARE(stored().updatedAt, at(40));
    }

    void failedWriteRollsBackOperationAndChange()
    {
        // recordAndApply works inside the caller's transaction, so an exception after it takes
        // back both the log entry and the deletion.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, m_pool->write([&](Database& db) {
            EventOpRecord::recordAndApply(makeOp(m_eventId, "delete", std::nullopt, at(20)), db);
            throw std::runtime_error("caller failed later in the same write");
        }));
        QCOMPARE(opCount(), 0);
        QVERIFY(!stored().isDeleted);
    }

    void unsyncedOperationsOldestFirstThenMarked()
    {
        for (int i = 0; i < 5; ++i) {
            // Times run against the numbering: op-0 is at(50) and op-4 at(46), so oldest first
            // means op-4 down to op-0. With op-2 already synced, a limit of 3 gives op-4, op-3 and
            // op-1.
            EventOpRecord op = makeOp(m_eventId, "meta", QString(R"({"n":%1})").arg(i), at(50 - i), QString("op-%1").arg(i));
            op.synced = i == 2;
            record(op);
        }
        auto ids = [](const std::vector<EventOpRecord>& ops) {
            QStringList list;
            for (const auto& op : ops)
                list << op.id;
            return list;
        };
        const auto batch = m_pool->read([](Database& db) { return EventOpRecord::fetchUnsynced(db, 3); });
        QCOMPARE(ids(batch), QStringList({"op-4", "op-3", "op-1"}));

        // An id that is not in the log is passed over without an error, and the others are still
        // marked.
        m_pool->write([&](Database& db) { EventOpRecord::markSynced({"op-4", "op-3", "no-such-op"}, db); });
        QCOMPARE(ids(m_pool->read([](Database& db) { return EventOpRecord::fetchUnsynced(db, 200); })),
                 QStringList({"op-1", "op-0"}));
    }

    void markSyncedHandlesEmptyAndLargeLists()
    {
        // An empty list runs no statement: not even against a missing table.
        DatabasePool bare(TestDatabase::newPath(QStringLiteral("bare")));
        bare.write([](Database& db) { EventOpRecord::markSynced({}, db); });

        QStringList ids;
        m_pool->write([&](Database& db) {
            for (int i = 0; i < 200; ++i) {
                EventOpRecord op = makeOp(m_eventId, "undelete", std::nullopt, at(i));
                op.synced = false;
                // Inserted straight into the log without being applied, since only the synced flag
                // matters here.
                Records::insert(db, op);
                ids << op.id;
            }
        });
        m_pool->write([&](Database& db) { EventOpRecord::markSynced(ids, db); });
        // The limit is above the 200 inserted, so a single operation left unmarked would show up.
        QVERIFY(m_pool->read([](Database& db) { return EventOpRecord::fetchUnsynced(db, 1000); }).empty());
    }
};

ZX_TEST_MAIN(TestEventOps)
#include "TestEventOps.moc"
