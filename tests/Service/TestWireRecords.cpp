/*
 * Tests the JSON records and the date texts by tables of input and expected result. A map
 * describes each record kind by a complete object, its fields and a type-erased round trip; the
 * data function derives broken variants from it by changing one key at a time, and the test finds
 * the round trip again by the kind's name. Separate tests set or read the C++ members directly,
 * which ties each key to its member. The date tests cover reading, refusal and writing, and feed
 * the written text back to the reader.
 */
#include "Database/SyncItemPayload.h"
#include "Service/MailboxEnvelope.h"
#include "Service/RegisterResponse.h"
#include "Service/ServerDate.h"
#include "Service/SyncEvent.h"
#include "Service/SyncEventPayload.h"
#include "Service/SyncWebSocketMessage.h"
#include "Service/TokenPair.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <functional>

// The records exchanged with the service: each read from good and broken
// objects (a required field missing, null or of another kind, optional
// fields missing or null, unknown keys) and written back; and the strict
// reader of the service's date texts.
namespace {

using Object = std::optional<QJsonObject>;

// Decides which results the derived rows expect. optionalText may be missing or null,
// flagDefaultFalse then reads as false, and the remaining kinds are required. jsonText is text
// that itself holds JSON; its derived rows are those of text, and its contents get rows of their
// own.
enum class Field { text, optionalText, flag, flagDefaultFalse, object, anyObject, integer, uuid, jsonText };

// One entry of the record table. The complete object must already be in the form the record
// writes, since its own row expects it back unchanged: ids in upper case, JSON text compact. A key
// absent from the field list gets no missing, null or wrong-kind rows.
struct RecordKind {
    QJsonObject complete;
    QList<QPair<QString, Field>> fields;
    // Reads the object and writes the record again; nothing when unreadable.
    std::function<Object(const QJsonObject&)> roundTrip;
};

// Hides the record's type behind one function signature, so that unrelated records fit in the same
// map. The type needs a static fromJson() that returns an optional and a toJson().
template <typename Record>
std::function<Object(const QJsonObject&)> roundTripOf()
{
    return [](const QJsonObject& object) -> Object {
        const std::optional<Record> record = Record::fromJson(object);
        return record ? Object(record->toJson()) : std::nullopt;
    };
}

// Upper case matters: ids are written that way, and the lower-case row expects exactly this text
// back.
const QString kUuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

// Serves both as the SyncItem entry and as the item inside the SyncWebSocketMessage entry, so a
// change here alters the rows of both. The nested array with a null checks that metadata passes
// through at depth.
QJsonObject syncItemObject()
{
    return {{"id", kUuid},
            {"type", "text"},
            {"content_text", "hello"},
            {"file_url", "https://files/a"},
            {"thumbnail_url", "https://files/a.thumb"},
            {"metadata", QJsonObject{{"k", QJsonArray{1, "t", QJsonValue::Null}}}},
            {"name", "clip"},
            {"is_favorite", true},
            {"is_deleted", false},
            {"device_id", "mac-0000AAAA"},
            {"sync_version", 7},
            {"created_at", "2026-03-01T09:05:07Z"},
            {"updated_at", "2026-03-01T09:06:00Z"}};
}

// Holds the kinds written out by hand; SyncEventPayload is the one left out, as it is derived from
// the SyncEvent entry. Keeping the two maps apart lets that derivation run while recordKinds() is
// still initialising its own static, which must not be entered recursively.
const QMap<QString, RecordKind>& recordKindsWithoutPayload()
{
    static const QMap<QString, RecordKind> kinds = {
        {"SyncEvent",
         {{{"id", "E1"},
           {"channel", "clipboard.items"},
           {"type", "text"},
           {"source_device", "mac-0000AAAA"},
           {"source_plugin", "clipboard"},
           {"author", "system"},
           {"content_type", "text"},
           {"content", "hello"},
           {"file_url", "https://files/a"},
           {"thumbnail_url", "https://files/a.thumb"},
           {"metadata", QJsonObject{{"n", 3}, {"deep", QJsonObject{{"l", QJsonArray{true, 2.5}}}}}},
           {"parent_id", "P1"},
           {"is_deleted", false},
           {"encrypted", true},
           {"created_at", "2026-03-01T09:05:07Z"},
           {"updated_at", "2026-03-01T09:06:00.250Z"}},
          {{"id", Field::text},
           {"channel", Field::text},
           {"type", Field::text},
           {"source_device", Field::text},
           {"source_plugin", Field::text},
           {"author", Field::text},
           {"content_type", Field::text},
           {"content", Field::optionalText},
           {"file_url", Field::optionalText},
           {"thumbnail_url", Field::optionalText},
           {"metadata", Field::anyObject},
           {"parent_id", Field::optionalText},
           {"is_deleted", Field::flag},
           {"encrypted", Field::flagDefaultFalse},
           {"created_at", Field::text},
           {"updated_at", Field::text}},
          roundTripOf<SyncEvent>()}},
        {"MailboxEnvelope",
         {{{"id", "env-1"},
           {"kind", "event_upsert"},
           {"channel", "clipboard.items"},
           {"payload", R"({"a":[1,"b"]})"},
           {"recipient_device_id", "*"}},
          {{"id", Field::text},
           {"kind", Field::text},
           {"channel", Field::text},
           {"payload", Field::jsonText},
           {"recipient_device_id", Field::text}},
          roundTripOf<MailboxEnvelope>()}},
        {"TokenPair",
         {{{"access", "a.b.c"}, {"refresh", "d.e.f"}},
          {{"access", Field::text}, {"refresh", Field::text}},
          roundTripOf<TokenPair>()}},
        {"RegisterResponse",
         {{{"username", "ada"}, {"email", "ada@example.org"}},
          {{"username", Field::text}, {"email", Field::text}},
          roundTripOf<RegisterResponse>()}},
        {"SyncItemPayload",
         {{{"id", kUuid},
           {"type", "text"},
           {"content_text", "hello"},
           {"metadata", QJsonObject{{"flag", true}}},
           {"name", "clip"},
           {"is_favorite", false},
           {"is_deleted", true},
           {"device_id", "mac-0000AAAA"},
           {"created_at", "2026-03-01T09:05:07Z"}},
          {{"id", Field::uuid},
           {"type", Field::text},
           {"content_text", Field::optionalText},
           {"metadata", Field::anyObject},
           {"name", Field::optionalText},
           {"is_favorite", Field::flag},
           {"is_deleted", Field::flag},
           {"device_id", Field::text},
           {"created_at", Field::optionalText}},
          roundTripOf<SyncItemPayload>()}},
        {"SyncItem",
         {syncItemObject(),
          {{"id", Field::uuid},
           {"type", Field::text},
           {"content_text", Field::optionalText},
           {"file_url", Field::optionalText},
           {"thumbnail_url", Field::optionalText},
           {"metadata", Field::anyObject},
           {"name", Field::optionalText},
           {"is_favorite", Field::flag},
           {"is_deleted", Field::flag},
           {"device_id", Field::optionalText},
           {"sync_version", Field::integer},
           {"created_at", Field::text},
           {"updated_at", Field::text}},
          [](const QJsonObject& object) -> Object {
              // Read as the item of a message, the only place it travels.
              const auto message =
                  SyncWebSocketMessage::fromJson({{"action", "update"}, {"item", object}});
              // An item that cannot be read makes the whole message unreadable, so the item's
              // broken rows show up here as a missing message.
              return message ? Object(message->item.toJson()) : std::nullopt;
          }}},
        {"SyncWebSocketMessage",
         {{{"action", "update"}, {"item", syncItemObject()}},
          {{"action", Field::text}, {"item", Field::object}},
          roundTripOf<SyncWebSocketMessage>()}},
    };
    return kinds;
}

// The payload this device sends: the received event's keys but "file_url",
// "thumbnail_url" and "updated_at", with "encrypted" required.
RecordKind syncEventPayloadKind()
{
    // value() returns a copy, so the edits below leave the shared SyncEvent entry as it is.
    RecordKind kind = recordKindsWithoutPayload().value("SyncEvent");
    for (const char* key : {"file_url", "thumbnail_url", "updated_at"}) {
        kind.complete.remove(key);
        kind.fields.removeIf([key](const QPair<QString, Field>& field) { return field.first == key; });
    }
    // The SyncEvent entry carries false here, so this kind sends the other value through the round
    // trip.
    kind.complete.insert("is_deleted", true);
    // As a plain flag, a missing or null "encrypted" is expected to make the payload unreadable
    // instead of reading as false.
    for (auto& field : kind.fields)
        if (field.first == "encrypted")
            field.second = Field::flag;
    kind.roundTrip = roundTripOf<SyncEventPayload>();
    return kind;
}

// Returns the same static map on each call. The row loop relies on that, because it takes begin()
// and end() from separate calls.
const QMap<QString, RecordKind>& recordKinds()
{
    static const QMap<QString, RecordKind> kinds = [] {
        QMap<QString, RecordKind> all = recordKindsWithoutPayload();
        all.insert("SyncEventPayload", syncEventPayloadKind());
        return all;
    }();
    return kinds;
}

// Values of another kind than the field takes.
QList<QPair<const char*, QJsonValue>> wrongKinds(Field field)
{
    // Each value listed here must make the whole record unreadable, even in an optional field:
    // only a missing key or null counts as absent.
    switch (field) {
    case Field::text:
    case Field::optionalText:
    case Field::jsonText:
        return {{"number", 5}, {"boolean", true}, {"object", QJsonObject{{"a", "b"}}}};
    case Field::flag:
    case Field::flagDefaultFalse:
        // No conversion is accepted: neither the text "true" nor the number 1 stands for a true
        // flag.
        return {{"text", "true"}, {"number", 1}};
    case Field::object:
    case Field::anyObject:
        return {{"array", QJsonArray{1}}, {"text", "{}"}};
    case Field::integer:
        // The fraction is refused, while a whole number written as 7.0 is accepted in a row of its
        // own.
        return {{"fraction", 1.5}, {"text", "3"}, {"boolean", true}};
    case Field::uuid:
        // QUuid::fromString() itself takes an id in braces, so handing it the text unchecked would
        // let the last row through.
        return {{"number", 5}, {"without hyphens", "0F8FAD5BD9CB469FA16570867728950E"},
                {"in braces", "{" + kUuid + "}"}};
    }
    return {};
}

// Gives a text that can be compared and shown on failure. QJsonObject keeps its keys sorted, so
// equal objects give equal bytes whatever order they were filled in.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

} // namespace

class TestWireRecords : public QObject {
    Q_OBJECT

private slots:
    // Every record: read from the object, then written again. A record that
    // reads must write exactly `written`; one that does not read yields
    // nothing at all.
    void readingAndWriting_data()
    {
        // For rows that must not read, "written" is an empty object that the test does not look
        // at.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<bool>("reads");
        QTest::addColumn<QJsonObject>("written");

        // A kind yields two rows for itself plus those of its fields. TokenPair has two text
        // fields, each with missing, null and three wrong kinds, which makes 2 + 2 × 5 = 12 rows.
        for (auto kind = recordKinds().begin(); kind != recordKinds().end(); ++kind) {
            const QByteArray name = kind.key().toUtf8();
            const QJsonObject complete = kind->complete;
            QTest::addRow("%s complete", name.constData()) << kind.key() << complete << true << complete;

            // Unknown keys are tolerated but not carried along: the record writes the complete
            // object without the extra key.
            QJsonObject extra = complete;
            extra.insert("unknown_key", QJsonObject{{"x", 1}});
            QTest::addRow("%s with an unknown key", name.constData()) << kind.key() << extra << true << complete;

            for (const auto& [key, field] : kind->fields) {
                const QByteArray k = key.toUtf8();
                QJsonObject missing = complete;
                missing.remove(key);
                QJsonObject null = complete;
                null.insert(key, QJsonValue::Null);
                switch (field) {
                case Field::optionalText:
                    // Absent either way, and then left out, never null.
                    QTest::addRow("%s %s missing", name.constData(), k.constData())
                        << kind.key() << missing << true << missing;
                    QTest::addRow("%s %s null", name.constData(), k.constData())
                        << kind.key() << null << true << missing;
                    break;
                // The default is written out as an explicit false, unlike an absent text. The
                // complete object holds true, so a reader that ignored the missing key but
                // defaulted to true would fail here.
                case Field::flagDefaultFalse: {
                    QJsonObject asFalse = complete;
                    asFalse.insert(key, false);
                    QTest::addRow("%s %s missing", name.constData(), k.constData())
                        << kind.key() << missing << true << asFalse;
                    QTest::addRow("%s %s null", name.constData(), k.constData())
                        << kind.key() << null << true << asFalse;
                    break;
                }
                // Required fields land here: missing and null both make the record unreadable. A
                // new optional field kind needs its own case, or its rows will expect a refusal.
                default:
                    QTest::addRow("%s %s missing", name.constData(), k.constData())
                        << kind.key() << missing << false << QJsonObject();
                    QTest::addRow("%s %s null", name.constData(), k.constData())
                        << kind.key() << null << false << QJsonObject();
                }
                // Stands outside the switch because optional fields must refuse a wrong kind as
                // well.
                for (const auto& [what, value] : wrongKinds(field)) {
                    QJsonObject wrong = complete;
                    wrong.insert(key, value);
                    QTest::addRow("%s %s as %s", name.constData(), k.constData(), what)
                        << kind.key() << wrong << false << QJsonObject();
                }
            }
        }

        // Shapes particular to one record.
        const auto with = [](const QString& kind, const QString& key, const QJsonValue& value) {
            // Works on a copy of the complete object. The kind must be a key of the map, since
            // value() gives an empty entry for an unknown name.
            QJsonObject object = recordKinds().value(kind).complete;
            object.insert(key, value);
            return object;
        };
        // An empty object is a value of its own and is written as {}, not left out.
        QJsonObject emptyMetadata = with("SyncEvent", "metadata", QJsonObject());
        QTest::newRow("SyncEvent empty metadata") << "SyncEvent" << emptyMetadata << true << emptyMetadata;
        // The id is read in either case but written in upper case, so the expected object is the
        // complete one and not the input.
        QJsonObject lowerId = with("SyncItemPayload", "id", kUuid.toLower());
        QTest::newRow("SyncItemPayload lower-case id")
            << "SyncItemPayload" << lowerId << true << recordKinds().value("SyncItemPayload").complete;
        QJsonObject integralFloat = with("SyncItem", "sync_version", 7.0);
        QTest::newRow("SyncItem sync_version 7.0") << "SyncItem" << integralFloat << true << syncItemObject();
        // 1e19 has no fraction but lies above the largest signed 64-bit value, about 9.22e18, so
        // it must be refused and not cut down to fit.
        QTest::newRow("SyncItem sync_version beyond 64 bits")
            << "SyncItem" << with("SyncItem", "sync_version", 1e19) << false << QJsonObject();
        // A fault inside the nested item reaches the outer record: the message yields nothing, not
        // a message with a half-filled item.
        QJsonObject itemWithoutVersion = syncItemObject();
        itemWithoutVersion.remove("sync_version");
        QTest::newRow("SyncWebSocketMessage item without sync_version")
            << "SyncWebSocketMessage" << with("SyncWebSocketMessage", "item", itemWithoutVersion) << false
            << QJsonObject();

        // The envelope's payload text: JSON that is no object reads as an
        // empty payload; text that is no JSON does not read.
        const QJsonObject emptyPayload = with("MailboxEnvelope", "payload", "{}");
        for (const char* text : {"[1,2]", "5", "\"text\"", "null", "{}"})
            QTest::addRow("MailboxEnvelope payload %s", text)
                << "MailboxEnvelope" << with("MailboxEnvelope", "payload", text) << true << emptyPayload;
        // The last two texts begin with valid JSON and go on after it, so the reader has to judge
        // the text to its end.
        for (const char* text : {"", "{oops", "{\"a\":1} {}", "1,2"})
            QTest::addRow("MailboxEnvelope payload '%s'", text)
                << "MailboxEnvelope" << with("MailboxEnvelope", "payload", text) << false << QJsonObject();
        // The payload is parsed and written anew, not kept as text, so the extra spaces are gone
        // from the result.
        QTest::newRow("MailboxEnvelope payload spaced")
            << "MailboxEnvelope" << with("MailboxEnvelope", "payload", " { \"a\" : [1, \"b\"] } ") << true
            << recordKinds().value("MailboxEnvelope").complete;
    }

    void readingAndWriting()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonObject, input);
        QFETCH(bool, reads);
        QFETCH(QJsonObject, written);
        // The kind has to be in the table: an unknown name would give an empty std::function, and
        // calling that throws.
        const Object result = recordKinds().value(kind).roundTrip(input);
        // QCOMPARE leaves the function on a mismatch, so the result is known to hold a value when
        // it is dereferenced below.
        QCOMPARE(result.has_value(), reads);
        if (reads)
            QCOMPARE(compact(*result), compact(written));
    }

    // Each key lands in its own field, and each field is written under its
    // own key (a swap of two keys on both sides would pass a round trip).
    void syncEventFieldsByKey()
    {
        const auto event = SyncEvent::fromJson(recordKinds().value("SyncEvent").complete);
        QVERIFY(event);
        SyncEvent expected;
        expected.id = "E1";
        expected.channel = "clipboard.items";
        expected.type = "text";
        expected.sourceDevice = "mac-0000AAAA";
        expected.sourcePlugin = "clipboard";
        expected.author = "system";
        expected.contentType = "text";
        expected.content = "hello";
        expected.fileUrl = "https://files/a";
        expected.thumbnailUrl = "https://files/a.thumb";
        expected.metadata = {{"n", AnyCodable(qint64(3))},
                             {"deep", AnyCodable(QVariantMap{{"l", QVariantList{true, 2.5}}})}};
        expected.parentId = "P1";
        expected.isDeleted = false;
        expected.encrypted = true;
        expected.createdAt = "2026-03-01T09:05:07Z";
        expected.updatedAt = "2026-03-01T09:06:00.250Z";
        QVERIFY(*event == expected);
        // Pins the stored type besides the value: a whole JSON number must be held as a 64-bit
        // integer, not as a double.
        QCOMPARE(event->metadata.value("n").value.metaType().id(), int(QMetaType::LongLong));
    }

    void syncEventPayloadWrittenByKey()
    {
        // The members get values that differ from each other, so a swapped pair of keys changes
        // the text. content and parentId stay unset at first, and the expected text has no key for
        // them.
        SyncEventPayload payload;
        payload.id = "I";
        payload.channel = "C";
        payload.type = "T";
        payload.sourceDevice = "D";
        payload.sourcePlugin = "P";
        payload.author = "A";
        payload.contentType = "CT";
        payload.metadata = {{"b", AnyCodable(true)}};
        payload.isDeleted = true;
        payload.encrypted = true;
        payload.createdAt = "2026-03-01T09:05:07Z";
        QCOMPARE(compact(payload.toJson()),
                 QByteArray(R"({"author":"A","channel":"C","content_type":"CT","created_at":"2026-03-01T09:05:07Z",)"
                            R"("encrypted":true,"id":"I","is_deleted":true,"metadata":{"b":true},)"
                            R"("source_device":"D","source_plugin":"P","type":"T"})"));
        // Once set, the two optional members appear under their keys.
        payload.content = "x";
        payload.parentId = "Q";
        QCOMPARE(payload.toJson().value("content"), QJsonValue("x"));
        QCOMPARE(payload.toJson().value("parent_id"), QJsonValue("Q"));
    }

    void otherRecordsByKey()
    {
        // Both structs are filled by position, so the order of their members is part of what is
        // compared: access before refresh, username before email.
        QCOMPARE(TokenPair::fromJson({{"access", "A"}, {"refresh", "R"}}), std::optional<TokenPair>(TokenPair{"A", "R"}));
        QCOMPARE(RegisterResponse::fromJson({{"username", "U"}, {"email", "E"}}),
                 std::optional<RegisterResponse>(RegisterResponse{"U", "E"}));
        const auto envelope = MailboxEnvelope::fromJson(recordKinds().value("MailboxEnvelope").complete);
        QVERIFY(envelope);
        QCOMPARE(envelope->id, QString("env-1"));
        QCOMPARE(envelope->kind, QString("event_upsert"));
        QCOMPARE(envelope->channel, QString("clipboard.items"));
        QCOMPARE(envelope->recipientDeviceId, QString("*"));
        // The wire carries the payload as a text; the member holds the object parsed from it.
        QCOMPARE(envelope->payload, (QJsonObject{{"a", QJsonArray{1, "b"}}}));
        const auto message = SyncWebSocketMessage::fromJson(recordKinds().value("SyncWebSocketMessage").complete);
        QVERIFY(message);
        QCOMPARE(message->action, QString("update"));
        QCOMPARE(message->item.id, QUuid::fromString(kUuid));
        QCOMPARE(message->item.syncVersion, qint64(7));
        QCOMPARE(message->item.deviceId, std::optional<QString>("mac-0000AAAA"));
        QCOMPARE(message->item.isFavorite, true);
    }

    void readingFromBytes_data()
    {
        // Covers the step from raw bytes to an object. Only success or failure is checked here;
        // what the members hold is compared in syncEventFieldsByKey().
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("reads");
        QTest::newRow("object") << compact(recordKinds().value("SyncEvent").complete) << true;
        QTest::newRow("not JSON") << QByteArray("{oops") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // A list is not unwrapped, even when it holds a single object.
        QTest::newRow("array") << QByteArray("[{}]") << false;
        // A complete record followed by one stray byte is refused as a whole.
        QTest::newRow("trailing garbage") << compact(recordKinds().value("SyncEvent").complete) + "x" << false;
    }

    void readingFromBytes()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, reads);
        QCOMPARE(SyncEvent::fromJsonData(data).has_value(), reads);
    }

    // ---- dates ---------------------------------------------------------------

    void parseServerDate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("date"); // invalid: refused

        QTest::newRow("whole seconds Z") << "2026-03-01T09:05:07Z" << utc(2026, 3, 1, 9, 5, 7);
        QTest::newRow("milliseconds Z") << "2026-03-01T09:05:07.250Z" << utc(2026, 3, 1, 9, 5, 7, 250);
        // The digits are a decimal fraction, not a count of milliseconds: .25 is 250 ms, not 25.
        QTest::newRow("two fraction digits") << "2026-03-01T09:05:07.25Z" << utc(2026, 3, 1, 9, 5, 7, 250);
        QTest::newRow("one fraction digit") << "2026-03-01T09:05:07.5Z" << utc(2026, 3, 1, 9, 5, 7, 500);
        // Digits past the third are cut off, not rounded: .123999 gives 123 ms, not 124.
        QTest::newRow("microseconds dropped") << "2026-03-01T09:05:07.123999Z" << utc(2026, 3, 1, 9, 5, 7, 123);
        // The offset is subtracted to reach UTC: 09:05:07 at +02:00 is 07:05:07.
        QTest::newRow("offset +02:00") << "2026-03-01T09:05:07+02:00" << utc(2026, 3, 1, 7, 5, 7);
        QTest::newRow("fraction and offset") << "2026-03-01T09:05:07.125+02:00" << utc(2026, 3, 1, 7, 5, 7, 125);
        // Hours and minutes of the offset share its sign: 01:05:07 plus 5 h 30 min is 06:35:07.
        QTest::newRow("negative half-hour offset") << "2026-03-01T01:05:07-05:30" << utc(2026, 3, 1, 6, 35, 7);
        // Taking off the hour moves the day and the month as well, here to 28 February because
        // 2026 is no leap year.
        QTest::newRow("offset crosses midnight") << "2026-03-01T00:30:00+01:00" << utc(2026, 2, 28, 23, 30, 0);
        QTest::newRow("zero offset") << "2026-03-01T09:05:07+00:00" << utc(2026, 3, 1, 9, 5, 7);
        QTest::newRow("leap day") << "2024-02-29T12:00:00Z" << utc(2024, 2, 29, 12, 0, 0);
        QTest::newRow("last millisecond of a year") << "2026-12-31T23:59:59.999Z" << utc(2026, 12, 31, 23, 59, 59, 999);

        // A default-constructed QDateTime is invalid, which marks the rows where the parser must
        // return nothing.
        const QDateTime refused;
        QTest::newRow("empty") << "" << refused;
        QTest::newRow("date only") << "2026-03-01" << refused;
        QTest::newRow("no time zone") << "2026-03-01T09:05:07" << refused;
        QTest::newRow("fraction, no time zone") << "2026-03-01T09:05:07.25" << refused;
        QTest::newRow("space for T") << "2026-03-01 09:05:07Z" << refused;
        QTest::newRow("lower-case t") << "2026-03-01t09:05:07Z" << refused;
        QTest::newRow("lower-case z") << "2026-03-01T09:05:07z" << refused;
        QTest::newRow("no seconds") << "2026-03-01T09:05Z" << refused;
        QTest::newRow("offset without colon") << "2026-03-01T09:05:07+0200" << refused;
        QTest::newRow("offset hours only") << "2026-03-01T09:05:07+02" << refused;
        // Offsets have limits of their own: hours stop below 24 and minutes below 60.
        QTest::newRow("offset hours 24") << "2026-03-01T09:05:07+24:00" << refused;
        QTest::newRow("offset minutes 60") << "2026-03-01T09:05:07+02:60" << refused;
        QTest::newRow("point without digits") << "2026-03-01T09:05:07.Z" << refused;
        QTest::newRow("comma fraction") << "2026-03-01T09:05:07,25Z" << refused;
        QTest::newRow("basic format") << "20260301T090507Z" << refused;
        QTest::newRow("one-digit month") << "2026-3-01T09:05:07Z" << refused;
        QTest::newRow("five-digit year") << "12026-03-01T09:05:07Z" << refused;
        QTest::newRow("signed year") << "+2026-03-01T09:05:07Z" << refused;
        // Impossible days are refused, not carried over into March.
        QTest::newRow("30 February") << "2026-02-30T09:05:07Z" << refused;
        QTest::newRow("29 February of a common year") << "2025-02-29T09:05:07Z" << refused;
        QTest::newRow("month 13") << "2026-13-01T09:05:07Z" << refused;
        QTest::newRow("hour 24") << "2026-03-01T24:00:00Z" << refused;
        QTest::newRow("minute 60") << "2026-03-01T09:60:00Z" << refused;
        // Second 60 is refused too and does not roll over into the next year.
        QTest::newRow("leap second") << "2026-12-31T23:59:60Z" << refused;
        QTest::newRow("leading space") << " 2026-03-01T09:05:07Z" << refused;
        QTest::newRow("trailing space") << "2026-03-01T09:05:07Z " << refused;
        QTest::newRow("trailing text") << "2026-03-01T09:05:07Zjunk" << refused;
        QTest::newRow("zone twice") << "2026-03-01T09:05:07Z+01:00" << refused;
        // These are full-width digits, which Unicode also classes as decimal digits, so a check by
        // QChar::isDigit() would accept them.
        QTest::newRow("other digits") << QString::fromUtf8("２０２６-03-01T09:05:07Z") << refused;
        QTest::newRow("not a date") << "yesterday" << refused;
    }

    void parseServerDate()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, date);
        // The leading :: is needed, because inside the class the plain name means this test slot.
        const std::optional<QDateTime> parsed = ::parseServerDate(text);
        QCOMPARE(parsed.has_value(), date.isValid());
        if (parsed) {
            QCOMPARE(*parsed, date);
            // QDateTime compares moments, so a result in another zone could equal the expected
            // one; the time spec is therefore checked separately.
            QCOMPARE(parsed->timeSpec(), Qt::UTC);
        }
    }

    void formatServerDate_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole seconds") << utc(2026, 3, 1, 9, 5, 7) << "2026-03-01T09:05:07Z";
        // 999 ms is dropped without rounding, so the second stays 7 and does not become 8.
        QTest::newRow("fraction dropped") << utc(2026, 3, 1, 9, 5, 7, 999) << "2026-03-01T09:05:07Z";
        // QTimeZone(7200) is a fixed offset of two hours ahead of UTC, so 09:05:07 is written as
        // 07:05:07Z.
        QTest::newRow("another zone in UTC")
            << QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7, 250), QTimeZone(7200))
            << "2026-03-01T07:05:07Z";
    }

    void formatServerDate()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, text);
        // The check after this one expects the date without its milliseconds: 07:05:07.250 less
        // 250 ms. Taking them from the unconverted date works because the zones used here are
        // whole seconds away from UTC.
        QCOMPARE(ServerDate::format(date), text);
        // What is written is read back, to the second.
        QCOMPARE(::parseServerDate(text), std::optional<QDateTime>(date.toUTC().addMSecs(-date.time().msec())));
    }
};

// The class has Q_OBJECT inside a .cpp file, so the generated .moc has to be included here, after
// the class is defined.
ZX_TEST_MAIN(TestWireRecords)
#include "TestWireRecords.moc"
