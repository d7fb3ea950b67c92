/*
 * Runs the import of the four older JSON stores into the SQLite tables and checks the rows, the
 * renamed files, the completion flag and the log. A test writes store files under the names
 * JSONMigration reads, from the fixtures or built in place, then mostly calls runImport(), which
 * goes through migrateIfNeeded() and waits for the completion. The database, the settings, the
 * store files and the sync folder are shared by the tests, so init() clears them before each one.
 * The stores count as steps 0 to 3 in the order of fileNames(), and the tests expect a failing
 * step to leave the others' work in place.
 */
#include "BuildTree.h"
#include "Database/ClipboardRecord.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Database/JSONMigration.h"
#include "Database/RecordMapping.h"
#include "Database/SyncOperationRecord.h"
#include "Database/VoiceRecord.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Shell/LegacyStoreDecoders.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace {

// Ids of the fixture entries.
const QString kText = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
const QString kUrl = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const QString kImage = QStringLiteral("16FD2706-8BAF-433B-82EB-8C7FADA847DA");
const QString kUnknownType = QStringLiteral("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
const QString kBadUtf8 = QStringLiteral("886313E1-3B8A-5372-9B90-0C9AEE199E5D");
const QString kFavImage = QStringLiteral("A8098C1A-F86E-11DA-BD1A-00112444BE1E");
const QString kFavBogus = QStringLiteral("9C5B94B1-35AD-49BB-B118-8E8FC24ABF80");
const QString kFavOwnEvent = QStringLiteral("3D813CBB-47FB-32BA-91DF-831E1593AC29");
const QString kOp1 = QStringLiteral("E902893A-9D22-3C7E-A7B8-D6E313B71D9F");
const QString kOp2 = QStringLiteral("21F7F8DE-8051-5B89-8680-0195EF798B6A");

// Base64 is plain ASCII, so Latin-1 converts it without loss.
QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// One older clipboard entry as a line of JSON.
QString clipEntry(const QString& id, const QString& type, const QByteArray& content, const QString& timestamp)
{
    // For an image the content is the path of the picture as UTF-8 bytes, not the picture itself;
    // the path test below relies on that.
    return QJsonDocument(QJsonObject{{"id", id}, {"contentData", base64(content)}, {"typeRawValue", type},
                                     {"timestamp", timestamp}})
        .toJson(QJsonDocument::Compact);
}

// A set of the four older stores as an earlier version left them
// (fixtures/<file name>): text, link, image, an unknown type, bytes that are
// not UTF-8 and a repeated id in the history; favourites overlapping the
// history; two recordings; two queued operations, one with bytes.
QByteArray fixture(const QString& fileName)
{
    QFile file(BuildTree::source("tests/Database/fixtures/" + fileName));
    // A missing fixture ends the whole run. Returned as empty bytes, it would look like a
    // malformed store and fail tests for the wrong reason.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(fileName));
    return file.readAll();
}

QDateTime utc(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate).toUTC();
}

} // namespace

class TestJSONMigration : public QObject {
    Q_OBJECT

    DatabasePool& pool() { return DatabaseManager::shared().dbPool(); }

    static QString path(const QString& name) { return JSONMigration::filePath(name); }

    // A failed QVERIFY leaves this helper only; the calling test carries on with the failure
    // recorded.
    static void writeFile(const QString& name, const QByteArray& bytes) { QVERIFY(TestFiles::write(path(name), bytes)); }

    // The order matters: failingStep in the malformed-file test is an index into this list, and
    // mid(1) elsewhere means everything but the clipboard history.
    static const QStringList& fileNames()
    {
        static const QStringList names{JSONMigration::clipboardHistoryFileName, JSONMigration::favoritesFileName,
                                       JSONMigration::voiceRecordingsFileName, JSONMigration::syncQueueFileName};
        return names;
    }

    static const QStringList& tableOfFile()
    {
        static const QStringList tables{"clipboardItem", "clipboardItem", "voiceRecording", "syncOperation"};
        return tables;
    }

    void writeGoodSet()
    {
        for (const QString& name : fileNames())
            writeFile(name, fixture(name));
    }

    qint64 count(const QString& sql, const QVariantList& args = {})
    {
        return pool().read([&](Database& db) { return db.fetchValue(sql, args).toLongLong(); });
    }

    // Runs the whole import as the launch does; returns whether the
    // completion ran.
    bool runImport()
    {
        // The completion arrives through the main queue and writes to this local, so the queue has
        // to be drained before returning. The result says that the run ended, not that it
        // succeeded: a run with a failed step completes too, and flagSet() tells the two apart.
        bool completed = false;
        JSONMigration::migrateIfNeeded(LegacyStoreDecoders::make(), [&] { completed = true; });
        TestEnvironment::drainMainQueue();
        return completed;
    }

    // Byte offset into the log file, set by init(), so that messages of earlier tests cannot
    // satisfy a check.
    qint64 m_logStart = 0;

    // What the log gained since the test began.
    QString logText() const { return QString::fromUtf8(TestFiles::logText().mid(m_logStart)); }

    // A key that was never written counts as not set.
    static bool flagSet() { return UserDefaults::shared().optionalBool(JSONMigration::completionKey).value_or(false); }

private slots:
    // If this fails, Qt Test runs none of the test functions, as all of them need the shared
    // database.
    void initTestCase() { QVERIFY(!DatabaseManager::shared().initError()); }

    // Qt Test calls this before every test function and before every data row, so the rows of one
    // data table do not see each other's leftovers.
    void init()
    {
        pool().write([](Database& db) {
            for (const char* table : {"clipboardItem", "voiceRecording", "syncOperation", "event"})
                db.execute(QStringLiteral("DELETE FROM %1").arg(table));
            // A test that stops early leaves its trigger behind, which would go on refusing a
            // recording in later tests.
            db.execute("DROP TRIGGER IF EXISTS test_failing_insert");
        });
        for (const QString& name : fileNames()) {
            QFile::remove(path(name));
            // A leftover backup would keep the next import from moving its file, as
            // existingBackupLeavesFileUnderItsName() shows.
            QFile::remove(path(name) + ".bak");
        }
        QDir(SyncOperationRecord::syncFilesDirectory()).removeRecursively();
        UserDefaults::shared().remove(JSONMigration::completionKey);
        // Taken at the end, after the clearing above, so logText() starts with the test itself.
        m_logStart = QFileInfo(Logger::shared().logFilePath()).size();
    }

    void noFilesCompletesAndSetsFlag()
    {
        // The launch runs the import on a background queue; the completion
        // still comes on the main thread.
        std::atomic_bool completedOnMain = false;
        // The value stays false both when the completion never runs and when it runs on the
        // worker, so one check covers both.
        std::thread worker([&] { JSONMigration::migrateIfNeeded(LegacyStoreDecoders::make(), [&] { completedOnMain = Dispatch::isMainThread(); }); });
        worker.join();
        // Spins the event loop until the completion has been delivered; joining the worker alone
        // does not run what is queued for the main thread.
        QTRY_VERIFY(completedOnMain);
        // Having nothing to import counts as success.
        QVERIFY(flagSet());
        QVERIFY(logText().contains("JSON SQLite migration complete"));
        QCOMPARE(count("SELECT COUNT(*) FROM event"), 0);
    }

    // The fixtures overlap on purpose, so the expected numbers differ between entries read, rows
    // in the older tables and events in the history. Each is checked on its own.
    void goodSetLandsInOlderTablesAndHistory()
    {
        // An event of this Mac's own with the id of a favourite: never overwritten.
        pool().write([](Database& db) {
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, createdAt, "
                       "updatedAt) VALUES (?, 'clipboard.items', 'text', 'mac-SELF', 'clipboard', 'own', "
                       "'{\"isFavorite\":false}', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')",
                       {kFavOwnEvent});
        });
        writeGoodSet();
        QVERIFY(runImport());
        QVERIFY(flagSet());

        for (const QString& name : fileNames()) {
            QVERIFY2(!QFile::exists(path(name)), qPrintable(name));
            QVERIFY2(QFile::exists(path(name) + ".bak"), qPrintable(name));
        }
        const QString log = logText();
        // Skipped entries count too.
        QVERIFY(log.contains("Migrated 6 clipboard items"));
        // Four entries were read, but kFavBogus gives no row, so three favourites are stored. In
        // the same way the 6 history entries give 4 rows: the unknown type and the repeated id
        // fall away.
        QVERIFY(log.contains("Migrated 4 favorites"));
        QVERIFY(log.contains("Migrated 2 voice recordings"));
        QVERIFY(log.contains("Migrated 2 sync operations"));

        // The older clipboard table.
        const auto clips = pool().read([](Database& db) {
            return Records::fetchAll<ClipboardRecord>(db, {}, {}, QStringLiteral("id"));
        });
        QStringList ids;
        for (const ClipboardRecord& clip : clips)
            ids << clip.id;
        // Sorted by id. Four rows come from the history and two, kFavOwnEvent and kFavImage, from
        // the favourites; kText is in both files and has one row.
        QCOMPARE(ids, (QStringList{kText, kImage, kFavOwnEvent, kUrl, kBadUtf8, kFavImage}));
        // The lookup dereferences the result without a check. That holds for the ids compared just
        // above, since a missing one would have ended the test there.
        auto clip = [&](const QString& id) {
            return *std::find_if(clips.begin(), clips.end(), [&](const ClipboardRecord& c) { return c.id == id; });
        };
        QCOMPARE(clip(kText).contentText, std::optional<QString>("hello"));
        QCOMPARE(clip(kText).type, QString("text"));
        QCOMPARE(clip(kText).name, std::optional<QString>("Greeting"));
        // The history and the favourites share this item: it stays one row, and the favourites
        // step adds the mark.
        QVERIFY(clip(kText).isFavorite);
        QCOMPARE(clip(kText).timestamp, utc("2024-05-01T10:00:00Z"));
        QVERIFY(!clip(kUrl).isFavorite);
        QVERIFY(!clip(kUrl).name);
        QCOMPARE(clip(kUrl).timestamp, utc("2024-05-01T10:00:00Z"));
        // Image paths outside the application folder are not kept.
        QVERIFY(!clip(kImage).imagePath);
        QVERIFY(!clip(kImage).contentText);
        QVERIFY(log.contains("dropped a path outside the application folder: /pictures/shot.png"));
        // Bytes that are not UTF-8 still give a row that shows something.
        QCOMPARE(clip(kBadUtf8).contentText, std::optional<QString>(QString::fromUtf8("\xff\xfe\x00", 3)));
        QVERIFY(clip(kFavImage).isFavorite);
        QVERIFY(!clip(kFavImage).imagePath);
        QVERIFY(!clip(kFavImage).imageHash);

        // The same items in the history, as the schema's copy would make them.
        const auto favorites = pool().read([](Database& db) { return EventRecord::fetchClipboardItems(db, 100, true); });
        QStringList favoriteIds;
        for (const EventRecord& event : favorites)
            favoriteIds << event.id;
        favoriteIds.sort();
        // kFavOwnEvent is missing here although the older table has it: its event existed before
        // the import and keeps its own metadata, in which isFavorite is false.
        QCOMPARE(favoriteIds, (QStringList{kText, kFavImage}));
        const auto all = pool().read([](Database& db) { return EventRecord::fetchClipboardItems(db, 100, false); });
        // Four items from the history, kFavImage, and the event that was there before.
        QCOMPARE(int(all.size()), 6);

        const Row text = *pool().read([&](Database& db) { return db.fetchOne("SELECT * FROM event WHERE id = ?", {kText}); });
        QCOMPARE(text.text("channel"), QString("clipboard.items"));
        QCOMPARE(text.text("type"), QString("text"));
        QCOMPARE(text.text("sourceDevice"), QString(""));
        QCOMPARE(text.text("sourcePlugin"), QString("clipboard"));
        QCOMPARE(text.text("author"), QString("system"));
        QCOMPARE(text.text("contentType"), QString("text"));
        QCOMPARE(text.text("content"), QString("hello"));
        // The zone-bearing ISO time of the store is written as UTC text with milliseconds, the
        // same form as the event inserted by hand above.
        QCOMPARE(text.text("createdAt"), QString("2024-05-01 10:00:00.000"));
        QCOMPARE(text.text("updatedAt"), QString("2024-05-01 10:00:00.000"));
        QCOMPARE(text.integer("isDeleted"), 0);
        QCOMPARE(text.integer("synced"), 0);
        // Compared as parsed objects, so the order of the keys does not matter, but a missing or
        // an extra key fails.
        QCOMPARE(QJsonDocument::fromJson(text.text("metadata").toUtf8()).object(),
                 (QJsonObject{{"isFavorite", true}, {"imageHash", ""}, {"name", "Greeting"}}));
        QVERIFY(text.integer("originSeq") > 0);

        const Row image = *pool().read([&](Database& db) { return db.fetchOne("SELECT * FROM event WHERE id = ?", {kImage}); });
        QCOMPARE(image.text("type"), QString("image"));
        // NULL is required, not an empty string: the image has no text, and its path was dropped
        // for lying outside the application folder.
        QVERIFY(image.isNull("content"));
        QVERIFY(image.isNull("contentPath"));
        QCOMPARE(QJsonDocument::fromJson(image.text("metadata").toUtf8()).object().value("isFavorite"), QJsonValue(false));

        const Row own = *pool().read([&](Database& db) { return db.fetchOne("SELECT * FROM event WHERE id = ?", {kFavOwnEvent}); });
        // The event stored before the import keeps both its content and its metadata.
        QCOMPARE(own.text("content"), QString("own"));
        QCOMPARE(own.text("metadata"), QString("{\"isFavorite\":false}"));
        QCOMPARE(count("SELECT COUNT(*) FROM event WHERE id IN (?, ?)", {kUnknownType, kFavBogus}), 0);

        // Recordings: the older table and the history.
        const auto voices = pool().read([](Database& db) {
            return Records::fetchAll<VoiceRecord>(db, {}, {}, QStringLiteral("id"));
        });
        // Sorted by id, so index 0 is rec-1. The count has to be checked before the elements are
        // indexed.
        QCOMPARE(int(voices.size()), 2);
        QVERIFY(voices[0].isFavorite);
        QCOMPARE(voices[0].audioFileName, std::optional<QString>("rec-1.m4a"));
        QCOMPARE(voices[0].duration, 12.5);
        QVERIFY(!voices[1].isFavorite);
        QVERIFY(!voices[1].audioFileName);
        QCOMPARE(voices[1].recordingMode, QString("mic"));
        QVERIFY(!voices[1].systemAudioFileName);

        const auto voiceEvents = pool().read([](Database& db) { return EventRecord::fetchVoiceItems(db, false); });
        QCOMPARE(int(voiceEvents.size()), 2);
        const Row rec = *pool().read([](Database& db) { return db.fetchOne("SELECT * FROM event WHERE id = 'rec-1'"); });
        QCOMPARE(rec.text("channel"), QString("voice.items"));
        QCOMPARE(rec.text("type"), QString("recording"));
        QCOMPARE(rec.text("sourcePlugin"), QString("voice"));
        QCOMPARE(rec.text("contentType"), QString("audio"));
        QCOMPARE(rec.text("content"), QString("first words"));
        QCOMPARE(rec.text("contentPath"), QString("rec-1.m4a"));
        QCOMPARE(rec.text("createdAt"), QString("2024-05-03 07:00:00.000"));
        QCOMPARE(QJsonDocument::fromJson(rec.text("metadata").toUtf8()).object(),
                 (QJsonObject{{"isFavorite", true}, {"duration", 12.5}, {"recordingMode", "mic"},
                              {"systemAudioFileName", ""}}));

        // The queue: rows oldest first, the bytes in their file copy.
        const auto ops = pool().read([](Database& db) { return SyncOperationRecord::fetchAllOrdered(db); });
        QCOMPARE(int(ops.size()), 2);
        // kOp2 is the older operation, so it comes first. A delete has neither a file copy nor a
        // payload here.
        QCOMPARE(ops[0].id, kOp2);
        QCOMPARE(ops[0].action, QString("delete"));
        QVERIFY(!ops[0].filePath && !ops[0].payloadJSON);
        QCOMPARE(ops[1].id, kOp1);
        QCOMPARE(ops[1].itemId, kImage);
        const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
        // The queue's date is a number counted from the start of 2001 in UTC. 736000000250 ms
        // after that is 2024-04-28 12:26:40.250, so the quarter second has to survive the import
        // and the table.
        QCOMPARE(ops[1].createdAt, reference.addMSecs(736000000250));
        const auto operation = ops[1].toSyncOperation();
        QVERIFY(operation && operation->payload);
        // The explicit length of 4 covers the byte 0x89 and the three letters. The bytes have to
        // come back unchanged from the file copy named by filePath.
        QCOMPARE(operation->imageData, std::optional<QByteArray>(QByteArray("\x89PNG", 4)));
        QCOMPARE(operation->payload->metadata.value("w").value, QVariant(qint64(640)));
        QCOMPARE(*ops[1].filePath, SyncOperationRecord::syncFilesDirectory() + "/" + kOp1);
        // Six clipboard events and two recordings; the queued operations add none.
        QCOMPARE(count("SELECT COUNT(*) FROM event"), 8);
    }

    // Each row spoils one entry of one store and names that store's step. The other three stores
    // keep their good fixtures.
    void malformedFileWritesNothingAndKeepsItsName_data()
    {
        QTest::addColumn<int>("failingStep");
        QTest::addColumn<QByteArray>("content");

        // A good entry first, so a partial write would show.
        auto withGood = [](const QJsonObject& good, const QJsonObject& bad) {
            return QJsonDocument(QJsonArray{good, bad}).toJson();
        };
        // Takes the object by value, so the templates below stay as they are. An undefined value
        // removes the key, which is how a missing field is made.
        auto changed = [](QJsonObject object, const QString& key, const QJsonValue& value) {
            if (value.isUndefined())
                object.remove(key);
            else
                object.insert(key, value);
            return object;
        };
        const QJsonObject clip = QJsonDocument::fromJson(clipEntry(kText, "text", "hello", "2024-05-01T10:00:00Z").toUtf8()).object();
        // The spoiled entry gets an id of its own, so it cannot be passed over as a repeat of the
        // good one before it is checked.
        const QJsonObject other = changed(clip, "id", kUrl);
        QTest::newRow("history: id not a UUID") << 0 << withGood(clip, changed(other, "id", "nope"));
        // The same time without the Z: a date that does not name its zone is refused, not taken as
        // local time.
        QTest::newRow("history: date without zone") << 0 << withGood(clip, changed(other, "timestamp", "2024-05-01T10:00:00"));
        QTest::newRow("history: content not base64") << 0 << withGood(clip, changed(other, "contentData", "*!"));
        QTest::newRow("history: entry not an object") << 0 << QJsonDocument(QJsonArray{clip, 5}).toJson();
        // The opening bracket is never closed, so the file is not valid JSON although its one
        // entry is.
        QTest::newRow("history: not JSON") << 0 << QByteArray("[") + clipEntry(kText, "text", "x", "2024-05-01T10:00:00Z").toUtf8();
        QTest::newRow("history: not an array") << 0 << QJsonDocument(clip).toJson();
        QTest::newRow("favorites: missing timestamp") << 1 << withGood(clip, changed(other, "timestamp", QJsonValue::Undefined));

        const QJsonObject voice{{"id", "r"}, {"transcription", "t"}, {"timestamp", "2024-05-03T07:00:00Z"}, {"duration", 1}};
        QTest::newRow("voice: duration as text") << 2 << withGood(voice, changed(voice, "duration", "1"));
        QTest::newRow("voice: isFavorite as number") << 2 << withGood(voice, changed(voice, "isFavorite", 1));
        QTest::newRow("voice: missing transcription") << 2 << withGood(voice, changed(voice, "transcription", QJsonValue::Undefined));

        // The good operation carries bytes, "aGk=" being "hi", so an import that wrote its file
        // copy too early would leave the sync folder behind.
        const QJsonObject op{{"id", kOp1}, {"action", "create"}, {"itemId", kText}, {"createdAt", 1}, {"imageData", "aGk="}};
        const QJsonObject otherOp = changed(changed(op, "id", kOp2), "imageData", QJsonValue::Undefined);
        QTest::newRow("queue: ISO date") << 3 << withGood(op, changed(otherOp, "createdAt", "2024-05-01T10:00:00Z"));
        // The action is matched exactly: "create" is accepted and "Create" fails the whole file.
        QTest::newRow("queue: action letter case") << 3 << withGood(op, changed(otherOp, "action", "Create"));
        QTest::newRow("queue: itemId not a UUID") << 3 << withGood(op, changed(otherOp, "itemId", "item-1"));
        QTest::newRow("queue: bytes not base64") << 3 << withGood(op, changed(otherOp, "imageData", "a b"));
        const QJsonObject payload{{"id", kText}, {"type", "text"}, {"metadata", QJsonObject()}, {"is_favorite", true}, {"is_deleted", false}};
        QTest::newRow("queue: payload without device") << 3 << withGood(op, changed(otherOp, "payload", payload));
    }

    void malformedFileWritesNothingAndKeepsItsName()
    {
        QFETCH(int, failingStep);
        QFETCH(QByteArray, content);

        writeGoodSet();
        // Replaces one file of the good set, so the three other steps have real work to do around
        // the failing one.
        writeFile(fileNames()[failingStep], content);
        QVERIFY(runImport());
        // One failed step is enough to leave the flag unset, whatever the others did.
        QVERIFY(!flagSet());
        QVERIFY(logText().contains("JSON SQLite migration failed: "));

        for (int step = 0; step < fileNames().size(); ++step) {
            const QString name = fileNames()[step];
            // Only the bad file stays to be tried again; the others went through.
            QCOMPARE(QFile::exists(path(name) + ".bak"), step != failingStep);
            QCOMPARE(QFile::exists(path(name)), step == failingStep);
        }
        // Each store is imported whole or not at all: a bad queue gives 0 rows, not the 1 of its
        // good first entry.
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), failingStep == 3 ? 0 : 2);
        // The file copy of the good operation must not be left behind either, so the folder must
        // not exist.
        if (failingStep == 3)
            QVERIFY(!QDir(SyncOperationRecord::syncFilesDirectory()).exists());
        // The older table and the history have to agree: either both hold the two recordings or
        // neither does.
        const qint64 voiceRows = failingStep == 2 ? 0 : 2;
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), voiceRows);
        QCOMPARE(count("SELECT COUNT(*) FROM event WHERE channel = 'voice.items'"), voiceRows);
        if (failingStep == 0) {
            // Only the favourites' own entries: nothing of the history file.
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem"), 3);
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE isFavorite = 0"), 0);
            // kUrl occurs in the history but not among the favourites, so a row with this id could
            // only have come from the refused file.
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE id = ?", {kUrl}), 0);
        }
        if (failingStep == 1) {
            // The history is stored; the favourites file left no mark on it.
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem"), 4);
            // The good entry ahead of the bad one is kText, which the history step has already
            // stored. A mark left over from the undone favourites step would show on that row.
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE isFavorite = 1"), 0);
            QCOMPARE(count("SELECT COUNT(*) FROM event WHERE channel = 'clipboard.items' AND "
                           "json_extract(metadata, '$.isFavorite') = 1"),
                     0);
        }
    }

    void failedRunResumesOnTheNextLaunch()
    {
        writeGoodSet();
        // An object where an array is expected, so only the recordings step fails in the first
        // run.
        writeFile(JSONMigration::voiceRecordingsFileName, "{}");
        QVERIFY(runImport());
        QVERIFY(!flagSet());
        QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem"), 6);

        // The moved files are not read again, so changing them changes nothing.
        writeFile(JSONMigration::clipboardHistoryFileName + ".bak", "broken");
        // The second run finds just this file under its own name; the other three have been moved
        // away.
        writeFile(JSONMigration::voiceRecordingsFileName, fixture(JSONMigration::voiceRecordingsFileName));
        QVERIFY(runImport());
        QVERIFY(flagSet());
        // Still 6, so the second run neither repeated nor disturbed what the first had stored.
        QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem"), 6);
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), 2);
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), 2);
        QCOMPARE(count("SELECT COUNT(*) FROM event"), 8);
    }

    void databaseFailureInTheMiddleRollsBackThatFileOnly()
    {
        // A real write failure part-way through the recordings' transaction.
        pool().write([](Database& db) {
            // ABORT undoes the refused statement only and leaves the transaction open. If rec-1 is
            // gone afterwards, the import itself must have rolled back.
            db.execute("CREATE TRIGGER test_failing_insert BEFORE INSERT ON voiceRecording WHEN NEW.id = 'rec-2' "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        });
        writeGoodSet();
        QVERIFY(runImport());
        QVERIFY(!flagSet());
        QVERIFY(logText().contains("JSON SQLite migration failed: "));
        // The database's own message has to reach the log, not just the fact that a step failed.
        QVERIFY(logText().contains("disk full"));

        QVERIFY(QFile::exists(path(JSONMigration::clipboardHistoryFileName) + ".bak"));
        QVERIFY(QFile::exists(path(JSONMigration::favoritesFileName) + ".bak"));
        QVERIFY(QFile::exists(path(JSONMigration::voiceRecordingsFileName)));
        QVERIFY(!QFile::exists(path(JSONMigration::voiceRecordingsFileName) + ".bak"));
        // The queue after it goes its own way.
        QVERIFY(QFile::exists(path(JSONMigration::syncQueueFileName) + ".bak"));
        // rec-1 was written before the failure and went back with it.
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM event WHERE channel = 'voice.items'"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), 2);
        // Both clipboard steps were committed before the recordings failed, 4 rows and then 2, and
        // stay.
        QCOMPARE(count("SELECT COUNT(*) FROM event WHERE channel = 'clipboard.items'"), 6);

        pool().write([](Database& db) { db.execute("DROP TRIGGER test_failing_insert"); });
        // With the trigger gone, the file that stayed under its name is imported by an ordinary
        // second run.
        QVERIFY(runImport());
        QVERIFY(flagSet());
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), 2);
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), 2);
    }

    void existingBackupLeavesFileUnderItsName()
    {
        writeFile(JSONMigration::clipboardHistoryFileName, fixture(JSONMigration::clipboardHistoryFileName));
        writeFile(JSONMigration::clipboardHistoryFileName + ".bak", "older backup");
        QVERIFY(runImport());
        // The step succeeded: rows stored, flag set, but the file was not moved.
        QVERIFY(flagSet());
        // The history without the favourites: 6 entries, 4 rows.
        QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem"), 4);
        QCOMPARE(count("SELECT COUNT(*) FROM event"), 4);
        QVERIFY(QFile::exists(path(JSONMigration::clipboardHistoryFileName)));
        QFile backup(path(JSONMigration::clipboardHistoryFileName) + ".bak");
        QVERIFY(backup.open(QIODevice::ReadOnly));
        // The older backup must be neither replaced nor changed.
        QCOMPARE(backup.readAll(), QByteArray("older backup"));
    }

    // Something other than an older store in a store's place: a named pipe
    // would block the read forever, a device or a huge file would be read into
    // memory whole. It is not opened (or not read past the cap), stays as it
    // is, and the other files are imported all the same.
    void hostileStoreIsLeftAloneAndTheOthersImported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("named pipe") << "fifo" << "not a regular file; left untouched";
        QTest::newRow("link to /dev/zero") << "zero" << "not a regular file; left untouched";
        QTest::newRow("folder") << "folder" << "not a regular file; left untouched";
        // Both numbers come from the constant, so the expected text follows a change of the cap.
        // The file is one byte over it, the smallest size that is refused.
        QTest::newRow("file past the cap") << "sparse"
                                           << QString("%1 bytes, more than the %2 an older store can hold; left untouched")
                                                  .arg(JSONMigration::maximumStoreFileSize + 1)
                                                  .arg(JSONMigration::maximumStoreFileSize);
    }
    void hostileStoreIsLeftAloneAndTheOthersImported()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        writeGoodSet();
        const QString hostile = path(JSONMigration::clipboardHistoryFileName);
        // The good file has to go first: mkfifo, symlink and mkdir all fail on a name that exists.
        QVERIFY(QFile::remove(hostile));
        const QByteArray name = QFile::encodeName(hostile);
        if (kind == "fifo")
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else if (kind == "zero")
            QCOMPARE(::symlink("/dev/zero", name.constData()), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(hostile));
        else {
            QFile file(hostile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(JSONMigration::maximumStoreFileSize + 1)); // sparse: costs no disk
        }
        // Runs even when a check below fails. Unlike the QFile::remove in init(), ::remove also
        // takes away an empty folder, which would otherwise stand in the way of the next data row.
        const auto removeHostile = qScopeGuard([&] { ::remove(name.constData()); });
        struct stat before;
        // lstat describes the link itself, while stat would follow it to /dev/zero.
        QCOMPARE(::lstat(name.constData(), &before), 0);

        QVERIFY(runImport());
        QVERIFY(!flagSet());
        QVERIFY2(logText().contains("JSON SQLite migration failed: " + hostile + ": " + logged), qPrintable(logText()));
        struct stat after;
        QCOMPARE(::lstat(name.constData(), &after), 0);
        // The mode includes the kind of file, so a pipe, link or folder replaced by an ordinary
        // file would be noticed.
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_size, before.st_size);
        QVERIFY(!QFile::exists(hostile + ".bak"));
        // The favourites, recordings and queue went in regardless.
        for (const QString& other : fileNames().mid(1))
            QVERIFY2(QFile::exists(path(other) + ".bak"), qPrintable(other));
        // With no history imported, these three rows are the favourites' own.
        QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE isFavorite = 1"), 3);
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), 2);
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), 2);
    }

    // Paths the older stores name are stored only when they lie inside the
    // application folder; the rest of the entry is kept.
    void storedPathsStayInsideTheApplicationFolder_data()
    {
        // Each row gives one image path and one audio file name, which are both kept or both
        // dropped.
        QTest::addColumn<QString>("imagePath");
        QTest::addColumn<QString>("audioFileName");
        QTest::addColumn<bool>("kept");
        const QString app = AppPaths::applicationSupportDirectory();
        QTest::newRow("inside") << app + "/images/a.png" << "rec.m4a" << true;
        QTest::newRow("elsewhere") << "/etc/passwd" << "/etc/passwd" << false;
        // Begins inside the folder and leaves it through "..", so looking at how the path starts
        // is not enough.
        QTest::newRow("climbing out") << app + "/images/../../../etc/passwd" << "../../etc/passwd" << false;
        // An image path has to be absolute, while an audio name is relative by nature and is
        // dropped only because its ".." parts lead out of the folder.
        QTest::newRow("relative") << "images/a.png" << "audio/../../../x.m4a" << false;
        // The path begins with the same characters as the application folder but names a
        // neighbour; a comparison of the text without the separator would accept it.
        QTest::newRow("a sibling sharing the prefix") << app + "-other/a.png" << ".." << false;
    }
    void storedPathsStayInsideTheApplicationFolder()
    {
        QFETCH(QString, imagePath);
        QFETCH(QString, audioFileName);
        QFETCH(bool, kept);
        writeFile(JSONMigration::clipboardHistoryFileName,
                  "[" + clipEntry(kImage, "image", imagePath.toUtf8(), "2024-05-02T08:30:00Z").toUtf8() + "]");
        writeFile(JSONMigration::voiceRecordingsFileName,
                  QJsonDocument(QJsonArray{QJsonObject{{"id", "rec-9"}, {"transcription", "said"}, {"audioFileName", audioFileName},
                                                       {"timestamp", "2024-05-03T07:00:00Z"}, {"duration", 2}}})
                      .toJson());
        QVERIFY(runImport());
        // Dropping a path is not a failure: the entry is imported and the run counts as complete.
        QVERIFY(flagSet());

        const auto image = pool().read([](Database& db) { return db.fetchOne("SELECT contentPath FROM event WHERE id = ?", {kImage}); });
        QVERIFY(image);
        const auto voice = pool().read([](Database& db) {
            return db.fetchOne("SELECT content, contentPath FROM event WHERE id = 'rec-9'");
        });
        QVERIFY(voice);
        // The transcription is kept even when the file name beside it is dropped.
        QCOMPARE(voice->text("content"), QString("said"));
        if (kept) {
            QCOMPARE(image->text("contentPath"), imagePath);
            QCOMPARE(voice->text("contentPath"), audioFileName);
        } else {
            QVERIFY(image->isNull("contentPath"));
            QVERIFY(voice->isNull("contentPath"));
            // The older table has to lose the path as well, not just the event.
            QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE imagePath IS NULL"), 1);
            QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording WHERE audioFileName IS NULL"), 1);
            QVERIFY(logText().contains("dropped a path outside the application folder: " + imagePath));
            QVERIFY(logText().contains("dropped an audio file name that leaves the application folder: " + audioFileName));
        }
    }

    // The queue's bytes go to their copy in sync_files; a link there (the
    // folder or the copy) would aim the write at any file the user can write.
    void nothingIsWrittenThroughALink_data()
    {
        QTest::addColumn<bool>("folderIsLink");
        QTest::newRow("sync_files is a link") << true;
        QTest::newRow("the file copy is a link") << false;
    }
    void nothingIsWrittenThroughALink()
    {
        QFETCH(bool, folderIsLink);
        // The data tag gives each row a target folder of its own, so a file written by one cannot
        // be mistaken for the other's.
        const QString outside = TestEnvironment::root() + "/outside-" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(outside));
        // The target already holds a file with the name the copy would get, so a write through
        // either kind of link would change these bytes.
        QVERIFY(TestFiles::write(outside + "/" + kOp1, "untouched"));
        const QString folder = SyncOperationRecord::syncFilesDirectory();
        if (folderIsLink) {
            QCOMPARE(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(folder).constData()), 0);
        } else {
            // Here the folder is real and only the copy's name is taken by a link.
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::symlink(QFile::encodeName(outside + "/" + kOp1).constData(),
                               QFile::encodeName(folder + "/" + kOp1).constData()),
                     0);
        }
        // Removes the link and not what it points to. In the other case the folder is a real one,
        // which this call cannot remove, and init() clears it.
        const auto cleanUp = qScopeGuard([&] { QFile::remove(folder); });
        writeGoodSet();
        QVERIFY(runImport());

        QCOMPARE(TestFiles::read(outside + "/" + kOp1), QByteArray("untouched"));
        // Nothing else may appear beside the target either, such as a second file under another
        // name.
        QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList{kOp1});
        QVERIFY(!flagSet());
        QVERIFY(logText().contains("nothing written through it"));
        QVERIFY(QFile::exists(path(JSONMigration::syncQueueFileName)));
        // The refused copy fails the whole queue step, so its rows are not stored, and the file
        // above stays to be tried again.
        QCOMPARE(count("SELECT COUNT(*) FROM syncOperation"), 0);
        QCOMPARE(count("SELECT COUNT(*) FROM voiceRecording"), 2);
    }

    void stepsCanRunAloneAndAgain()
    {
        // An item already among the older rows and events gains its favourite
        // mark in both when only the favourites step runs later.
        writeFile(JSONMigration::clipboardHistoryFileName, fixture(JSONMigration::clipboardHistoryFileName));
        // The steps are called directly here, in the order history then favourites, without the
        // flag and the completion that migrateIfNeeded() adds.
        JSONMigration::migrateClipboardHistory(pool(), LegacyStoreDecoders::make());
        writeFile(JSONMigration::favoritesFileName, fixture(JSONMigration::favoritesFileName));
        JSONMigration::migrateFavorites(pool(), LegacyStoreDecoders::make());
        JSONMigration::migrateFavorites(pool(), LegacyStoreDecoders::make()); // file already moved: nothing to do
        QCOMPARE(count("SELECT COUNT(*) FROM clipboardItem WHERE isFavorite = 1"), 3);
        // All three favourites carry the mark in the history this time, because no event of this
        // Mac's own was there before the import.
        QCOMPARE(count("SELECT COUNT(*) FROM event WHERE json_extract(metadata, '$.isFavorite') = 1"), 3);
        // A single step never sets the flag; that belongs to the complete run.
        QVERIFY(!flagSet());

        writeFile(JSONMigration::syncQueueFileName, "[1]");
        // Called directly, a step throws its error to the caller. In the complete run the same
        // kind of failure ends up in the log and the next step goes on.
        QVERIFY_THROWS_EXCEPTION(JSONMigrationError, JSONMigration::migrateSyncQueue(pool(), LegacyStoreDecoders::make()));
        QVERIFY(QFile::exists(path(JSONMigration::syncQueueFileName)));
    }
};

ZX_TEST_MAIN(TestJSONMigration)
#include "TestJSONMigration.moc"
