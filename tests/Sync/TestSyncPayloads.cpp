/*
 * Checks SyncService's payload functions by feeding them hand-built JSON and comparing the result
 * with an expected event, stored row, payload or file. The helpers build one well-formed event and
 * one well-formed operation, and each data row bends a single detail of them. Before each row
 * init() makes a fresh migrated database with one stored event and a key manager holding key 'k';
 * tests with a keyHeld column then rebuild the manager. Data sealed under 'k' can therefore be
 * opened, while data sealed under 'z' stands for a key this device lacks. Some tests feed a built
 * payload back into the receiving side, so both directions have to agree on names and formats.
 */
#include "../Keys/KeyRingFixture.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/SecureBytes.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

// What travels inside the mailbox envelopes: received events opened with
// the content key, received operations stored in a real SQLite file, rows
// stored sealed opened later, the payloads the push builds, the rows it
// marks, and the media file an event has. The content key manager is the
// real one over the in-memory keychains.
using namespace KeyRingFixture;

namespace {

// Lies two years after the times in the payloads and has 400 ms, so a row that fell back to the
// clock cannot be mistaken for one that kept its own time.
const QDateTime kNow(QDate(2026, 4, 2), QTime(10, 20, 30, 400), Qt::UTC);
// The tests compare ids as exact text, so the capitals matter: code that turned the id to lower
// case on the way would fail them.
const QString kEvent = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
const QString kOp = QStringLiteral("op-1");
// Marks an absent value in a QString column, where an empty text would be ambiguous. For a stored
// operation it means a null payload; for the envelope test it means that no envelope is built at
// all.
const QString kNone = QStringLiteral("<none>");

// A sealed text under the key filled with `fill`, in the form the
// version 1 account sends; the manager under test holds key 'k'.
QString sealedWith(char fill, const QString& plain)
{
    // Seals through the static encrypt() and not through m_keys, because Qt Test runs a _data
    // function before init(), when no manager exists yet.
    const auto box = E2EEManager::encrypt(plain.toUtf8(), SecureBytes::copyOf(key(fill)));
    return QStringLiteral("e2ee:v1:") + Base64::encode(*box);
}

// Uses the key that holdKey(true) installs, so the result opens whenever a row has keyHeld true.
QString sealed(const QString& plain)
{
    return sealedWith('k', plain);
}

// QJsonObject keeps its keys sorted, so equal objects give equal text and the stored payload can
// be compared as a string: {"title","isFavorite"} in either order of insertion comes out with
// isFavorite first.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Content and metadata are QJsonValue so that a test can pass plain text, sealed text or a wrapper
// object. The optional fields parent_id, file_url and thumbnail_url are left out, which shows that
// an event decodes without them.
QJsonObject eventPayload(const QJsonValue& content, const QJsonValue& metadata)
{
    return {{"id", kEvent},
            {"channel", "clipboard.items"},
            {"type", "text"},
            {"source_device", "mac-B"},
            {"source_plugin", "clipboard"},
            {"author", "system"},
            {"content_type", "text"},
            {"content", content},
            {"metadata", metadata},
            {"is_deleted", false},
            {"encrypted", true},
            {"created_at", "2024-05-01T12:34:56Z"},
            {"updated_at", "2024-05-01T12:34:56Z"}};
}

// Entries in extra win over the defaults, since insert() replaces an existing key:
// opPayload("delete", {{"kind", 1}}) gives a payload whose kind is the number 1.
QJsonObject opPayload(const QString& kind, const QJsonObject& extra = {})
{
    QJsonObject payload{{"id", kOp},
                        {"event_id", kEvent},
                        {"channel", "clipboard.items"},
                        {"kind", kind},
                        {"origin_device", "mac-B"},
                        {"created_at", "2024-05-01T12:34:56Z"}};
    for (auto entry = extra.begin(); entry != extra.end(); ++entry)
        payload.insert(entry.key(), entry.value());
    return payload;
}

// Takes the object by value, so the change is made to a copy and the payload passed in can be used
// again. The same holds for without().
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// The metadata already has "pinned" so that a merged patch can be told from one that replaces it,
// and updatedAt lies before the operations' time so that a change to it shows.
EventRecord storedEvent()
{
    EventRecord row;
    row.id = kEvent;
    row.channel = QStringLiteral("clipboard.items");
    row.type = QStringLiteral("text");
    row.sourceDevice = QStringLiteral("mac-B");
    row.sourcePlugin = QStringLiteral("clipboard");
    row.content = QStringLiteral("before");
    row.metadata = QStringLiteral("{\"pinned\":true}");
    row.createdAt = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    row.updatedAt = row.createdAt;
    // Derived from createdAt so that the two forms of the creation time agree: midnight UTC on 1
    // January 2024 gives 1704067200000.
    row.createdMs = row.createdAt.toMSecsSinceEpoch();
    row.synced = true;
    return row;
}

// The 789 ms are there to be dropped: the envelope tests expect created_at to read 12:34:56Z, in
// whole seconds. A payload of nullopt means an operation without a patch.
EventOpRecord op(const std::optional<QString>& payload)
{
    EventOpRecord row;
    row.id = kOp;
    row.eventId = kEvent;
    row.channel = QStringLiteral("clipboard.items");
    row.kind = EventOpRecord::metaKind;
    row.payload = payload;
    row.originDevice = QStringLiteral("mac-A");
    row.createdAt = QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789), Qt::UTC);
    return row;
}

using Fields = std::optional<std::pair<std::optional<QString>, QString>>;

} // namespace

// Lets Fields be a test column. The outer optional says whether there is anything to write back;
// in the pair, the content may be absent while the metadata is always a text. The macro
// specializes a Qt template, so it has to stand at global scope, after the unnamed namespace has
// closed.
Q_DECLARE_METATYPE(Fields)

class TestSyncPayloads : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // Replaced as a whole by holdKey(), so a reference to the manager taken before that call
    // dangles after it; the tests dereference the pointer at the point of use.
    std::unique_ptr<E2EEManager> m_keys;

    // Version 1 account: key 'k' held, or none.
    void holdKey(bool held)
    {
        // The old manager goes first, then the keychains are cleared, then the new manager is
        // built over them. This keeps a manager from outliving the keychain state it was made
        // with, and a key from an earlier row from reaching a row that should have none.
        m_keys.reset();
        TestKeychains::reset();
        m_keys = makeManager({1, held ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});
    }

    // Gives nothing when no operation has the id, so callers check the result before reading it,
    // or know that the row was just stored.
    std::optional<EventOpRecord> storedOp(const QString& id)
    {
        return m_pool->read([&](Database& db) { return Records::fetchOne<EventOpRecord>(db, "id = ?", {id}); });
    }
    // Counts every operation in the database, which works as a check only because each row starts
    // with a new one that has none.
    qint64 opCount()
    {
        return m_pool->read([](Database& db) { return Records::fetchCount<EventOpRecord>(db); });
    }
    // Reads the row again on each call, so successive checks see the latest write. The result is
    // dereferenced at once: the event init() inserted must still be there, which holds after a
    // delete operation too, since that sets isDeleted and keeps the row.
    EventRecord event()
    {
        return *m_pool->read([](Database& db) { return EventRecord::fetchOneByKey(db, kEvent); });
    }

private slots:
    // Qt Test calls this before each data row, not just once per test function, so nothing that
    // one row stores can influence the next. The clock is fixed first so that whatever follows
    // already sees kNow.
    void init()
    {
        Clock::setNowProvider([] { return kNow; });
        m_pool = TestDatabase::migratedPool(QStringLiteral("payloads"));
        m_pool->write([](Database& db) { Records::insert(db, storedEvent()); });
        holdKey(true);
    }

    // Runs after a failed row as well. The clock provider is static state that outlives the row,
    // so it is put back here and not left to the next init().
    void cleanup()
    {
        m_keys.reset();
        m_pool.reset();
        Clock::reset();
    }

    // Sealed fields open when this device holds their key and stay as
    // received otherwise; a payload of the wrong shape decodes to nothing.
    void decodeRemoteEvent_data()
    {
        // The content and metadata columns are what the decoded event must hold. In a row with
        // decodes false they are fillers, because the test returns before it looks at them.
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QJsonValue>("content");
        QTest::addColumn<QJsonObject>("metadata");

        const QJsonObject plainMeta{{"pinned", true}};
        const QJsonObject favourite{{"isFavorite", true}};
        // Kept in a variable because the same sealed text is both sent and expected back; the
        // comparison then does not rest on two sealings of "hello" coming out equal.
        const QString other = sealedWith('z', "hello");
        // Sealed metadata travels as an object with the single key "_encrypted", whose value is
        // the sealed JSON text of the real object. Opening it replaces the whole wrapper, so
        // {"_encrypted": ...} becomes {"isFavorite": true}.
        const QJsonObject sealedMeta{{"_encrypted", sealed(compact(favourite))}};
        const QJsonObject otherMeta{{"_encrypted", sealedWith('z', compact(favourite))}};
        // Opens under the held key but yields an array. Metadata has to be an object, so the
        // wrapper is expected to stay, just as when the key is wrong.
        const QJsonObject arrayMeta{{"_encrypted", sealed("[1,2]")}};
        const QJsonObject numberMeta{{"_encrypted", 5}};

        QTest::newRow("sealed content opens") << true << eventPayload(sealed("hello"), plainMeta) << true
                                              << QJsonValue("hello") << plainMeta;
        QTest::newRow("content under another key stays sealed")
            << true << eventPayload(other, plainMeta) << true << QJsonValue(other) << plainMeta;
        // Sealed under 'k', yet this row holds no key: the event still decodes and carries the
        // sealed text, which can be opened later once a key arrives.
        const QString mine = sealed("hello");
        QTest::newRow("no key: content stays sealed")
            << false << eventPayload(mine, plainMeta) << true << QJsonValue(mine) << plainMeta;
        QTest::newRow("_encrypted metadata opens")
            << true << eventPayload("x", sealedMeta) << true << QJsonValue("x") << favourite;
        QTest::newRow("no key: _encrypted kept") << false << eventPayload("x", sealedMeta) << true << QJsonValue("x")
                                                 << sealedMeta;
        QTest::newRow("_encrypted under another key kept")
            << true << eventPayload("x", otherMeta) << true << QJsonValue("x") << otherMeta;
        QTest::newRow("_encrypted opening to an array kept")
            << true << eventPayload("x", arrayMeta) << true << QJsonValue("x") << arrayMeta;
        QTest::newRow("_encrypted not a text kept")
            << true << eventPayload("x", numberMeta) << true << QJsonValue("x") << numberMeta;
        QTest::newRow("plain content and metadata") << true << eventPayload("x", plainMeta) << true << QJsonValue("x")
                                                    << plainMeta;
        // The only row here that gives no event: a field of the wrong type makes the payload
        // unusable, while a sealed field that does not open does not.
        QTest::newRow("id a number") << true << with(eventPayload("x", plainMeta), "id", 7)
                                     << false << QJsonValue() << QJsonObject();
    }
    void decodeRemoteEvent()
    {
        QFETCH(bool, keyHeld);
        QFETCH(QJsonObject, payload);
        QFETCH(bool, decodes);
        QFETCH(QJsonValue, content);
        QFETCH(QJsonObject, metadata);
        // init() has already installed key 'k', so the manager is rebuilt to match the row before
        // anything is decoded.
        holdKey(keyHeld);

        const std::optional<SyncEvent> event = SyncService::decodeRemoteEvent(payload, *m_keys);
        QCOMPARE(event.has_value(), decodes);
        if (!decodes)
            return;
        // The expected content is a JSON text, so toString() gives it unchanged; for sealed rows
        // this proves that the prefix and body came through untouched.
        QCOMPARE(event->content, std::optional<QString>(content.toString()));
        QCOMPARE(AnyCodable::mapToJson(event->metadata), metadata);
        QCOMPARE(event->id, kEvent);
    }

    // Wrong types in any field: no event, never a crash, with or without a
    // key (the opening steps look at "content" and "metadata" first).
    void decodeRemoteEventWrongTypes_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        // None of the three is a text or an object, so each is wrong for every field named below.
        // Fields that hold a flag are not in the list, since true would be valid there, and get
        // their own rows further down.
        const QList<QJsonValue> wrong{QJsonValue(7), QJsonValue(QJsonArray{1}), QJsonValue(true)};
        for (const char* name : {"id", "channel", "type", "source_device", "source_plugin", "author", "content_type",
                                 "content", "metadata", "created_at", "updated_at"}) {
            const QString field = QString::fromLatin1(name);
            for (const QJsonValue& value : wrong) {
                if (field == "metadata" && value.isObject())
                    continue;
                // A JSON document can only have an array or object at its top, so the value is
                // wrapped to be printed. The rows are then named "id [7]", "id [[1]]" and "id
                // [true]".
                QTest::addRow("%s %s", qPrintable(field), qPrintable(QJsonDocument(QJsonArray{value}).toJson(
                                                              QJsonDocument::Compact)))
                    << field << value;
            }
        }
        QTest::newRow("metadata a text") << "metadata" << QJsonValue("{}");
        QTest::newRow("is_deleted a text") << "is_deleted" << QJsonValue("false");
        QTest::newRow("encrypted a number") << "encrypted" << QJsonValue(1);
        // This field and the two URL fields below may be missing, as the other test shows, but one
        // that is present with the wrong type still rejects the event.
        QTest::newRow("parent_id a number") << "parent_id" << QJsonValue(7);
        QTest::newRow("file_url an array") << "file_url" << QJsonValue(QJsonArray{"u"});
        QTest::newRow("thumbnail_url an object") << "thumbnail_url" << QJsonValue(QJsonObject{{"u", 1}});
        QTest::newRow("id null") << "id" << QJsonValue(QJsonValue::Null);
    }
    void decodeRemoteEventWrongTypes()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        // Everything but the field under test is valid and sealed, so with a key the opening steps
        // really run. When the field is "content" or "metadata", the wrong value takes the place
        // of the sealed one and those steps meet it first.
        QJsonObject payload = eventPayload(sealed("hello"), QJsonObject{{"_encrypted", sealed("{}")}});
        payload.insert(field, value);
        // Without a key the opening steps have nothing to work with, so the second pass shows that
        // the refusal does not depend on them.
        for (const bool keyHeld : {true, false}) {
            holdKey(keyHeld);
            QVERIFY(!SyncService::decodeRemoteEvent(payload, *m_keys));
        }
        QVERIFY(!SyncService::decodeRemoteEvent(QJsonObject(), *m_keys));
    }

    // A received operation, stored synced: the patch taken from
    // "patch_encrypted" when it opens, else "patch"; defaults for the
    // channel, origin and time; records without their ids or with another
    // kind are handled by storing nothing. Every row gives true.
    void applyRemoteOp_data()
    {
        // The channel, origin, opPayload and createdAt columns describe the stored row and are
        // read only where stored is true.
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("opPayload");
        QTest::addColumn<QDateTime>("createdAt");

        // The two patches differ in the value of isFavorite, and b has a title as well, so the
        // stored text shows which one was taken.
        const QJsonObject a{{"isFavorite", false}};
        const QJsonObject b{{"isFavorite", true}, {"title", "B"}};
        const QDateTime stamp(QDate(2024, 5, 1), QTime(12, 34, 56), Qt::UTC);
        const QString ch = QStringLiteral("clipboard.items");
        const QString mac = QStringLiteral("mac-B");

        // Both forms are present and the sealed one opens, so it wins. The rows after the next one
        // spoil the sealed form in different ways, and each then has to fall back to the plain
        // patch A.
        QTest::newRow("patch A, patch_encrypted B: B")
            << true << opPayload("meta", {{"patch", a}, {"patch_encrypted", sealed(compact(b))}}) << true << ch << mac
            << compact(b) << stamp;
        QTest::newRow("patch_encrypted alone, no patch")
            << true << opPayload("meta", {{"patch_encrypted", sealed(compact(b))}}) << true << ch << mac << compact(b)
            << stamp;
        QTest::newRow("patch_encrypted under another key: A")
            << true << opPayload("meta", {{"patch", a}, {"patch_encrypted", sealedWith('z', compact(b))}}) << true
            << ch << mac << compact(a) << stamp;
        QTest::newRow("no key: A") << false
                                   << opPayload("meta", {{"patch", a}, {"patch_encrypted", sealed(compact(b))}})
                                   << true << ch << mac << compact(a) << stamp;
        QTest::newRow("patch_encrypted opening to an array: A")
            << true << opPayload("meta", {{"patch", a}, {"patch_encrypted", sealed("[1]")}}) << true << ch << mac
            << compact(a) << stamp;
        // Has the right prefix, but what follows is not Base64, so this fails before any key comes
        // into play.
        QTest::newRow("patch_encrypted garbage: A")
            << true << opPayload("meta", {{"patch", a}, {"patch_encrypted", "e2ee:v1:%%%"}}) << true << ch << mac
            << compact(a) << stamp;
        QTest::newRow("patch_encrypted a number: A")
            << true << opPayload("meta", {{"patch", a}, {"patch_encrypted", 7}}) << true << ch << mac << compact(a)
            << stamp;
        // An empty patch is stored as a null payload and not as "{}", which makes it the same as
        // no patch at all.
        QTest::newRow("empty patch: no payload text")
            << true << opPayload("delete", {{"patch", QJsonObject()}}) << true << ch << mac << kNone << stamp;
        QTest::newRow("no patch: no payload text") << true << opPayload("undelete") << true << ch << mac << kNone
                                                   << stamp;
        // The text would parse as an object, but a patch has to arrive as a JSON object; it is not
        // parsed, and the operation is stored without one.
        QTest::newRow("patch a text: no payload text")
            << true << opPayload("meta", {{"patch", "{\"a\":1}"}}) << true << ch << mac << kNone << stamp;
        // The two defaults differ: a missing channel becomes "*" and a missing origin an empty
        // text. Neither keeps the operation from being stored.
        QTest::newRow("no channel, no origin: \"*\" and \"\"")
            << true << without(without(opPayload("content", {{"patch", QJsonObject{{"content", "c"}}}}), "channel"),
                               "origin_device")
            << true << "*" << "" << compact({{"content", "c"}}) << stamp;
        QTest::newRow("channel and origin numbers: \"*\" and \"\"")
            << true << opPayload("delete", {{"channel", 5}, {"origin_device", false}}) << true << "*" << "" << kNone
            << stamp;
        // Milliseconds survive the trip through the database: 12:34:56.250Z is read back as the
        // usual stamp plus 250 ms.
        QTest::newRow("fractional created_at") << true << opPayload("delete", {{"created_at", "2024-05-01T12:34:56.250Z"}})
                                               << true << ch << mac << kNone << stamp.addMSecs(250);
        // Without a usable time the operation is stored with the clock's time, here kNow. The next
        // two rows reach the same fallback with a text that is no date and with a number.
        QTest::newRow("created_at missing: now")
            << true << without(opPayload("delete"), "created_at") << true << ch << mac << kNone << kNow;
        QTest::newRow("created_at unparsable: now")
            << true << opPayload("delete", {{"created_at", "yesterday"}}) << true << ch << mac << kNone << kNow;
        QTest::newRow("created_at a number: now")
            << true << opPayload("delete", {{"created_at", 1714566896}}) << true << ch << mac << kNone << kNow;

        // Filler for the rows below, which store nothing. Each lacks a usable kind, id or
        // event_id, and unlike the channel, origin and time these have no default.
        const QDateTime none;
        QTest::newRow("unknown kind") << true << opPayload("rename") << false << "" << "" << "" << none;
        // Kinds are matched exactly, so "Delete" counts as unknown just as "rename" does.
        QTest::newRow("kind in another case") << true << opPayload("Delete") << false << "" << "" << "" << none;
        QTest::newRow("kind a number") << true << opPayload("delete", {{"kind", 1}}) << false << "" << "" << "" << none;
        QTest::newRow("no id") << true << without(opPayload("delete"), "id") << false << "" << "" << "" << none;
        QTest::newRow("id a number") << true << opPayload("delete", {{"id", 1}}) << false << "" << "" << "" << none;
        QTest::newRow("no event_id") << true << without(opPayload("delete"), "event_id") << false << "" << "" << ""
                                     << none;
        // The array holds the right id, but it is not unwrapped: the field itself has to be a
        // text.
        QTest::newRow("event_id an array")
            << true << opPayload("delete", {{"event_id", QJsonArray{kEvent}}}) << false << "" << "" << "" << none;
        QTest::newRow("empty payload") << true << QJsonObject() << false << "" << "" << "" << none;
    }
    void applyRemoteOp()
    {
        QFETCH(bool, keyHeld);
        QFETCH(QJsonObject, payload);
        QFETCH(bool, stored);
        QFETCH(QString, channel);
        QFETCH(QString, origin);
        // This local hides the helper function of the same name for the rest of the test, so
        // payloads have to be built in the _data function.
        QFETCH(QString, opPayload);
        QFETCH(QDateTime, createdAt);
        holdKey(keyHeld);

        // Rejected records give true as well, so the return value alone proves little; the count
        // below tells the two outcomes apart.
        QVERIFY(SyncService::applyRemoteOp(payload, *m_keys, *m_pool));
        // Counts and does not look up by id, because some rejected payloads have no id to look
        // for.
        QCOMPARE(opCount(), stored ? 1 : 0);
        if (!stored)
            return;
        const std::optional<EventOpRecord> row = storedOp(kOp);
        QVERIFY(row);
        QCOMPARE(row->eventId, kEvent);
        QCOMPARE(row->kind, payload.value("kind").toString());
        QCOMPARE(row->channel, channel);
        QCOMPARE(row->originDevice, origin);
        // A null payload is mapped to kNone, so the check tells it apart from a payload that was
        // stored as an empty text.
        QCOMPARE(row->payload.value_or(kNone), opPayload);
        QCOMPARE(row->createdAt, createdAt);
        QVERIFY(row->synced);
    }

    // The operation reaches its event in the same write; a repeated
    // delivery of the same id changes nothing; ids with "/" or ".." are only
    // database keys and are stored as given.
    void applyRemoteOpChangesEvent()
    {
        const QJsonObject patch{{"isFavorite", true}};
        QVERIFY(SyncService::applyRemoteOp(opPayload("meta", {{"patch_encrypted", sealed(compact(patch))}}), *m_keys,
                                           *m_pool));
        // The patch is merged into the metadata: "pinned" from the stored event stays and
        // "isFavorite" is added.
        QCOMPARE(event().metadataObject(), QJsonObject({{"pinned", true}, {"isFavorite", true}}));
        // The event takes the operation's own time, moving from 1 January to 1 May 2024, and not
        // the time of arrival, which would be kNow.
        QCOMPARE(event().updatedAt, QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56), Qt::UTC));

        QVERIFY(SyncService::applyRemoteOp(opPayload("delete", {{"id", "../del/1"}}), *m_keys, *m_pool));
        QVERIFY(event().isDeleted);
        QVERIFY(storedOp("../del/1"));
        // The same id again, now claiming "undelete": already recorded.
        QVERIFY(SyncService::applyRemoteOp(opPayload("undelete", {{"id", "../del/1"}}), *m_keys, *m_pool));
        // Had the second delivery been applied, its "undelete" would have cleared the flag. The id
        // decides whether an operation is new, not its contents.
        QVERIFY(event().isDeleted);
        // One row for "op-1" and one for "../del/1"; the repeated delivery added none.
        QCOMPARE(opCount(), 2);
    }

    // Only a failed write gives false, with its log line.
    void applyRemoteOpWriteFails()
    {
        // A pool without tables makes the write itself fail while the payload is good, so the
        // result cannot come from a rejected record. The log is captured from before the call, or
        // the line would be missed.
        std::unique_ptr<DatabasePool> noTables = TestDatabase::emptyPool(QStringLiteral("no-tables"));
        LogMark log;
        QVERIFY(!SyncService::applyRemoteOp(opPayload("delete"), *m_keys, *noTables));
        const QStringList lines = log.messages().filter(QStringLiteral("[Sync] Failed to apply op "));
        QCOMPARE(lines.size(), 1);
        // Checks the operation's id and the start of the SQLite error, and leaves the rest of the
        // message open because its wording and code come from the library.
        QVERIFY2(lines.first().startsWith(QStringLiteral("[Sync] Failed to apply op op-1: SQLite error ")),
                 qPrintable(lines.first()));
    }

    // A row stored sealed: the pair once every sealed field opens; nothing
    // when nothing was sealed or a sealed field still does not open.
    void openLockedFields_data()
    {
        // An expected value of Fields() means there is nothing to write back; the row keeps what
        // it has.
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<std::optional<QString>>("content");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<Fields>("expected");

        const QString plainMeta = QStringLiteral("{\"pinned\":true}");
        const QString sealedMeta = compact({{"_encrypted", sealed("{\"isFavorite\":true}")}});
        const QString otherMeta = compact({{"_encrypted", sealedWith('z', "{\"isFavorite\":true}")}});
        const QString opened = QStringLiteral("{\"isFavorite\":true}");
        const std::optional<QString> none;
        const std::optional<QString> text = QStringLiteral("hello");

        QTest::newRow("plain content, plain metadata") << true << text << plainMeta << Fields();
        // The pair always carries both fields, so metadata that was never sealed comes back
        // exactly as it was, ready to be written together with the opened content.
        QTest::newRow("sealed content opens, plain metadata")
            << true << std::optional(sealed("hello")) << plainMeta << Fields({text, plainMeta});
        QTest::newRow("both open") << true << std::optional(sealed("hello")) << sealedMeta
                                   << Fields({text, opened});
        // Absent content is not a sealed field, so it does not hold the metadata back, and it
        // stays absent in the pair.
        QTest::newRow("no content, sealed metadata opens") << true << none << sealedMeta << Fields({none, opened});
        QTest::newRow("plain content, sealed metadata opens")
            << true << text << sealedMeta << Fields({text, opened});
        QTest::newRow("content does not open") << true << std::optional(sealedWith('z', "hello")) << plainMeta
                                               << Fields();
        // All or nothing: the content alone would open, but the metadata is under key 'z', so no
        // pair is given and the row does not end up half opened.
        QTest::newRow("content opens, metadata does not")
            << true << std::optional(sealed("hello")) << otherMeta << Fields();
        QTest::newRow("no key") << false << std::optional(sealed("hello")) << sealedMeta << Fields();
        QTest::newRow("metadata not JSON, plain content") << true << text << "{not json" << Fields();
        // Metadata that is not JSON cannot be a sealed wrapper, so it does not block the content
        // and is passed through as it stands. In the row above nothing else was sealed, so the
        // same text gives no result.
        QTest::newRow("metadata not JSON, sealed content")
            << true << std::optional(sealed("hello")) << "{not json" << Fields({text, "{not json"});
        // The key name alone does not make a field sealed; its value must be a text with the
        // sealed prefix. Here "plain" has none, so the row counts as having nothing to open.
        QTest::newRow("_encrypted without the prefix") << true << text << compact({{"_encrypted", "plain"}})
                                                       << Fields();
        QTest::newRow("_encrypted a number") << true << text << compact({{"_encrypted", 3}}) << Fields();
        QTest::newRow("metadata an array") << true << text << "[\"_encrypted\"]" << Fields();
    }
    void openLockedFields()
    {
        QFETCH(bool, keyHeld);
        QFETCH(std::optional<QString>, content);
        QFETCH(QString, metadata);
        QFETCH(Fields, expected);
        holdKey(keyHeld);
        QCOMPARE(SyncService::openLockedFields(content, metadata, *m_keys), expected);
    }

    // The payload has no update time of its own set here; the dictionary must carry updated_at
    // with the same text as createdAt. Decoding the result as a received event then ties the
    // sender's field names and types to those the receiver asks for.
    void eventPayloadDictionaryCarriesUpdatedAt()
    {
        SyncEventPayload payload;
        payload.id = kEvent;
        payload.channel = QStringLiteral("clipboard.items");
        payload.type = QStringLiteral("text");
        payload.sourceDevice = QStringLiteral("mac-A");
        payload.sourcePlugin = QStringLiteral("clipboard");
        payload.author = QStringLiteral("system");
        payload.contentType = QStringLiteral("text");
        payload.content = QStringLiteral("hi");
        payload.createdAt = QStringLiteral("2024-05-01T12:34:56Z");

        const std::optional<QJsonObject> object = SyncService::eventPayloadDictionary(payload);
        QVERIFY(object);
        QJsonObject expected = payload.toJson();
        expected.insert("updated_at", "2024-05-01T12:34:56Z");
        QCOMPARE(*object, expected);
        // What the pull decodes on the other side.
        QVERIFY(SyncService::decodeRemoteEvent(*object, *m_keys));
    }

    // The operation given here does have a patch, {"a":1}, yet no patch key may appear: this is
    // the bare envelope, and the patch is added by opEnvelopePayloadWithPatch(). The time loses
    // its milliseconds, from 12:34:56.789 to 12:34:56Z.
    void opEnvelopePayloadHasSixKeys()
    {
        const QJsonObject expected{{"id", kOp},
                                   {"event_id", kEvent},
                                   {"channel", "clipboard.items"},
                                   {"kind", "meta"},
                                   {"origin_device", "mac-A"},
                                   {"created_at", "2024-05-01T12:34:56Z"}};
        QCOMPARE(SyncService::opEnvelopePayload(op(QStringLiteral("{\"a\":1}"))), expected);
    }

    // The patch goes plain only on an account that does not seal; sealed it
    // opens with the key; no patch key for an empty patch; nothing when
    // sealing is due and impossible.
    void opEnvelopePayloadWithPatch_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<std::optional<QString>>("opPayload");
        // Names the key under which the patch must travel. An empty text means an envelope without
        // a patch; kNone means no envelope.
        QTest::addColumn<QString>("patchKey");

        const std::optional<QString> patch = QStringLiteral("{\"isFavorite\":true}");
        const std::optional<QString> empty = QStringLiteral("{}");
        // Version 1 without a key is the account that does not seal, so the patch goes out
        // readable. With version 2 the same missing key stops the envelope, because that account
        // has to seal.
        QTest::newRow("plain account") << 1 << false << patch << "patch";
        QTest::newRow("key held") << 1 << true << patch << "patch_encrypted";
        QTest::newRow("version 2 with key") << 2 << true << patch << "patch_encrypted";
        QTest::newRow("version 2 without key: none") << 2 << false << patch << kNone;
        QTest::newRow("no payload") << 1 << true << std::optional<QString>() << "";
        QTest::newRow("empty payload, sealing account") << 1 << true << empty << "";
        // Sealing is due only for a patch with something in it, so this operation can be sent
        // although the account has no key at hand.
        QTest::newRow("empty payload, version 2 without key") << 2 << false << empty << "";
    }
    void opEnvelopePayloadWithPatch()
    {
        QFETCH(int, version);
        QFETCH(bool, keyHeld);
        QFETCH(std::optional<QString>, opPayload);
        QFETCH(QString, patchKey);
        // Repeats the steps of holdKey(), which always sets up a version 1 account, because the
        // version varies here. The order is the same for the same reason.
        m_keys.reset();
        TestKeychains::reset();
        m_keys = makeManager({version, keyHeld ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});

        const EventOpRecord row = op(opPayload);
        const std::optional<QJsonObject> payload = SyncService::opEnvelopePayloadWithPatch(row, *m_keys);
        if (patchKey == kNone) {
            QVERIFY(!payload);
            return;
        }
        QVERIFY(payload);
        // Whatever the patch, the other six fields must equal the bare envelope, so both patch
        // keys are taken off a copy before comparing.
        QJsonObject base = *payload;
        base.remove("patch");
        base.remove("patch_encrypted");
        QCOMPARE(base, SyncService::opEnvelopePayload(row));
        // Six fields plus at most one patch key. The count rules out an envelope with both keys,
        // which would send the readable patch beside the sealed one.
        QCOMPARE(payload->size(), patchKey.isEmpty() ? 6 : 7);
        if (patchKey == "patch") {
            QCOMPARE(payload->value("patch").toObject(), QJsonObject({{"isFavorite", true}}));
        } else if (patchKey == "patch_encrypted") {
            const QString text = payload->value("patch_encrypted").toString();
            // The sealed text must not show the field name in the clear; that it holds the right
            // patch is checked by opening it on the next line.
            QVERIFY(!text.contains("isFavorite"));
            QCOMPARE(m_keys->openJSON(text), std::optional(QJsonObject({{"isFavorite", true}})));
            // And a receiver stores the same patch.
            QVERIFY(SyncService::applyRemoteOp(*payload, *m_keys, *m_pool));
            // The receiver stores the opened patch as compact JSON, so it matches the text the
            // sender started from, character by character.
            QCOMPARE(storedOp(kOp)->payload, opPayload);
        }
    }

    // The rows are local ids, while accepted holds envelope ids; the fixed map in the test links
    // them as a to e1, b to e2 and c to e3. The excluded ids are local ones again.
    void acceptedIDs_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("accepted");
        QTest::addColumn<QStringList>("excluding");
        QTest::addColumn<QStringList>("expected");

        // e1 and e3 are accepted, which stand for a and c; c is excluded, b was not accepted, and
        // a is left.
        QTest::newRow("accepted, less excluded") << QStringList{"a", "b", "c"} << QStringList{"e1", "e3"}
                                                 << QStringList{"c"} << QStringList{"a"};
        QTest::newRow("order of the rows kept") << QStringList{"c", "b", "a"} << QStringList{"e3", "e2", "e1"}
                                                << QStringList() << QStringList{"c", "b", "a"};
        // The accepted set contains an empty text on purpose. Looking up "x" in the hash with a
        // plain value() gives an empty text, which would match it; a row without an envelope must
        // still not count as accepted.
        QTest::newRow("row without an envelope") << QStringList{"a", "x"} << QStringList{"e1", ""} << QStringList()
                                                 << QStringList{"a"};
        QTest::newRow("nothing accepted") << QStringList{"a", "b"} << QStringList() << QStringList() << QStringList();
    }
    void acceptedIDs()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, accepted);
        QFETCH(QStringList, excluding);
        QFETCH(QStringList, expected);
        const QHash<QString, QString> envelopes{{"a", "e1"}, {"b", "e2"}, {"c", "e3"}};
        // Both lists are turned into sets, so they carry no order, and the order of the result can
        // only come from the rows.
        QCOMPARE(SyncService::acceptedIDs(rows, envelopes, QSet<QString>(accepted.begin(), accepted.end()),
                                          QSet<QString>(excluding.begin(), excluding.end())),
                 expected);
    }

    // Images only inside the images folder, links resolved; recordings by
    // the file name that ends the path, inside the audio folder only; a
    // non-empty file either way. Pages and other devices have set paths on
    // events, so a path to any other file, however it is spelled, is no
    // media file.
    void hasMediaFile_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<std::optional<QString>>("contentPath");
        QTest::addColumn<bool>("expected");

        // Files under the root: image.png, empty.png, secret (all but the
        // empty ones non-empty); audio/rec1.m4a, audio/empty.m4a. In the
        // images folder ("#/"): kept.png, blank.png, a link out.png to the
        // root's secret and a link inside.png to kept.png. "<root>" is the
        // root spelled from the images folder with "..".
        const auto at = [](const QString& path) { return std::optional<QString>("@/" + path); };
        // The prefixes "@/" and "#/" are placeholders, since the temporary root does not exist
        // until the row runs; the test replaces them with the real folders.
        const auto images = [](const QString& path) { return std::optional<QString>("#/" + path); };
        QTest::newRow("image in the images folder") << "image" << "image" << images("kept.png") << true;
        QTest::newRow("empty image") << "image" << "image" << images("blank.png") << false;
        QTest::newRow("missing image") << "image" << "image" << images("gone.png") << false;
        QTest::newRow("image without a path") << "image" << "image" << std::optional<QString>() << false;
        QTest::newRow("image file outside the images folder is no media file (was: any path)")
            << "image" << "image" << at("image.png") << false;
        // The file exists and is not empty, so the refusal can only come from where it lies.
        // Comparing the beginning of the path would not be enough, as this one does begin with the
        // images folder.
        QTest::newRow("image path leaving the images folder by \"..\"")
            << "image" << "image" << images("<root>/secret") << false;
        QTest::newRow("link in the images folder pointing out") << "image" << "image" << images("out.png") << false;
        // Links are judged by what they lead to: this one ends at kept.png in the same folder and
        // is accepted, while out.png above ends at a file outside.
        QTest::newRow("link in the images folder to one of its files")
            << "image" << "image" << images("inside.png") << true;
        // A file of this name is in the images folder, but a bare image name is not looked up
        // there. Recordings differ: they go by file name alone.
        QTest::newRow("relative image path") << "image" << "image" << std::optional<QString>("kept.png") << false;
        QTest::newRow("recording by name in the folder")
            << "recording" << "audio" << std::optional<QString>("rec1.m4a") << true;
        QTest::newRow("a full path is looked up by its file name in the folder")
            << "recording" << "audio" << std::optional<QString>("/x/y/rec1.m4a") << true;
        QTest::newRow("a full path to a file outside, by a name the folder lacks")
            << "recording" << "audio" << at("secret") << false;
        // The last part of the path is empty, and rec1.m4a before the separator must not be taken
        // in its place, although the folder has such a file.
        QTest::newRow("a path ending in a separator names no file")
            << "recording" << "audio" << std::optional<QString>("/x/rec1.m4a/") << false;
        QTest::newRow("empty recording") << "recording" << "audio" << std::optional<QString>("empty.m4a") << false;
        QTest::newRow("recording path outside the folder")
            << "recording" << "audio" << at("image.png") << false;
        QTest::newRow("\"..\" never leaves the folder")
            << "recording" << "audio" << std::optional<QString>("/x/y/..") << false;
        // Only the last part, "secret", is used, and the audio folder has no such file. The one in
        // the root, which the path would reach from the audio folder, must not be found.
        QTest::newRow("\"../secret\" looked up inside the folder")
            << "recording" << "audio" << std::optional<QString>("../secret") << false;
        QTest::newRow("\".\" is no file name") << "recording" << "audio" << std::optional<QString>("/x/.") << false;
        QTest::newRow("recording without a path") << "recording" << "audio" << std::optional<QString>() << false;
        // The type decides first: an event that is neither an image nor a recording has no media
        // file, even if its path leads to a real, non-empty one.
        QTest::newRow("text with a path") << "text" << "text" << at("image.png") << false;
    }
    void hasMediaFile()
    {
        QFETCH(QString, type);
        QFETCH(QString, contentType);
        QFETCH(std::optional<QString>, contentPath);
        QFETCH(bool, expected);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkdir("audio"));
        const QString images = ClipboardPersistence::imagesDirectory();
        // This folder is not under the temporary root, so it survives from row to row. It is
        // emptied because QFile::link() fails when the link's name is already taken. Everything in
        // it is removed, so imagesDirectory() must name a folder that a test may clear.
        QDir(images).removeRecursively();
        QVERIFY(QDir().mkpath(images));
        // The file is closed when the lambda ends, so its bytes are on disk before the check. A
        // failed QVERIFY leaves the lambda and not the test, but the row is still reported as
        // failed.
        const auto write = [&](const QString& path, const QByteArray& bytes) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write(root.filePath("image.png"), "png");
        write(root.filePath("empty.png"), "");
        write(root.filePath("secret"), "secret");
        write(root.filePath("audio/rec1.m4a"), "m4a");
        write(root.filePath("audio/empty.m4a"), "");
        write(images + "/kept.png", "png");
        write(images + "/blank.png", "");
        QVERIFY(QFile::link(root.filePath("secret"), images + "/out.png"));
        QVERIFY(QFile::link(images + "/kept.png", images + "/inside.png"));

        EventRecord row = storedEvent();
        row.type = type;
        row.contentType = contentType;
        // Turns a placeholder into a real path: "@/secret" becomes the root's secret, and
        // "#/kept.png" keeps its slash and is appended to the images folder. "<root>" becomes the
        // relative way from the images folder to the root, so that the path starts inside the
        // folder and climbs out through "..". Paths with neither prefix are used as given.
        if (contentPath && contentPath->startsWith("@/"))
            contentPath = root.filePath(contentPath->mid(2));
        else if (contentPath && contentPath->startsWith("#/"))
            contentPath = images + contentPath->mid(1).replace("<root>", QDir(images).relativeFilePath(root.path()));
        row.contentPath = contentPath;
        QCOMPARE(SyncService::hasMediaFile(row, root.filePath("audio")), expected);
    }

    // A recording's full path is only where it lived on the device that
    // made it: what is read is the file of that name in this folder, never
    // a file at the path, here or one folder up.
    void recordingReadFromTheAudioFolderOnly_data()
    {
        QTest::addColumn<QString>("contentPath");
        // The bytes tell which file was opened; an empty value means that none was.
        QTest::addColumn<QByteArray>("read");
        QTest::newRow("full path to a file of the same name outside") << "@/outside/rec1.m4a" << QByteArray("ours");
        // Taken literally from the audio folder, this path leads to the root's own rec1.m4a, which
        // reads "beside". Only the file name counts, so "ours" is expected.
        QTest::newRow("\"../\" to a file beside the folder") << "../rec1.m4a" << QByteArray("ours");
        QTest::newRow("full path to a file the folder lacks") << "@/outside/only-outside.m4a" << QByteArray();
        QTest::newRow("\"..\" at the end") << "@/outside/.." << QByteArray();
    }
    void recordingReadFromTheAudioFolderOnly()
    {
        QFETCH(QString, contentPath);
        QFETCH(QByteArray, read);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("audio") && QDir(root.path()).mkpath("outside"));
        // The three files called rec1.m4a have different contents, so reading the wrong one shows
        // in the comparison. The first pair spells out its type so that the others can be plain
        // braces.
        for (const auto& [path, bytes] : {std::pair<QString, QByteArray>{"audio/rec1.m4a", "ours"},
                                          {"outside/rec1.m4a", "theirs"},
                                          {"rec1.m4a", "beside"},
                                          {"outside/only-outside.m4a", "theirs"}}) {
            // Closed at the end of each pass, so all four files are complete before one of them is
            // opened for reading.
            QFile file(root.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        EventRecord row = storedEvent();
        row.type = "recording";
        row.contentType = "audio";
        row.contentPath = contentPath.startsWith("@/") ? root.filePath(contentPath.mid(2)) : contentPath;
        const std::unique_ptr<QFile> file = SyncService::openMediaFile(row, root.filePath("audio"));
        // A null file and an empty one would both compare as empty bytes; no file written here is
        // empty, so an empty result means that nothing was opened.
        QCOMPARE(file ? file->readAll() : QByteArray(), read);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc file has to be included
// after it; without that the class's meta-object code is not built and Qt Test cannot find the
// test slots.
ZX_TEST_MAIN(TestSyncPayloads)
#include "TestSyncPayloads.moc"
