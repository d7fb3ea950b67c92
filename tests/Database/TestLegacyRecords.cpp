/*
 * Checks how clipboard, voice and sync operation records survive conversion between memory,
 * database rows, files on disk and JSON. Helper functions build a fixed payload, operation, row
 * and JSON object, and tests change single fields of these to show which one makes a conversion
 * fail. Tests with a matching _data function run once for each row of that table and fetch its
 * columns by name. Before each run, init() provides a migrated database and clears the folder that
 * holds file copies, so a run does not see rows or files left by an earlier one.
 */
#include "Database/ClipboardRecord.h"
#include "Database/RecordMapping.h"
#include "Database/SyncOperationRecord.h"
#include "Database/VoiceRecord.h"
#include "Platform/AppPaths.h"
#include "Sync/SyncQueue.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace {

using Operation = SyncQueue::SyncOperation;
using Action = Operation::Action;

// The milliseconds are non-zero and the hour, minute and second have one digit, so lost precision
// or missing zero padding shows up in the stored text "2025-03-04 09:05:07.123".
const QDateTime kTime(QDate(2025, 3, 4), QTime(9, 5, 7, 123), QTimeZone::utc());

// Sets the required payload fields and contentText, and leaves other optionals such as the name
// unset. operationBecomesRowWithFileCopyAndBack() relies on that when it checks that "name" and
// "created_at" do not appear in the JSON. The metadata holds a whole number, a fraction, a flag, a
// null and a nested map, so one round trip covers them together.
SyncItemPayload samplePayload()
{
    SyncItemPayload payload;
    payload.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    payload.type = QStringLiteral("text");
    payload.contentText = QStringLiteral("hello");
    // Whole numbers are given as qint64 because AnyCodable::fromJson() yields a LongLong for them,
    // so the value has the same type before and after the trip.
    payload.metadata.insert("count", AnyCodable(qint64(3)));
    payload.metadata.insert("ratio", AnyCodable(2.5));
    payload.metadata.insert("flag", AnyCodable(true));
    payload.metadata.insert("none", AnyCodable());
    payload.metadata.insert("nested", AnyCodable(QVariantMap{{"list", QVariantList{qint64(1), QString("two"), QVariant()}},
                                                             {"label", QString("x")}}));
    payload.isFavorite = true;
    payload.isDeleted = false;
    payload.deviceId = QStringLiteral("mac-1234ABCD");
    return payload;
}

// Fills the optional fields too (payload, bytes, file name, MIME type). Tests that need one absent
// reset it on their own copy.
Operation sampleOperation()
{
    Operation operation;
    operation.id = QUuid::fromString(QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    operation.action = Action::UploadFile;
    operation.itemId = QUuid::fromString(QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da"));
    operation.payload = samplePayload();
    // The explicit length of 8 is needed because the seventh byte is zero. Without it the
    // constructor would stop at that byte and keep only 6, and the test would no longer prove that
    // binary data survives.
    operation.imageData = QByteArray("\x89PNG\r\n\x00\x01", 8);
    operation.filename = QStringLiteral("shot.png");
    operation.mimeType = QStringLiteral("image/png");
    operation.createdAt = kTime;
    return operation;
}

// The smallest row that converts to an operation: two valid ids, a known action and a time, with
// no payload and no file path. The ids are in upper case, the form the SyncOperationRecord
// constructor writes.
SyncOperationRecord sampleRow()
{
    SyncOperationRecord row;
    row.id = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    row.action = QStringLiteral("create");
    row.itemId = QStringLiteral("16FD2706-8BAF-433B-82EB-8C7FADA847DA");
    row.createdAt = kTime;
    return row;
}

// Parses a new object on each call, so a test may remove or replace keys freely. It mixes the
// cases a decoder must accept: ids in lower and upper case, an optional key that is null, and a
// key it does not know.
QJsonObject operationJson()
{
    return QJsonDocument::fromJson(R"({
        "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
        "action": "update",
        "itemId": "16FD2706-8BAF-433B-82EB-8C7FADA847DA",
        "payload": {"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "type": "text", "metadata": {},
                    "is_favorite": false, "is_deleted": false, "device_id": "d"},
        "imageData": "aGVsbG8=",
        "filename": "a.txt",
        "mimeType": null,
        "createdAt": 1.5,
        "unknownKey": 7
    })").object();
}

} // namespace

class TestLegacyRecords : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;

private slots:
    // Qt Test calls this before each test function, and again before each data row. Clearing the
    // folder matters because the sample operation always has the same id, and so the same file
    // path: a copy left behind would break the checks that no file exists.
    void init()
    {
        m_pool = TestDatabase::migratedPool(QStringLiteral("legacy"));
        QDir(SyncOperationRecord::syncFilesDirectory()).removeRecursively();
    }

    // Runs after each test or data row and gives up the pool before init() asks for the next one.
    void cleanup() { m_pool.reset(); }

    void clipboardAndVoiceRowsRoundTrip_data()
    {
        QTest::addColumn<bool>("withOptionals");
        QTest::newRow("optionals present") << true;
        QTest::newRow("optionals absent") << false;
    }

    // Writes one record of each kind, reads both back as records, then reads the raw columns. The
    // raw check is needed because a matching error in writing and reading would cancel out in the
    // record comparison.
    void clipboardAndVoiceRowsRoundTrip()
    {
        QFETCH(bool, withOptionals);
        ClipboardRecord clip;
        clip.id = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
        clip.type = QStringLiteral("text");
        clip.isFavorite = withOptionals;
        clip.timestamp = kTime;
        VoiceRecord voice;
        voice.id = QStringLiteral("recording-1");
        voice.transcription = QStringLiteral("said this");
        voice.duration = 12.75;
        voice.isFavorite = withOptionals;
        voice.timestamp = kTime;
        if (withOptionals) {
            clip.contentText = QStringLiteral("héllo");
            clip.imagePath = QStringLiteral("/img.png");
            clip.name = QStringLiteral("Named");
            clip.imageHash = QStringLiteral("abc");
            voice.audioFileName = QStringLiteral("a.m4a");
            voice.systemAudioFileName = QStringLiteral("s.m4a");
            voice.recordingMode = QStringLiteral("both");
        }
        m_pool->write([&](Database& db) {
            Records::insert(db, clip);
            Records::insert(db, voice);
        });

        QCOMPARE(*m_pool->read([](Database& db) { return Records::fetchOne<ClipboardRecord>(db); }), clip);
        QCOMPARE(*m_pool->read([](Database& db) { return Records::fetchOne<VoiceRecord>(db); }), voice);

        // The stored forms other readers (the event copy) rely on.
        const Row raw = *m_pool->read([](Database& db) {
            // The join has no condition, which works because each table holds exactly one row
            // here, giving 1 x 1 = 1 result row.
            return db.fetchOne("SELECT c.timestamp, c.isFavorite, c.name, v.duration, v.recordingMode "
                               "FROM clipboardItem c, voiceRecording v");
        });
        QCOMPARE(raw.text("timestamp"), QString("2025-03-04 09:05:07.123"));
        QCOMPARE(raw.integer("isFavorite"), withOptionals ? 1 : 0);
        // An optional that was not set must be stored as NULL and not as an empty string.
        QCOMPARE(raw.isNull("name"), !withOptionals);
        QCOMPARE(raw.real("duration"), 12.75);
        // When the test leaves recordingMode alone, the stored value is "mic" and not NULL.
        QCOMPARE(raw.text("recordingMode"), withOptionals ? QString("both") : QString("mic"));
    }

    // The near misses differ from a real value only in case or by a leading space, so they fail if
    // matching ever becomes case-insensitive or trims its input.
    void actionRawValuesAreExact_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("action"); // -1: not an action
        QTest::newRow("create") << "create" << int(Action::Create);
        QTest::newRow("update") << "update" << int(Action::Update);
        QTest::newRow("delete") << "delete" << int(Action::Delete);
        QTest::newRow("uploadFile") << "uploadFile" << int(Action::UploadFile);
        QTest::newRow("capital C") << "Create" << -1;
        QTest::newRow("lower-case upload") << "uploadfile" << -1;
        QTest::newRow("padded") << " create" << -1;
        QTest::newRow("empty") << "" << -1;
    }

    void actionRawValuesAreExact()
    {
        QFETCH(QString, raw);
        QFETCH(int, action);
        const auto parsed = Operation::actionFromRawValue(raw);
        // The -1 marker works because the real actions have values of zero or more: "create"
        // expects a result, while " create" with -1 expects none.
        QCOMPARE(parsed.has_value(), action >= 0);
        if (parsed) {
            QCOMPARE(int(*parsed), action);
            QCOMPARE(Operation::rawValue(*parsed), raw);
        }
    }

    void operationBecomesRowWithFileCopyAndBack()
    {
        const Operation operation = sampleOperation();
        // Constructing the row already writes the bytes to disk, so the file can be checked below
        // before anything has been inserted into the database.
        const SyncOperationRecord row(operation);
        // The sample id is in lower case, and the row must hold it in upper case. The file path
        // below is built from the same text, so a change of case here would also change the file
        // name.
        QCOMPARE(row.id, QString("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
        QCOMPARE(row.itemId, QString("16FD2706-8BAF-433B-82EB-8C7FADA847DA"));
        QCOMPARE(row.action, QString("uploadFile"));
        QCOMPARE(row.filename, std::optional<QString>("shot.png"));
        QCOMPARE(row.mimeType, std::optional<QString>("image/png"));

        const QString expectedPath = AppPaths::applicationSupportDirectory() + "/sync_files/" + row.id;
        QCOMPARE(row.filePath, std::optional<QString>(expectedPath));
        QFile copy(expectedPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), *operation.imageData);
        copy.close();

        // The payload travels as service JSON: snake_case keys, absent
        // optionals left out, metadata values unchanged.
        const QJsonObject payloadJson = QJsonDocument::fromJson(row.payloadJSON->toUtf8()).object();
        QCOMPARE(payloadJson.value("id").toString(), QString("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QCOMPARE(payloadJson.value("content_text").toString(), QString("hello"));
        QVERIFY(payloadJson.value("is_favorite").toBool());
        QVERIFY(!payloadJson.contains("name"));
        QVERIFY(!payloadJson.contains("created_at"));
        QCOMPARE(payloadJson.value("metadata").toObject().value("nested").toObject().value("list").toArray(),
                 QJsonArray({1, "two", QJsonValue::Null}));
        QVERIFY(payloadJson.value("metadata").toObject().value("none").isNull());

        m_pool->write([&](Database& db) { Records::insert(db, row); });
        // The vector is a temporary that ends with this statement, so its first element is copied
        // into a value and not bound to a reference.
        const SyncOperationRecord stored =
            m_pool->read([](Database& db) { return SyncOperationRecord::fetchAllOrdered(db); }).front();
        QCOMPARE(stored, row);

        // The row holds only the path of the bytes, so this conversion reads the file again and
        // depends on the copy still being there.
        const auto back = stored.toSyncOperation();
        QVERIFY(back);
        QCOMPARE(back->id, operation.id);
        QCOMPARE(back->itemId, operation.itemId);
        QCOMPARE(back->action, operation.action);
        QCOMPARE(back->payload, operation.payload);
        QCOMPARE(back->imageData, operation.imageData);
        QCOMPARE(back->filename, operation.filename);
        QCOMPARE(back->mimeType, operation.mimeType);
        QCOMPARE(back->createdAt, operation.createdAt);

        stored.removeFileCopy();
        QVERIFY(!QFile::exists(expectedPath));
        stored.removeFileCopy(); // already gone: nothing happens
        // The row still names its file, but the file is gone. Conversion succeeds and only the
        // bytes are absent, so a lost copy does not cost the whole operation.
        const auto withoutFile = stored.toSyncOperation();
        QVERIFY(withoutFile);
        QVERIFY(!withoutFile->imageData);
    }

    void operationWithoutBytesOrPayloadLeavesFieldsEmpty()
    {
        Operation operation = sampleOperation();
        // This sets the optional to an empty array, which is different from leaving it unset. The
        // constructor must treat it as having no bytes, so there is no path and no file.
        operation.imageData = QByteArray();
        operation.payload.reset();
        operation.filename.reset();
        const SyncOperationRecord row(operation);
        QVERIFY(!row.filePath);
        QVERIFY(!row.payloadJSON);
        QVERIFY(!QFile::exists(SyncOperationRecord::syncFilesDirectory() + "/" + row.id));
        const auto back = row.toSyncOperation();
        QVERIFY(back);
        QVERIFY(!back->imageData); // absent, not empty
        QVERIFY(!back->payload);
        QVERIFY(!back->filename);
        // Exercises removal on a row without a file path. There is nothing to compare afterwards;
        // the call only has to return normally.
        row.removeFileCopy();
    }

    void unwritableFolderStillNamesTheFile()
    {
        // A plain file where the folder should be: the write fails quietly.
        QDir().mkpath(AppPaths::applicationSupportDirectory());
        // init() has removed the folder, so its path is free for a plain file of the same name. No
        // file can then be created beneath it.
        QFile blocker(SyncOperationRecord::syncFilesDirectory());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const SyncOperationRecord row(sampleOperation());
        // The path is recorded even though the write failed, so a set filePath does not prove that
        // the file exists. Reading it back then gives an operation without bytes.
        QVERIFY(row.filePath);
        const auto back = row.toSyncOperation();
        QVERIFY(back);
        QVERIFY(!back->imageData);
        // The blocker has to be deleted here, because the removeRecursively() call in init() acts
        // on directories and would leave a plain file in place for later tests.
        QVERIFY(QFile::remove(SyncOperationRecord::syncFilesDirectory()));
    }

    // Each failing row spoils one field and keeps the other two valid, so a failure points to a
    // single check. Ids are accepted in either case, but action names must match exactly.
    void rowConversionFailures_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("itemId");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("converts");

        const QString good = sampleRow().id;
        const QString item = sampleRow().itemId;
        QTest::newRow("good") << good << item << "delete" << true;
        QTest::newRow("lower-case ids") << good.toLower() << item.toLower() << "create" << true;
        QTest::newRow("action capital C") << good << item << "Create" << false;
        QTest::newRow("unknown action") << good << item << "upload" << false;
        QTest::newRow("id not a UUID") << "not-a-uuid" << item << "create" << false;
        // QUuid::fromString() accepts braces, so this row requires the conversion to be stricter
        // than Qt's own parser.
        QTest::newRow("id with braces") << "{" + good + "}" << item << "create" << false;
        QTest::newRow("itemId not a UUID") << good << "12345" << "create" << false;
        QTest::newRow("itemId without hyphens") << good << QString(item).remove('-') << "create" << false;
        QTest::newRow("empty itemId") << good << "" << "create" << false;
    }

    void rowConversionFailures()
    {
        QFETCH(QString, id);
        QFETCH(QString, itemId);
        QFETCH(QString, action);
        QFETCH(bool, converts);
        SyncOperationRecord row = sampleRow();
        row.id = id;
        row.itemId = itemId;
        row.action = action;
        QCOMPARE(row.toSyncOperation().has_value(), converts);
    }

    // A payload that does not read leaves the operation without one.
    void rowPayloadDecoding_data()
    {
        QTest::addColumn<QString>("payloadJSON");
        QTest::addColumn<bool>("hasPayload");

        // The closing brace is left off on purpose, so that a row can append more keys before
        // adding it.
        const QString base = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"text","metadata":{"k":[1,{"a":null}]},)"
                             R"("is_favorite":true,"is_deleted":false,"device_id":"d")";
        QTest::newRow("complete") << base + "}" << true;
        QTest::newRow("null optionals") << base + R"(,"name":null,"content_text":null,"created_at":null})" << true;
        QTest::newRow("not JSON") << "{oops" << false;
        QTest::newRow("array") << "[]" << false;
        QTest::newRow("empty text") << "" << false;
        QTest::newRow("optional of wrong kind") << base + R"(,"name":5})" << false;
        // Each required key is tried twice: first removed, then put back into the same object as
        // null. Both must leave the operation without a payload, whereas the optional keys above
        // may be null.
        for (const char* key : {"id", "type", "metadata", "is_favorite", "is_deleted", "device_id"}) {
            QJsonObject object = QJsonDocument::fromJson((base + "}").toUtf8()).object();
            object.remove(key);
            QTest::addRow("missing %s", key) << QString::fromUtf8(QJsonDocument(object).toJson()) << false;
            object.insert(key, QJsonValue::Null);
            QTest::addRow("null %s", key) << QString::fromUtf8(QJsonDocument(object).toJson()) << false;
        }
        // Replacing the first hyphen with an X keeps the text at 36 characters, so a check of
        // length alone would not reject it. The copy is needed because replace() changes its
        // string in place.
        QTest::newRow("id not a UUID") << QString(base).replace("0F8FAD5B-", "0F8FAD5BX") + "}" << false;
        // The number 1 must not be taken as true; the flags have to be real JSON booleans.
        QTest::newRow("flag as number") << QString(base).replace("\"is_favorite\":true", "\"is_favorite\":1") + "}"
                                        << false;
        QTest::newRow("metadata as array") << QString(base).replace(R"("metadata":{"k":[1,{"a":null}]})",
                                                                     R"("metadata":[])") + "}"
                                           << false;
    }

    void rowPayloadDecoding()
    {
        QFETCH(QString, payloadJSON);
        QFETCH(bool, hasPayload);
        SyncOperationRecord row = sampleRow();
        row.payloadJSON = payloadJSON;
        const auto operation = row.toSyncOperation();
        QVERIFY(operation); // the operation itself always converts
        QCOMPARE(operation->payload.has_value(), hasPayload);
        if (hasPayload) {
            // Written again, the metadata comes out as it went in.
            QCOMPARE(QJsonDocument(operation->payload->toJson().value("metadata").toObject()).toJson(QJsonDocument::Compact),
                     QByteArray(R"({"k":[1,{"a":null}]})"));
            // For the "null optionals" row this shows that a name read as null is left out when
            // written, and does not come back as null.
            QVERIFY(!operation->payload->toJson().contains("name"));
        }
    }

    void anyCodableKeepsEachKindOfValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("kind");
        QTest::newRow("integer") << QByteArray("3") << int(QMetaType::LongLong);
        // This is 2^53 + 1, the first whole number a double cannot hold. Read through a double it
        // would become 9007199254740992, so the row fails if integers lose their own path.
        QTest::newRow("large integer") << QByteArray("9007199254740993") << int(QMetaType::LongLong);
        QTest::newRow("negative") << QByteArray("-42") << int(QMetaType::LongLong);
        QTest::newRow("fraction") << QByteArray("2.5") << int(QMetaType::Double);
        QTest::newRow("boolean") << QByteArray("true") << int(QMetaType::Bool);
        QTest::newRow("text") << QByteArray("\"x\"") << int(QMetaType::QString);
        // A JSON null becomes an invalid QVariant, whose type id is UnknownType.
        QTest::newRow("null") << QByteArray("null") << int(QMetaType::UnknownType);
        QTest::newRow("object") << QByteArray(R"({"a":[1,"t"],"b":"c"})") << int(QMetaType::QVariantMap);
        QTest::newRow("array") << QByteArray(R"([true,2.5,null,{"z":0}])") << int(QMetaType::QVariantList);
    }

    void anyCodableKeepsEachKindOfValue()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, kind);
        // A JSON document has an object or array at its top, so the bare value is wrapped in an
        // array and taken out again.
        const QJsonValue in = QJsonDocument::fromJson("[" + json + "]").array().at(0);
        const AnyCodable value = AnyCodable::fromJson(in);
        QCOMPARE(value.value.metaType().id(), kind);
        QCOMPARE(value.toJson(), in);
    }

    void anyCodableWritesUnknownKindsAsNull()
    {
        // A date has no JSON form here and becomes null. The int and string list below are not
        // types that fromJson() produces in the table above, yet they must still be written as a
        // number and an array.
        QCOMPARE(AnyCodable(QVariant(QDate(2025, 1, 1))).toJson(), QJsonValue(QJsonValue::Null));
        QCOMPARE(AnyCodable(QVariant(int(7))).toJson(), QJsonValue(7));
        QCOMPARE(AnyCodable(QVariant(QStringList{"a"})).toJson(), QJsonValue(QJsonArray{"a"}));
    }

    // Each row names one key of operationJson() and the value to put there. An empty key leaves
    // the object as it is.
    void operationJsonDecoding_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // Undefined: remove the key
        QTest::addColumn<bool>("decodes");

        QTest::newRow("as written") << "" << QJsonValue() << true;
        for (const char* key : {"id", "action", "itemId", "createdAt"}) {
            QTest::addRow("missing %s", key) << key << QJsonValue(QJsonValue::Undefined) << false;
            QTest::addRow("null %s", key) << key << QJsonValue(QJsonValue::Null) << false;
        }
        // These four keys may be missing, but a value of the wrong kind still rejects the
        // operation, as the rows for a numeric filename and imageData show.
        for (const char* key : {"payload", "imageData", "filename", "mimeType"})
            QTest::addRow("missing %s", key) << key << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("id not a UUID") << "id" << QJsonValue("7c9e6679") << false;
        QTest::newRow("itemId as number") << "itemId" << QJsonValue(5) << false;
        QTest::newRow("action capital") << "action" << QJsonValue("Delete") << false;
        QTest::newRow("createdAt as ISO text") << "createdAt" << QJsonValue("2025-03-04T09:05:07Z") << false;
        QTest::newRow("imageData not Base64") << "imageData" << QJsonValue("a*b=") << false;
        // The padded form "aGVsbG8=" decodes to "hello". QByteArray::fromBase64() by default
        // accepts missing padding and skips foreign characters, so this row and the one above
        // require a stricter decoder.
        QTest::newRow("imageData unpadded") << "imageData" << QJsonValue("aGVsbG8") << false;
        QTest::newRow("imageData as number") << "imageData" << QJsonValue(1) << false;
        QTest::newRow("filename as number") << "filename" << QJsonValue(1) << false;
        QTest::newRow("payload as text") << "payload" << QJsonValue("{}") << false;
        // Here a bad payload rejects the whole operation. That differs from a database row, where
        // rowPayloadDecoding() expects the operation to convert without its payload.
        QTest::newRow("payload missing device_id") << "payload"
                                                   << QJsonValue(QJsonObject{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                                             {"type", "t"},
                                                                             {"metadata", QJsonObject()},
                                                                             {"is_favorite", true},
                                                                             {"is_deleted", true}})
                                                   << false;
    }

    void operationJsonDecoding()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, decodes);
        QJsonObject object = operationJson();
        if (!key.isEmpty()) {
            if (value.isUndefined())
                object.remove(key);
            else
                object.insert(key, value);
        }
        // The date reader is passed in, so it decides what createdAt may look like. This one
        // counts seconds from 2001-01-01 UTC, so 1.5 becomes 00:00:01.500 on that day, and ISO
        // text is refused.
        const auto operation = Operation::fromJson(object, &Operation::dateFromReferenceSeconds);
        QCOMPARE(operation.has_value(), decodes);
        // The exact values are checked only for the unchanged object, since the other rows that
        // decode have lost one of these keys.
        if (decodes && key.isEmpty()) {
            QCOMPARE(operation->action, Action::Update);
            QCOMPARE(operation->imageData, std::optional<QByteArray>("hello"));
            QCOMPARE(operation->filename, std::optional<QString>("a.txt"));
            QVERIFY(!operation->mimeType);
            QCOMPARE(operation->createdAt,
                     QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), QTimeZone::utc()));
        }
    }

    void fetchAllOrderedIsOldestFirst()
    {
        m_pool->write([](Database& db) {
            // The order 10, 9, 11 is neither rising nor falling, so returning rows in insertion
            // order, or in its reverse, would fail the checks below.
            for (int hour : {10, 9, 11}) {
                SyncOperationRecord row = sampleRow();
                // sampleRow() always gives the same id, so each row gets a new one. As the ids are
                // random, they also carry no hint of the time order.
                row.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
                row.createdAt = QDateTime(QDate(2025, 3, 4), QTime(hour, 0), QTimeZone::utc());
                Records::insert(db, row);
            }
        });
        const auto rows = m_pool->read([](Database& db) { return SyncOperationRecord::fetchAllOrdered(db); });
        // The count is checked first because a failed QCOMPARE leaves the function, which keeps
        // the indexing below within range.
        QCOMPARE(int(rows.size()), 3);
        QCOMPARE(rows[0].createdAt.time().hour(), 9);
        QCOMPARE(rows[1].createdAt.time().hour(), 10);
        QCOMPARE(rows[2].createdAt.time().hour(), 11);
    }
};

ZX_TEST_MAIN(TestLegacyRecords)
#include "TestLegacyRecords.moc"
