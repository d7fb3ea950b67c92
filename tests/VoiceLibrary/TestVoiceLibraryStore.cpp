// The voice library store over a real SQLite file and the real audio folder
// of the test's private home, with a fixed clock: what saves, edits,
// favourites and deletions leave in `event` and `eventOp`, the recordings
// in progress across loads, the observation with its guard and debounce,
// and rows from other devices that must not reach outside the audio folder.

#include "Database/DatabaseDate.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoiceLibraryStore.h"
#include "HeldMove.h"
#include "LogMark.h"
#include "TestDatabase.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

// The first id is set as this machine's in init, so operations the store writes carry it as
// originDevice. The second marks rows that storeEvent puts in as if they had come through sync.
const QString kDevice = QStringLiteral("mac-STORE001");
const QString kOtherDevice = QStringLiteral("mac-OTHER002");

// The event row that a data case wants in the database before the save. With exists left false no
// row is stored at all, and the other fields are not looked at.
struct StoredEvent {
    bool exists = false;
    std::optional<QString> content;
    QString metadata = QStringLiteral("{}");
    std::optional<QString> contentPath;
    // Makes storeEvent write the id in lower case, while UUIDString::string gives upper case.
    bool lowerCaseId = false; // as another device may have sent it
};

} // namespace

// QFETCH and addColumn carry values through the Qt meta-type system, which knows a type of one's
// own only once it is declared. The macro has to stand at global scope.
Q_DECLARE_METATYPE(StoredEvent)

class TestVoiceLibraryStore : public QObject {
    Q_OBJECT

    QDateTime m_now = DatabaseDate::fromText(QStringLiteral("2025-06-01 12:00:00.000"));
    // Declared before the store, which is built on a reference to it: members are destroyed in
    // reverse order, so the store goes first even when cleanup has not run.
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<VoiceLibraryStore> m_store;
    // What the store asked of the rest of the tab.
    QStringList m_calls;
    // The list as the filter shows it: the ids let through (all when empty).
    QSet<QUuid> m_shown;
    // Filled by the applyFilter hook and handed back by the filteredRecordings hook, so the store
    // sees the shown rows as of the last filtering, not as of the last change to its list.
    VoiceRecordingList m_filtered;

    // Asked from the production code, so the cases look in the folder the store really writes to.
    QString audioFolder() const { return VoicePersistence::audioDirectory(); }

    // A recording of 4.5 s, not yet in the store's list or the database. Without bytes it has no
    // audio to write. minutesAgo sets its place in a list ordered by time: 5 gives a start 300 s
    // before m_now.
    VoiceRecordingPtr recording(const QString& transcript, std::optional<QByteArray> bytes = std::nullopt,
                                int minutesAgo = 0)
    {
        return std::make_shared<VoiceRecording>(QUuid::createUuid(), transcript, std::move(bytes),
                                                m_now.addSecs(-60 * minutesAgo), 4.5);
    }

    // The running capture's row, put at the top of the list as a start does.
    VoiceRecordingPtr startPlaceholder(const QString& status)
    {
        // No audio bytes and a length of 0: a capture that is still running. The missing bytes are
        // what keeps it out of a save, as runningPlaceholderIsNotSaved checks.
        auto placeholder = std::make_shared<VoiceRecording>(status, std::nullopt, 0);
        placeholder->isTranscribing = true;
        m_store->voiceRecordings.insert(m_store->voiceRecordings.begin(), placeholder);
        return placeholder;
    }

    // What a stop hands to the placeholder before the recording is saved.
    static void finishCapture(VoiceRecording& placeholder, const QByteArray& bytes, double duration)
    {
        // isTranscribing is left set: from here the recording has audio and can be stored, but its
        // text is still a status and makes no content operation until the flag is cleared.
        placeholder.transcription = QStringLiteral("Transcribing...");
        placeholder.setAudioData(bytes);
        placeholder.duration = duration;
    }

    // A row as another writer (sync) stores it.
    void storeEvent(const VoiceRecording& recording, const QString& metadata,
                    const std::optional<QString>& contentPath, const std::optional<QString>& content,
                    bool lowerCaseId = false)
    {
        // The record is built by the production mapping and then overwritten, so the metadata and
        // content land exactly as the case gives them, malformed JSON values and absent text
        // included.
        EventRecord event = recording.toEventRecord(contentPath, kOtherDevice);
        if (lowerCaseId)
            event.id = event.id.toLower();
        event.metadata = metadata;
        event.content = content;
        // Written straight to the table, past the store: no operation is recorded and no
        // local-write guard is up, which is how another writer's change looks to the observation.
        m_pool->write([&](Database& db) { Records::insert(db, event); });
    }

    // Asks with the upper-case spelling only. The lower-case case of
    // saveWritesOperationsForChanges relies on fetchById finding a row stored under either
    // spelling.
    std::optional<EventRecord> event(const QUuid& id)
    {
        return m_pool->read([&](Database& db) { return EventRecord::fetchById(db, UUIDString::string(id)); });
    }

    // The operations of one recording in the order they were written. An operation takes the
    // spelling of the row's id, so both are searched. The order is by rowid because under the
    // fixed clock several operations share one createdAt.
    std::vector<EventOpRecord> ops(const QUuid& id)
    {
        return m_pool->read([&](Database& db) {
            const QString upper = UUIDString::string(id);
            return Records::fetchAll<EventOpRecord>(db, QStringLiteral("eventId IN (?, ?)"), {upper, upper.toLower()},
                                                    QStringLiteral("rowid"));
        });
    }

    // Keeps the order of writing, so a comparison with {"content", "meta"} checks the sequence as
    // well as the kinds.
    QStringList opKinds(const QUuid& id)
    {
        QStringList kinds;
        for (const EventOpRecord& op : ops(id))
            kinds << op.kind;
        return kinds;
    }

    // Payloads are compared as parsed objects, so spacing and key order do not matter. Absent text
    // and text that is no JSON object both come back as an empty object.
    static QJsonObject object(const std::optional<QString>& text)
    {
        return QJsonDocument::fromJson(text.value_or(QString()).toUtf8()).object();
    }

    // A file that is missing or cannot be opened reads as empty bytes; the data cases use that to
    // say "no file" with an empty value.
    static QByteArray fileBytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Lets a push that a case before scheduled fire (nothing is signed in,
    // so it sends nothing), then holds the next one back for the case to see.
    static void settlePushes()
    {
        // The service is one object for the whole process, so a push scheduled in one case would
        // still be pending in the next and spoil its isPushScheduled checks.
        SyncService& sync = SyncService::shared();
        if (sync.isPushScheduled()) {
            // Scheduling again with an interval of 0 replaces the long wait, so the pending push
            // runs on a coming turn of the event loop.
            sync.pushDebounceIntervalMs = 0;
            sync.schedulePush();
            QTRY_VERIFY(!sync.isPushScheduled());
        }
        // One hour, far longer than a case: a push scheduled from now on stays pending, and
        // isPushScheduled tells whether the store asked for one.
        sync.pushDebounceIntervalMs = 3'600'000;
    }

    // Everything the observation and the main queue have been handed so far
    // has run.
    void settleObservation()
    {
        // The pool first, then the main queue: what the observations deliver ends up on the main
        // queue, so draining in the other order could leave a notification waiting.
        m_pool->drainObservations();
        TestEnvironment::drainMainQueue();
    }

private slots:
    // Runs before each case and each data row, so every one starts with an empty audio folder, its
    // own store with fresh hooks, and no push pending.
    void init()
    {
        // The provider reads m_now at each call, so a case moves the clock just by assigning to
        // m_now. It captures this, which is why cleanup has to reset it.
        Clock::setNowProvider([this] { return m_now; });
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), kDevice);
        // Files are compared by whole folder listings in some cases, so one left over from an
        // earlier case would fail them.
        QDir(audioFolder()).removeRecursively();
        m_pool = TestDatabase::migratedPool(QStringLiteral("voice-store"));
        m_store = std::make_unique<VoiceLibraryStore>(*m_pool);
        m_calls.clear();
        m_shown.clear();
        m_filtered.clear();
        // Stands in for the tab's filter. It rebuilds the shown list from the store's current
        // recordings and keeps their order. An empty m_shown lets everything through, so a case
        // cannot ask for a list with nothing shown that way.
        m_store->applyFilter = [this] {
            m_calls << QStringLiteral("applyFilter");
            m_filtered.clear();
            for (const VoiceRecordingPtr& item : m_store->voiceRecordings) {
                if (m_shown.isEmpty() || m_shown.contains(item->id))
                    m_filtered.push_back(item);
            }
        };
        m_store->filteredRecordings = [this] { return m_filtered; };
        // The text is read at the moment of the call, so the entry also shows that the recording
        // already had its new transcript when the row was reloaded.
        m_store->reloadRow = [this](const VoiceRecordingPtr& item) { m_calls << "reloadRow " + item->transcription; };
        // This hook and the two below only note that they were called; the order of the entries in
        // m_calls is what the deletion cases check.
        m_store->stopPlayback = [this] { m_calls << QStringLiteral("stopPlayback"); };
        m_store->selectRow = [this](int row) { m_calls << QStringLiteral("selectRow %1").arg(row); };
        m_store->clearPreview = [this] { m_calls << QStringLiteral("clearPreview"); };
        // Last, once the store is ready: it may turn the event loop to let an old push fire.
        settlePushes();
    }

    // The store is taken down before the database it writes to, and work still queued for the main
    // loop runs while the pool exists. The clock is put back last.
    void cleanup()
    {
        m_store.reset();
        TestEnvironment::drainMainQueue();
        m_pool.reset();
        Clock::reset();
    }

    // ---- Saving ---------------------------------------------------------------------------

    // What one save of a recording leaves, against the event stored before.
    void saveWritesOperationsForChanges_data()
    {
        // One row gives the event stored before, the recording as the list holds it, and then the
        // operations and row expected after a single save.
        QTest::addColumn<StoredEvent>("stored");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("transcribing");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QString>("content"); // stored afterwards
        QTest::addColumn<bool>("favoriteAfter");

        // The usual stored row: it exists and has an audio file name, and only the text and
        // metadata differ between cases.
        const auto stored = [](std::optional<QString> content, QString metadata) {
            return StoredEvent{true, std::move(content), std::move(metadata), QStringLiteral("a.m4a")};
        };
        const QString fav = R"({"isFavorite":true,"duration":4.5})";
        const QString plain = R"({"isFavorite":false,"duration":4.5})";
        // A row without the flag at all. The cases below expect it to count as "not favourite", so
        // only setting the flag is a change.
        const QString none = R"({"duration":4.5})";
        // The inserted row already carries the text and the flag, so no operation is expected even
        // though the recording is a favourite.
        QTest::newRow("first save inserts, no operation") << StoredEvent{} << "hello" << true << false << QStringList()
                                                           << "hello" << true;
        QTest::newRow("nothing changed") << stored("hello", plain) << "hello" << false << false << QStringList()
                                         << "hello" << false;
        // A null content and an empty transcript must not count as an edit, or every save of a
        // recording without words would write an operation.
        QTest::newRow("absent content and empty transcript are equal")
            << stored(std::nullopt, plain) << "" << false << false << QStringList() << "" << false;
        QTest::newRow("transcript edited") << stored("helo", plain) << "hello" << false << false
                                           << QStringList{"content"} << "hello" << false;
        QTest::newRow("favourite set") << stored("hello", plain) << "hello" << true << false << QStringList{"meta"}
                                       << "hello" << true;
        QTest::newRow("favourite cleared") << stored("hello", fav) << "hello" << false << false
                                           << QStringList{"meta"} << "hello" << false;
        QTest::newRow("no stored flag, favourite") << stored("hello", none) << "hello" << true << false
                                                   << QStringList{"meta"} << "hello" << true;
        QTest::newRow("no stored flag, not favourite") << stored("hello", none) << "hello" << false << false
                                                       << QStringList() << "hello" << false;
        // The number 1 is not taken for a stored true: the recording's favourite flag counts as a
        // change and gives a "meta" operation, after which the row reads as favourite.
        QTest::newRow("flag as number, favourite") << stored("hello", R"({"isFavorite":1,"duration":4.5})") << "hello" << true
                                                   << false << QStringList{"meta"} << "hello" << true;
        // Two changes in one save give two operations, the content before the flag.
        QTest::newRow("both changed") << stored("old", plain) << "new" << true << false
                                      << QStringList{"content", "meta"} << "new" << true;
        // The save has to find this row and update it under its own spelling, not insert a second
        // one in upper case.
        StoredEvent lower = stored("old", plain);
        lower.lowerCaseId = true;
        QTest::newRow("stored under a lower-case id") << lower << "new" << false << false << QStringList{"content"}
                                                      << "new" << false;
        // A status or partial text while transcribing never goes out; the
        // favourite flag still does.
        QTest::newRow("transcribing: status text kept back")
            << stored("hello", plain) << "Transcribing..." << false << true << QStringList() << "hello" << false;
        // Stored "hello", list "partial wor" and a newly set flag: one "meta" operation goes out
        // and the row's content is still "hello".
        QTest::newRow("transcribing: partial text kept back, flag sent")
            << stored("hello", plain) << "partial wor" << true << true << QStringList{"meta"} << "hello" << true;
    }
    void saveWritesOperationsForChanges()
    {
        QFETCH(StoredEvent, stored);
        QFETCH(QString, transcript);
        QFETCH(bool, favorite);
        QFETCH(bool, transcribing);
        QFETCH(QStringList, kinds);
        QFETCH(QString, content);
        QFETCH(bool, favoriteAfter);

        // The bytes matter for the transcribing rows: a recording without audio that is still in
        // progress would be left out of the save altogether.
        const VoiceRecordingPtr item = recording(transcript, QByteArray("audio"));
        if (stored.exists)
            storeEvent(*item, stored.metadata, stored.contentPath, stored.content, stored.lowerCaseId);
        item->isFavorite = favorite;
        item->isTranscribing = transcribing;
        // Half a minute after the recording's own time, so the createdAt check below tells the
        // time of the save from the time of the recording.
        m_now = m_now.addSecs(30);

        // Among other recordings, as every full save goes.
        const VoiceRecordingPtr other = recording(QStringLiteral("other"), QByteArray("o"), 9);
        // Saved once by itself, so that it is already stored and unchanged when the second save
        // goes over both; it must then get no operation.
        m_store->voiceRecordings = {other};
        m_store->saveVoiceRecordings();
        m_store->voiceRecordings = {other, item};
        m_store->saveVoiceRecordings();

        QCOMPARE(opKinds(item->id), kinds);
        QCOMPARE(opKinds(other->id), QStringList());
        const auto row = event(item->id);
        QVERIFY(row);
        // The row keeps the id as it was stored; a save does not turn a lower-case id into an
        // upper-case one.
        QCOMPARE(row->id, stored.lowerCaseId ? UUIDString::string(item->id).toLower() : UUIDString::string(item->id));
        // value_or makes a null content and an empty one equal here, as the case with absent
        // content needs.
        QCOMPARE(row->content.value_or(QString()), content);
        // The operation alone is not enough: the row itself must hold the new flag too, or the
        // kept one when nothing was sent.
        QCOMPARE(row->metaBool(QStringLiteral("isFavorite")), favoriteAfter);
        // Only an operation is pushed; a new event is published by the stop.
        QCOMPARE(SyncService::shared().isPushScheduled(), !kinds.isEmpty());
        for (const EventOpRecord& op : ops(item->id)) {
            // Compared with the row's id and not the recording's, so for a lower-case row the
            // operation must use the lower-case spelling as well.
            QCOMPARE(op.eventId, row->id);
            QCOMPARE(op.channel, EventRecord::voiceChannel);
            QCOMPARE(op.originDevice, kDevice);
            QCOMPARE(op.createdAt, m_now);
            // A new operation starts as not yet sent; that it is pending is also why a push has
            // been scheduled.
            QVERIFY(!op.synced);
            QVERIFY(UUIDString::parse(op.id));
            // The payload holds just the changed field. For an edit from "old" to "new" it is
            // {"content":"new"}, without the flag or the duration.
            const QJsonObject expected = op.kind == EventOpRecord::contentKind
                                             ? QJsonObject{{"content", transcript}}
                                             : QJsonObject{{"isFavorite", favorite}};
            QCOMPARE(object(op.payload), expected);
        }
        // Duration, mode and time of a stored row stay as they were.
        if (stored.exists)
            QCOMPARE(row->metaDouble(QStringLiteral("duration")), std::optional<double>(4.5));
    }

    // The audio file is written once from the cached bytes; the stored file
    // name follows the recording's file, never cleared.
    void saveWritesAudioOnce_data()
    {
        // What lies in the folder and what the recording holds in memory are set apart, so the
        // cases can show which of the two wins.
        QTest::addColumn<QByteArray>("onDisk");        // empty: no file
        QTest::addColumn<QByteArray>("cached");        // empty: no bytes
        QTest::addColumn<QString>("fileName");         // the recording's file; empty: none
        QTest::addColumn<QString>("storedPath");       // empty: no event yet
        QTest::addColumn<QByteArray>("fileAfter");
        // "ID" stands for the name made from the recording's own id, which is random and so cannot
        // be written in a data row.
        QTest::addColumn<QString>("pathAfter");        // "ID": "<UUID>.m4a"; empty: none

        QTest::newRow("captured bytes written") << QByteArray() << QByteArray("captured") << "" << ""
                                                << QByteArray("captured") << "ID";
        // The file already there wins over the cached bytes: "first" stays and "other" is not
        // written, while the row still gets the name of that file.
        QTest::newRow("existing file not rewritten") << QByteArray("first") << QByteArray("other") << "" << ""
                                                     << QByteArray("first") << "ID";
        // A recording with a known file and no bytes: its own name goes into the new row, and no
        // name is made from the id.
        QTest::newRow("loaded recording keeps its name") << QByteArray("wav") << QByteArray() << "old.wav" << ""
                                                         << QByteArray("wav") << "old.wav";
        // The row says old.wav and the recording new.m4a: the save follows the recording. The name
        // is not part of what is sent, so no operation is expected either.
        QTest::newRow("new file name updates the row")
            << QByteArray("m4a") << QByteArray() << "new.m4a" << "old.wav" << QByteArray("m4a") << "new.m4a";
        // A recording with neither bytes nor file knows nothing about audio, which must not wipe
        // the name that the row already has.
        QTest::newRow("no audio keeps the stored name") << QByteArray() << QByteArray() << "" << "kept.m4a"
                                                        << QByteArray() << "kept.m4a";
        QTest::newRow("no audio, no name") << QByteArray() << QByteArray() << "" << "" << QByteArray() << "";
    }
    void saveWritesAudioOnce()
    {
        QFETCH(QByteArray, onDisk);
        QFETCH(QByteArray, cached);
        QFETCH(QString, fileName);
        QFETCH(QString, storedPath);
        QFETCH(QByteArray, fileAfter);
        QFETCH(QString, pathAfter);

        // Empty bytes in the table become no bytes at all; a recording with an empty but present
        // buffer would be a different case.
        const VoiceRecordingPtr item =
            recording(QStringLiteral("words"), cached.isEmpty() ? std::nullopt : std::optional<QByteArray>(cached));
        const QString id = UUIDString::string(item->id);
        // The file to prepare and to check afterwards: the named one, or else the name a save
        // derives from the id.
        const QString name = fileName.isEmpty() ? id + ".m4a" : fileName;
        if (!fileName.isEmpty())
            item->audioFileURL = QDir(audioFolder()).filePath(fileName);
        if (!storedPath.isEmpty())
            storeEvent(*item, QStringLiteral("{}"), storedPath, item->transcription);
        // init removed the folder, and TestFiles::write needs it before the save has had a chance
        // to create it.
        QVERIFY(QDir().mkpath(audioFolder()));
        if (!onDisk.isEmpty())
            QVERIFY(TestFiles::write(QDir(audioFolder()).filePath(name), onDisk));

        m_store->voiceRecordings = {item};
        m_store->saveVoiceRecordings();

        // For the cases without audio both sides are empty, which checks that the save made no
        // file.
        QCOMPARE(fileBytes(QDir(audioFolder()).filePath(name)), fileAfter);
        const auto row = event(item->id);
        QVERIFY(row);
        // A null path and an empty one count as the same here.
        QCOMPARE(row->contentPath.value_or(QString()), pathAfter == "ID" ? id + ".m4a" : pathAfter);
        QCOMPARE(opKinds(item->id), QStringList());
    }

    // Before the capture ends the placeholder has no audio; a save made then
    // (here another row's favourite) must not store its "Recording… m:ss".
    void runningPlaceholderIsNotSaved()
    {
        // Stored before the capture starts, so the favourite below is a change to a known row and
        // gives an operation.
        const VoiceRecordingPtr stored = recording(QStringLiteral("older"), QByteArray("a"), 5);
        m_store->voiceRecordings = {stored};
        m_store->saveVoiceRecordings();

        // The placeholder goes in at the top of the list, so a save over the whole list meets it
        // before the stored recording.
        const VoiceRecordingPtr placeholder = startPlaceholder(QStringLiteral("Recording… 0:05"));

        // The return value is the new state of the flag.
        QVERIFY(m_store->toggleFavorite(stored));
        QVERIFY(!event(placeholder->id));
        QCOMPARE(opKinds(stored->id), QStringList{"meta"});

        // The stop hands the bytes over; the next save stores the recording.
        finishCapture(*placeholder, "captured", 5.2);
        // Now there are bytes, so the row is inserted, with the status text as its content. An
        // insertion writes no operation, so this text is not sent as an edit.
        m_store->saveVoiceRecordings();
        const auto row = event(placeholder->id);
        QVERIFY(row);
        QCOMPARE(row->content, std::optional<QString>("Transcribing..."));
        QCOMPARE(row->contentPath, std::optional<QString>(UUIDString::string(placeholder->id) + ".m4a"));

        // Partial texts stay home; the finished transcript goes out once.
        placeholder->transcription = QStringLiteral("hello wor");
        // Still transcribing: the partial text is neither stored as an edit nor sent.
        m_store->saveVoiceRecordings();
        placeholder->transcription = QStringLiteral("hello world");
        placeholder->isTranscribing = false;
        // With the flag cleared the text differs from the stored "Transcribing..." and gives one
        // content operation. The save after it finds nothing changed, so the count stays at 1.
        m_store->saveVoiceRecordings();
        m_store->saveVoiceRecordings();
        const auto sent = ops(placeholder->id);
        QCOMPARE(sent.size(), size_t(1));
        QCOMPARE(object(sent.front().payload), QJsonObject({{"content", "hello world"}}));
    }

    // A savepoint per recording: one that fails is undone alone.
    void oneFailingRecordSparesTheOthers()
    {
        // Both are stored first, so the second save makes changes, and with them operations, for
        // each.
        const VoiceRecordingPtr first = recording(QStringLiteral("one"), QByteArray("1"));
        const VoiceRecordingPtr second = recording(QStringLiteral("two"), QByteArray("2"));
        m_store->voiceRecordings = {first, second};
        m_store->saveVoiceRecordings();
        // Content operations on the first recording's event now fail.
        m_pool->write([&](Database& db) {
            // The trigger refuses operations for the first recording's id only. The row's update
            // may already have run when the operation fails, so the two have to be undone together
            // or the row would hold an edit that is never sent.
            db.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON eventOp WHEN NEW.eventId = '%1' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                           .arg(UUIDString::string(first->id)));
        });
        // Two changes on the failing recording, so a partly kept result would show in either the
        // text or the flag.
        first->transcription = QStringLiteral("one edited");
        first->isFavorite = true;
        second->transcription = QStringLiteral("two edited");

        m_store->saveVoiceRecordings();

        // Back to the text before the save: the edit did not stay in the row without its
        // operation.
        QCOMPARE(event(first->id)->content, std::optional<QString>("one"));
        QVERIFY(!event(first->id)->metaBool(QStringLiteral("isFavorite")));
        // The failure before it in the list neither stopped the save nor undid this recording.
        QCOMPARE(event(second->id)->content, std::optional<QString>("two edited"));
        QCOMPARE(opKinds(second->id), QStringList{"content"});
    }

    // ---- Loading ------------------------------------------------------------------

    void loadKeepsRecordingsInProgress()
    {
        // The ages of 1, 2 and 3 minutes fix the order that the load must give back.
        const VoiceRecordingPtr newest = recording(QStringLiteral("newest"), QByteArray("n"), 1);
        const VoiceRecordingPtr transcribing = recording(QStringLiteral("done"), QByteArray("t"), 2);
        const VoiceRecordingPtr oldest = recording(QStringLiteral("oldest"), QByteArray("o"), 3);
        m_store->voiceRecordings = {newest, transcribing, oldest};
        m_store->saveVoiceRecordings();
        // A row whose id is then turned into something that is no UUID. It cannot become a
        // recording, so the load has to pass over it and still bring in the rest.
        storeEvent(*recording(QString(), std::nullopt, 4), "{}", std::nullopt, QStringLiteral("foreign"));
        m_pool->write([](Database& db) {
            db.execute(QStringLiteral("UPDATE event SET id = 'not-a-uuid' WHERE content = 'foreign'"));
        });

        // Set after the save, so the row holds "done" while the object in memory is being
        // transcribed again. A load that replaced the object would lose this state and leave the
        // transcription with a recording no longer in the list.
        transcribing->isTranscribing = true;
        transcribing->transcription = QStringLiteral("Transcribing...");
        const VoiceRecordingPtr placeholder = startPlaceholder(QStringLiteral("Recording…"));

        m_store->loadVoiceRecordings();

        const VoiceRecordingList& list = m_store->voiceRecordings;
        // The placeholder, which has no row, and the three stored recordings; the row with the
        // broken id is not among them.
        QCOMPARE(list.size(), size_t(4));
        // Shared pointers compare by address, so this asks for the very same object and not for
        // one with the same id.
        QCOMPARE(list[0], placeholder);
        QCOMPARE(list[1]->id, newest->id);
        QVERIFY(list[1] != newest); // loaded afresh
        QCOMPARE(list[2], transcribing); // the same object, with its state
        QCOMPARE(list[3]->id, oldest->id);
        // The row keeps just a file name; the load joins it to the audio folder.
        QCOMPARE(list[3]->audioFileURL,
                 std::optional<QString>(audioFolder() + "/" + UUIDString::string(oldest->id) + ".m4a"));
        // One filtering for the whole load, not one for each recording.
        QCOMPARE(m_calls, QStringList{"applyFilter"});
    }

    // A failed load keeps the recordings in progress, so the stop that
    // finishes the running capture still saves it.
    void failedLoadKeepsRecordingsInProgress()
    {
        // Has a row but is not in progress, so it is expected to leave the list when the load
        // fails.
        const VoiceRecordingPtr stored = recording(QStringLiteral("stored"), QByteArray("s"), 3);
        m_store->voiceRecordings = {stored};
        m_store->saveVoiceRecordings();
        const VoiceRecordingPtr placeholder = startPlaceholder(QStringLiteral("Recording… 0:03"));

        LogMark log;
        // With the table renamed the load's query fails in SQLite. The name is put back right
        // after the load, because the save and the checks below need the table.
        m_pool->write([](Database& db) { db.execute(QStringLiteral("ALTER TABLE event RENAME TO eventAway")); });
        m_store->loadVoiceRecordings();
        m_pool->write([](Database& db) { db.execute(QStringLiteral("ALTER TABLE eventAway RENAME TO event")); });

        // Logged once: the failure is reported and not tried over and over.
        QCOMPARE(log.messages().filter("Failed to load voice recordings from database: SQLite error").size(), 1);
        // Only the recording in progress is left; what could be read again from the database is
        // dropped.
        QCOMPARE(m_store->voiceRecordings, VoiceRecordingList{placeholder});
        QCOMPARE(m_calls, QStringList{"applyFilter"});

        // The stop ends: bytes, status, length; then every recording is saved.
        finishCapture(*placeholder, "captured", 3.1);
        // The placeholder is still in the list, so a save of the whole list reaches it. Had the
        // failed load emptied the list, the capture's audio would have had no one to write it.
        m_store->guardLocalWrite([&] { m_store->saveVoiceRecordings(); });

        QVERIFY(event(placeholder->id));
        QCOMPARE(fileBytes(QDir(audioFolder()).filePath(UUIDString::string(placeholder->id) + ".m4a")),
                 QByteArray("captured"));
    }

    // While the database moves to another file (a salvage holds the move
    // for seconds), a recording's stop saves it without the main loop
    // waiting, and the row is stored once the move has ended; the list's
    // load meanwhile keeps what the list shows and loads again after it.
    void aRecordingStoppedDuringAMoveIsStoredAfterIt()
    {
        // Loaded and stored before the move, so the list has something to keep while the database
        // cannot be read.
        const VoiceRecordingPtr kept = recording(QStringLiteral("kept"), QByteArray("k"), 5);
        m_store->voiceRecordings = {kept};
        m_store->saveVoiceRecordings();
        // Another device's row, not loaded yet.
        const VoiceRecording other(QUuid::createUuid(), QStringLiteral("other"), std::nullopt, m_now.addSecs(-600), 3);
        // In the database but not in the list: its appearance later proves that the load really
        // ran again after the move.
        storeEvent(other, QStringLiteral("{}"), std::nullopt, QStringLiteral("other"));
        const VoiceRecordingPtr placeholder = startPlaceholder(QStringLiteral("Recording… 0:03"));

        HeldMove move(*m_pool);
        // Without this wait the save and the load could slip in before the move begins, and the
        // case would check nothing.
        QVERIFY(move.waitUntilHeld());
        finishCapture(*placeholder, "captured", 3.1);
        // Returns although the database is held; the write is left for later.
        m_store->guardLocalWrite([&] { m_store->saveVoiceRecordings(); });
        m_store->loadVoiceRecordings();
        // Unchanged, and without the other device's row: the load has not read anything yet and
        // has not emptied the list.
        QCOMPARE(m_store->voiceRecordings, (VoiceRecordingList{placeholder, kept}));
        // A zero timer fires only when the main loop turns, so it shows that neither the save nor
        // the load holds the loop up.
        bool fired = false;
        QTimer::singleShot(0, this, [&] { fired = true; });
        QTRY_VERIFY(fired);
        // The guard stays up for as long as the write is outstanding, so the store still knows the
        // coming change as its own.
        QVERIFY(m_store->isHandlingLocalRecording);

        move.release();
        // Had the watchdog ended the move, the checks above might have run with nothing held.
        QVERIFY(!move.releasedByWatchdog());
        // The placeholder, the kept recording and the other device's row, once the load has run
        // again.
        QTRY_COMPARE(m_store->voiceRecordings.size(), size_t(3));
        QCOMPARE(m_store->voiceRecordings.front(), placeholder);
        // The guard comes down once the late write is through; left up, it would hide other
        // writers' changes from the list.
        QTRY_VERIFY(!m_store->isHandlingLocalRecording);
        const std::optional<EventRecord> stored = event(placeholder->id);
        QVERIFY(stored);
        QCOMPARE(stored->contentPath, std::optional<QString>(UUIDString::string(placeholder->id) + ".m4a"));
    }

    // ---- Rows from other devices ----------------------------------------------------------

    void foreignRowsStayInsideTheAudioFolder_data()
    {
        // The paths as another device might send them. Only a bare file name is allowed to lead to
        // a file.
        QTest::addColumn<QString>("contentPath");
        QTest::addColumn<bool>("hasFile");
        QTest::newRow("plain name") << "rec.m4a" << true;
        // This file really exists beside the audio folder, so a refusal comes from the path itself
        // and not from a missing file.
        QTest::newRow("parent folder") << "../secret.m4a" << false;
        QTest::newRow("absolute path") << "/etc/hostname" << false;
        // Inside the audio folder and present on disk, yet refused: any separator rules a name
        // out.
        QTest::newRow("sub-folder") << "sub/rec.m4a" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("empty") << "" << false;
        // Code that stops at the NUL would see "rec.m4a", a file that exists, so the name has to
        // be refused as a whole.
        QTest::newRow("NUL") << QString("rec.m4a") + QChar(0) + "/../x" << false;
    }
    void foreignRowsStayInsideTheAudioFolder()
    {
        QFETCH(QString, contentPath);
        QFETCH(bool, hasFile);
        // Bytes beside the audio folder that a path could reach.
        QVERIFY(QDir().mkpath(audioFolder() + "/sub"));
        // The content names the path it was written to, which tells apart the files in a failing
        // run.
        for (const QString& path : {audioFolder() + "/rec.m4a", audioFolder() + "/sub/rec.m4a",
                                    audioFolder() + "/../secret.m4a"})
            QVERIFY(TestFiles::write(path, "bytes of " + path.toUtf8()));
        // No bytes in memory, so whatever audio the loaded recording has can only come from the
        // row's path.
        const VoiceRecordingPtr item = recording(QStringLiteral("from afar"));
        storeEvent(*item, "{}", contentPath, item->transcription);

        m_store->loadVoiceRecordings();
        QCOMPARE(m_store->voiceRecordings.size(), size_t(1));
        VoiceRecording& loaded = *m_store->voiceRecordings.front();
        // Both ways of asking have to agree: the recording claims no audio, and reading it gives
        // none.
        QCOMPARE(loaded.hasAudio(), hasFile);
        QCOMPARE(loaded.audioData().has_value(), hasFile);

        // Saving it writes nothing and keeps the row's path as it came.
        loaded.isFavorite = true;
        // The favourite makes this save a real change to the row, so the path had its chance to be
        // rewritten or cleared.
        m_store->saveVoiceRecordings();
        QCOMPARE(event(item->id)->contentPath, std::optional<QString>(contentPath));
        // Only files are listed, so the sub-folder does not show; a file made under the
        // recording's id would.
        QCOMPARE(QDir(audioFolder()).entryList(QDir::Files), QStringList{"rec.m4a"});
    }

    void foreignMetadataCountsAsDefaults_data()
    {
        // Values of the wrong type or range fall back one by one: duration 0, not favourite,
        // microphone mode.
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<int>("mode");
        QTest::newRow("negative duration") << R"({"duration":-3})" << 0.0 << false << int(RecordingMode::mic);
        QTest::newRow("duration as text") << R"({"duration":"12"})" << 0.0 << false << int(RecordingMode::mic);
        QTest::newRow("duration null") << R"({"duration":null})" << 0.0 << false << int(RecordingMode::mic);
        // A bad flag does not spoil its neighbours: the duration of 2 is still read.
        QTest::newRow("flag as text") << R"({"isFavorite":"yes","duration":2})" << 2.0 << false
                                      << int(RecordingMode::mic);
        QTest::newRow("mode as number") << R"({"recordingMode":2,"duration":2})" << 2.0 << false
                                        << int(RecordingMode::mic);
        // Well-formed JSON that is not an object: there are no keys to look up, so each value
        // takes its default.
        QTest::newRow("metadata an array") << R"([1,2])" << 0.0 << false << int(RecordingMode::mic);
        // The counterpart to the rows above: with valid values none of them is replaced by a
        // default.
        QTest::newRow("valid") << R"({"recordingMode":"system","duration":2.5,"isFavorite":true})" << 2.5 << true
                               << int(RecordingMode::system);
    }
    void foreignMetadataCountsAsDefaults()
    {
        QFETCH(QString, metadata);
        QFETCH(double, duration);
        QFETCH(bool, favorite);
        QFETCH(int, mode);
        const VoiceRecordingPtr item = recording(QStringLiteral("x"));
        storeEvent(*item, metadata, std::nullopt, item->transcription);

        m_store->loadVoiceRecordings();

        QCOMPARE(m_store->voiceRecordings.size(), size_t(1));
        const VoiceRecording& loaded = *m_store->voiceRecordings.front();
        QCOMPARE(loaded.duration, duration);
        QCOMPARE(loaded.isFavorite, favorite);
        QCOMPARE(int(loaded.recordingMode), mode);
    }

    // ---- Edits, favourites, deletion ---------------------------------------------------------

    // Only the last recording of a burst of edits is saved by the timer.
    void transcriptEditsSaveAfterAPause()
    {
        // Both are stored first, so a later save can only produce edit operations and no
        // insertions.
        const VoiceRecordingPtr first = recording(QStringLiteral("first"), QByteArray("1"));
        const VoiceRecordingPtr second = recording(QStringLiteral("second"), QByteArray("2"));
        m_store->voiceRecordings = {first, second};
        m_store->saveVoiceRecordings();

        m_store->textDidChange(first, QStringLiteral("first edited"));
        // No recording, as when nothing is selected: it must neither fail nor reload a row, so
        // m_calls below has two entries and not three.
        m_store->textDidChange(nullptr, QStringLiteral("no row selected"));
        m_store->textDidChange(second, QStringLiteral("second edited"));
        // Checked against the store's own constant: the case waits out the real delay.
        QCOMPARE(m_store->transcriptSaveTimer.interval(), VoiceLibraryStore::transcriptSaveDelayMs);
        QCOMPARE(m_calls, QStringList({"reloadRow first edited", "reloadRow second edited"}));
        // The rows are reloaded at once, but nothing is written until the timer runs out.
        QCOMPARE(opKinds(second->id), QStringList());

        QTRY_COMPARE(opKinds(second->id), QStringList{"content"});
        QCOMPARE(event(second->id)->content, std::optional<QString>("second edited"));
        // Each edit restarts the one timer, and it saves just the recording edited last. The first
        // keeps its new text in memory only.
        QCOMPARE(opKinds(first->id), QStringList());
        QCOMPARE(first->transcription, QStringLiteral("first edited")); // for the next full save
        // The timer's save also runs under the guard, which comes down once the observation has
        // seen the change.
        settleObservation();
        QVERIFY(!m_store->isHandlingLocalRecording);
    }

    void favouriteToggleSavesUnderTheGuard()
    {
        // Stored first, so each toggle is an update of the flag.
        const VoiceRecordingPtr item = recording(QStringLiteral("x"), QByteArray("1"));
        m_store->voiceRecordings = {item};
        m_store->saveVoiceRecordings();

        QVERIFY(m_store->toggleFavorite(item));
        // Still up after the call has returned: the observation hears of the write later, and the
        // guard must last until then for the change to count as the store's own.
        QVERIFY(m_store->isHandlingLocalRecording);
        QVERIFY(SyncService::shared().isPushScheduled());
        QVERIFY(!m_store->toggleFavorite(item));
        // Setting and clearing the flag are two operations; the second does not cancel or replace
        // the first, even though nothing has been pushed yet.
        QCOMPARE(opKinds(item->id), QStringList({"meta", "meta"}));
        QVERIFY(!event(item->id)->metaBool(QStringLiteral("isFavorite")));
        settleObservation();
        QVERIFY(!m_store->isHandlingLocalRecording);
    }

    void deleteSelectsTheNextRow_data()
    {
        QTest::addColumn<int>("count");     // recordings, newest first
        // Positions in the full list that the filter lets through; the rest are hidden.
        QTest::addColumn<QList<int>>("shown");
        QTest::addColumn<int>("deleted");
        QTest::addColumn<QString>("after"); // the last call
        // Rows 0, 1 and 2 without row 1: the old row 2 moves up to position 1, which is then
        // selected.
        QTest::newRow("middle row: the next takes its place") << 3 << QList<int>{0, 1, 2} << 1 << "selectRow 1";
        QTest::newRow("first row") << 3 << QList<int>{0, 1, 2} << 0 << "selectRow 0";
        // Row 2 was the last of three, so the selection falls back to 1, the last of the two that
        // remain.
        QTest::newRow("last row: the new last") << 3 << QList<int>{0, 1, 2} << 2 << "selectRow 1";
        QTest::newRow("only row: preview cleared") << 1 << QList<int>{0} << 0 << "clearPreview";
        // A recording that the filter hides has no shown row whose place another could take.
        QTest::newRow("not shown: preview cleared") << 3 << QList<int>{0, 2} << 1 << "clearPreview";
    }
    void deleteSelectsTheNextRow()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, shown);
        QFETCH(int, deleted);
        QFETCH(QString, after);
        // r0 is the newest, so positions in the list and in the data columns agree.
        for (int i = 0; i < count; ++i)
            m_store->voiceRecordings.push_back(recording(QStringLiteral("r%1").arg(i), QByteArray("a"), i));
        m_store->saveVoiceRecordings();
        // Kept as ids and not positions, since the positions shift once the recording is gone.
        for (int i : shown)
            m_shown.insert(m_store->voiceRecordings[i]->id);
        // The store works out the row to select from the shown list, so that list has to be filled
        // before the deletion.
        m_store->applyFilter();
        const VoiceRecordingPtr target = m_store->voiceRecordings[deleted];
        const QString id = UUIDString::string(target->id);
        // Files under both letter cases go.
        QVERIFY(TestFiles::write(QDir(audioFolder()).filePath(id.toLower() + "_system.m4a"), "s"));
        // Drops the applyFilter made by the set-up, so that only the deletion's own calls are
        // compared.
        m_calls.clear();

        m_store->deleteRecording(target);

        // Playback stops before the file goes, and the filter runs before the selection, because
        // the row number refers to the list without the deleted recording.
        QCOMPARE(m_calls, QStringList({"stopPlayback", "applyFilter", after}));
        QVERIFY(m_store->isHandlingLocalRecording);
        QVERIFY(SyncService::shared().isPushScheduled());
        QCOMPARE(m_store->voiceRecordings.size(), size_t(count - 1));
        QVERIFY(std::none_of(m_store->voiceRecordings.begin(), m_store->voiceRecordings.end(),
                             [&](const VoiceRecordingPtr& r) { return r->id == target->id; }));
        // The save wrote the upper-case "<UUID>.m4a" and the case added a lower-case "_system"
        // file; both must be gone.
        QCOMPARE(QDir(audioFolder()).entryList({id + "*", id.toLower() + "*"}, QDir::Files), QStringList());
        // The row stays and is only marked, so there is still something for the "delete" operation
        // to refer to.
        QVERIFY(event(target->id)->isDeleted);
        QCOMPARE(opKinds(target->id), QStringList{"delete"});
        // The operation's kind and event id say it all; the payload is null and not an empty
        // object.
        QCOMPARE(ops(target->id).front().payload, std::optional<QString>());
    }

    // ---- Observation --------------------------------------------------------------------

    // Other writers' insertions and deletions reload the list 0.3 s later;
    // edits that keep the count and this store's own writes do not.
    void observationReloadsForOtherWriters_data()
    {
        // Each name picks a branch in the case below; the flag tells whether the change must set
        // the reload timer going.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("reloads");
        QTest::newRow("insertion elsewhere") << "remote insert" << true;
        QTest::newRow("deletion elsewhere") << "remote delete" << true;
        QTest::newRow("edit elsewhere keeps the count") << "remote edit" << false;
        QTest::newRow("own first save under the guard") << "local save" << false;
        QTest::newRow("own deletion under the guard") << "local delete" << false;
        // The guard alone tells the store's own writes from others: the same save without it
        // reloads the list.
        QTest::newRow("own save without the guard") << "unguarded save" << true;
    }
    void observationReloadsForOtherWriters()
    {
        QFETCH(QString, change);
        QFETCH(bool, reloads);
        const VoiceRecordingPtr existing = recording(QStringLiteral("existing"), QByteArray("e"), 5);
        m_store->voiceRecordings = {existing};
        m_store->saveVoiceRecordings();
        // Short at first, so the reload that follows the start of the observation is soon over.
        m_store->observationDebounceIntervalMs = 50;
        m_store->startObservation();
        // The first count reloads too.
        QTRY_COMPARE(m_calls, QStringList{"applyFilter"});
        // That first reload has to be finished with no timer running, or its late effects would be
        // taken for those of the change under test.
        settleObservation();
        QVERIFY(!m_store->observationDebounceTimer.isActive());
        m_calls.clear();
        // Long enough that draining the queues below cannot run it out.
        m_store->observationDebounceIntervalMs = 2000;

        const VoiceRecordingPtr added = recording(QStringLiteral("added"), QByteArray("a"));
        if (change == "remote insert") {
            storeEvent(*added, "{}", std::nullopt, added->transcription);
        } else if (change == "remote delete") {
            m_pool->write([&](Database& db) {
                // Marks the row as the store's own deletion does, but from outside: the number of
                // live recordings falls and no guard is up.
                db.execute("UPDATE event SET isDeleted = 1 WHERE id = ?", {UUIDString::string(existing->id)});
            });
        } else if (change == "remote edit") {
            m_pool->write([&](Database& db) {
                // The number of live recordings stays the same, and that number is what the
                // observation watches.
                db.execute("UPDATE event SET content = 'edited' WHERE id = ?", {UUIDString::string(existing->id)});
            });
        } else if (change == "local save") {
            m_store->voiceRecordings.push_back(added);
            m_store->guardLocalWrite([&] { m_store->saveVoiceRecordings(); });
        } else if (change == "local delete") {
            m_store->deleteRecording(existing);
            // deleteRecording filters the list itself; with that entry removed, another
            // applyFilter could only come from a reload.
            m_calls.removeAll(QStringLiteral("applyFilter")); // the deletion's own
        } else {
            m_store->voiceRecordings.push_back(added);
            m_store->saveVoiceRecordings();
        }
        // Brings the change to the store, so the timer's state below is its final answer and not
        // just an early one.
        settleObservation();

        // The running timer is the decision itself, visible before the reload happens. When it is
        // idle no reload is to come, and the check below need not wait.
        QCOMPARE(m_store->observationDebounceTimer.isActive(), reloads);
        QVERIFY(!m_store->isHandlingLocalRecording);
        if (reloads)
            QTRY_VERIFY(m_calls.contains("applyFilter"));
        else
            QVERIFY(!m_calls.contains("applyFilter"));
    }

    // A burst of insertions within the debounce interval reloads once.
    void observationDebouncesBursts()
    {
        // Long enough for three insertions, each followed by a full drain, to fall within one
        // interval.
        m_store->observationDebounceIntervalMs = 3000;
        m_store->startObservation();
        settleObservation();
        QCOMPARE(m_store->observationDebounceTimer.interval(), 3000);
        // The reload for the first count, to be out of the way before the burst.
        QTRY_COMPARE(m_calls.size(), 1);
        m_calls.clear();

        for (int i = 0; i < 3; ++i) {
            const VoiceRecordingPtr item = recording(QStringLiteral("remote %1").arg(i));
            storeEvent(*item, "{}", std::nullopt, item->transcription);
            // Drained after each insertion, so the store gets three separate notices; otherwise
            // they might arrive as one and the timer would have nothing to gather.
            settleObservation();
            QVERIFY(m_store->observationDebounceTimer.isActive());
        }
        // All three notices have come and the list has not been loaded yet.
        QCOMPARE(m_calls, QStringList());
        QTRY_COMPARE(m_calls, QStringList{"applyFilter"});
        // The one reload brought in all three, not only the insertion that started the timer.
        QCOMPARE(m_store->voiceRecordings.size(), size_t(3));
        settleObservation();
        QVERIFY(!m_store->observationDebounceTimer.isActive()); // no second reload to come
    }

    void observationErrorIsLogged()
    {
        LogMark log;
        // The table is gone before the observation starts, so its very first query fails. It is
        // not renamed back, since init sets up a new pool for each case.
        m_pool->write([](Database& db) { db.execute(QStringLiteral("ALTER TABLE event RENAME TO eventAway")); });
        m_store->startObservation();
        // The error reaches the log through the event loop, not within startObservation, so it has
        // to be waited for.
        QTRY_VERIFY(!log.messages().filter("Voice DB observation error: ").isEmpty());
        QVERIFY(log.messages().filter("Voice DB observation error: ").first().contains("no such table: event"));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so its moc code has to be included here,
// after the class.
ZX_TEST_MAIN(TestVoiceLibraryStore)
#include "TestVoiceLibraryStore.moc"
