/*
 * Exercises VoicePersistence against real files in the audio folder and real rows in the event
 * table. A spoken WAV is made once and written under various names; the tests then delete or
 * migrate and compare the folder's listing, the events' content paths and the log. Migration
 * leaves its conversions to background work, so runMigration() waits for that before anything is
 * checked. The folder, the event table and the settings are shared by all tests and are cleared
 * before each one.
 */
#include "AudioFixtures.h"
#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "LogMark.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// The audio folder's files: judging received audio, deleting a recording's
// files, and the one-time move of WAV recordings to M4A with the events
// that name them.
class TestVoicePersistence : public QObject {
    Q_OBJECT

    QTemporaryDir m_fixtures;
    // Filled once in initTestCase(). It serves as a valid recording, and its first half as a
    // broken one.
    QByteArray m_speechWav;

    static QString audioPath(const QString& name) { return VoicePersistence::audioDirectory() + "/" + name; }

    static void writeAudio(const QString& name, const QByteArray& bytes)
    {
        // init() removes the whole folder, so it has to be made again before a write. A failed
        // QVERIFY in this helper returns only from the helper; the failure is recorded and the
        // calling test runs on.
        QDir().mkpath(VoicePersistence::audioDirectory());
        QVERIFY(TestFiles::write(audioPath(name), bytes));
    }

    static QStringList audioFiles()
    {
        QStringList files = QDir(VoicePersistence::audioDirectory()).entryList(QDir::Files);
        // Expected lists are sorted the same way, so the comparison does not depend on directory
        // order. A missing folder gives an empty list.
        files.sort();
        return files;
    }

    static DatabasePool& pool() { return DatabaseManager::shared().dbPool(); }

    // A voice event naming `file`, as older recordings were stored.
    static void addEvent(const QString& id, const QString& file)
    {
        EventRecord record;
        record.id = id;
        record.channel = EventRecord::voiceChannel;
        record.type = QStringLiteral("recording");
        record.sourcePlugin = QStringLiteral("voice");
        record.contentType = QStringLiteral("audio");
        record.content = QStringLiteral("transcript");
        record.contentPath = file;
        record.createdAt = QDateTime::fromString("2024-05-06T07:08:09Z", Qt::ISODate);
        // Both dates lie well in the past, so a migration that touched updatedAt would show in the
        // comparison later.
        record.updatedAt = record.createdAt;
        pool().write([&](Database& db) { Records::insert(db, record); });
    }

    static std::optional<QString> contentPathOf(const QString& id)
    {
        // The event must exist: the fetched record is dereferenced without a check.
        return pool().read([&](Database& db) { return EventRecord::fetchOneByKey(db, id)->contentPath; });
    }

    static void runMigration()
    {
        // The call may return while conversions are still queued, so files and rows are settled
        // only after the wait, which allows two minutes.
        VoicePersistence::migrateWAVtoM4A();
        QVERIFY(Dispatch::waitForGlobalWork(120000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixtures.isValid());
        const QString wav = m_fixtures.filePath("speech.wav");
        QVERIFY(AudioFixtures::speech(wav, "Please send the signed contract before Friday."));
        m_speechWav = TestFiles::read(wav);
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        // Removing the folder itself, not just its files, gives the "no folder" row a true start
        // without one.
        QDir(VoicePersistence::audioDirectory()).removeRecursively();
        pool().write([](Database& db) { db.execute("DELETE FROM event"); });
    }

    void audioFolderIsInTheApplicationFolder()
    {
        QCOMPARE(VoicePersistence::audioDirectory(), AppPaths::applicationSupportDirectory() + "/audio");
    }

    void judgesReceivedAudio_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("extension");
        // The check needs twelve bytes: "RIFF", four bytes of size and "WAVE". With eleven it
        // falls back to "m4a", the answer for whatever is not recognised as WAV.
        QTest::newRow("11 bytes") << QByteArray("RIFF1234WAV") << "m4a";
        // The length is given because the size field holds a zero byte, at which a plain C string
        // would end. The four size bytes are not judged.
        QTest::newRow("RIFF ... WAVE") << QByteArray("RIFF\xff\x00\x01\x02WAVE", 12) << "wav";
        QTest::newRow("another RIFF form") << QByteArray("RIFF1234AVI ") << "m4a";
        QTest::newRow("lower case tags") << QByteArray("riff1234wave") << "m4a";
        // QTest runs initTestCase() before any data function, so the bytes are already there.
        QTest::newRow("a real wav") << m_speechWav << "wav";
    }
    void judgesReceivedAudio()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, extension);
        QCOMPARE(VoicePersistence::audioFileExtension(bytes), extension);
    }

    void deletesEveryFileOfARecording()
    {
        const QUuid id = QUuid::createUuid();
        const QString upper = UUIDString::string(id);
        const QString lower = upper.toLower();
        // Covers both letter cases of the id, each with its M4A, its WAV and its separate system
        // track. The file of another recording must survive.
        for (const QString& name : {upper + ".m4a", upper + ".wav", upper + "_system.m4a", lower + ".m4a",
                                    lower + ".wav", lower + "_system.m4a", QString("OTHER.m4a")})
            writeAudio(name, "x");
        LogMark mark;
        VoicePersistence::deleteAudioFile(id);
        QCOMPARE(audioFiles(), QStringList{"OTHER.m4a"});
        // Nothing left to delete: still logged.
        VoicePersistence::deleteAudioFile(id);
        // The message is logged once per call, with the id in upper case, whether or not any file
        // was found.
        QCOMPARE(mark.messages().count("Deleted audio file(s) for recording " + upper), 2);
    }

    void completeFlagLeavesTheFolderAlone()
    {
        UserDefaults::shared().set(VoicePersistence::migrationCompleteKey, true);
        writeAudio("A.wav", m_speechWav);
        // Waiting even here matters: a conversion queued despite the flag would otherwise finish
        // after the check and go unnoticed.
        runMigration();
        QCOMPARE(audioFiles(), QStringList{"A.wav"});
    }

    void nothingToMoveCompletesAtOnce_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::newRow("no folder") << QStringList{};
        // The suffix match is case-sensitive, so "C.WAV" does not count as a file to move and
        // stays as it is.
        QTest::newRow("only m4a and upper-case WAV") << QStringList{"A.m4a", "B_system.m4a", "C.WAV"};
    }
    void nothingToMoveCompletesAtOnce()
    {
        QFETCH(QStringList, files);
        for (const QString& name : files)
            writeAudio(name, m_speechWav);
        // Called directly, without the wait: with nothing to convert, the flag must be set by the
        // time the call returns.
        VoicePersistence::migrateWAVtoM4A();
        QCOMPARE(UserDefaults::shared().optionalBool(VoicePersistence::migrationCompleteKey), true);
        QStringList expected = files;
        expected.sort();
        QCOMPARE(audioFiles(), expected);
    }

    // Three recordings, one of them broken; a fourth already has its M4A.
    void movesRecordingsAndTheirEvents()
    {
        const QString good1 = UUIDString::newString(), good2 = UUIDString::newString();
        const QString broken = UUIDString::newString(), done = UUIDString::newString();
        writeAudio(good1 + ".wav", m_speechWav);
        writeAudio(good2 + ".wav", m_speechWav);
        // Half of the bytes keeps a WAV header but loses the rest of the sound, and this file is
        // expected to fail.
        writeAudio(broken + ".wav", m_speechWav.left(m_speechWav.size() / 2));
        writeAudio(done + ".wav", m_speechWav);
        // These bytes are no real audio, so if the file were converted again the comparison
        // further down would show it.
        writeAudio(done + ".m4a", "the earlier conversion");
        for (const QString& id : {good1, good2, broken, done})
            addEvent(id, id + ".wav");
        // Taken before the migration, to prove afterwards that rewriting the paths queued nothing
        // for sync.
        const qint64 operations = pool().read([](Database& db) { return Records::fetchCount<EventOpRecord>(db); });
        const QDateTime updatedAt =
            pool().read([&](Database& db) { return EventRecord::fetchOneByKey(db, good1)->updatedAt; });

        LogMark mark;
        runMigration();

        // Set although one file failed. Since a set flag leaves the folder alone, the broken WAV
        // is not tried again on a later run.
        QCOMPARE(UserDefaults::shared().optionalBool(VoicePersistence::migrationCompleteKey), true);
        QVERIFY(mark.messages().contains("Starting WAV→M4A migration: 4 files"));
        // The recording that already had its M4A counts as converted, so the four files split into
        // 3 and 1.
        QVERIFY2(mark.messages().contains("Migration complete: 3 converted, 1 failed"),
                 qPrintable(mark.messages().join('\n')));
        // A WAV goes away once an M4A stands in its place; the broken one is kept, as it is the
        // only copy of its sound.
        QStringList expected{good1 + ".m4a", good2 + ".m4a", broken + ".wav", done + ".m4a"};
        expected.sort();
        QCOMPARE(audioFiles(), expected);
        QCOMPARE(TestFiles::read(audioPath(done + ".m4a")), QByteArray("the earlier conversion"));
        for (const QString& id : {good1, good2}) {
            const auto probe = AudioFixtures::probe(audioPath(id + ".m4a"));
            QCOMPARE(probe.codec, QStringLiteral("aac"));
            QVERIFY(probe.duration > 1.5);
        }
        // Every event names the file that now holds its audio.
        QCOMPARE(contentPathOf(good1), good1 + ".m4a");
        QCOMPARE(contentPathOf(good2), good2 + ".m4a");
        QCOMPARE(contentPathOf(done), done + ".m4a");
        // A failed conversion must leave the event's path alone, or it would name a file that does
        // not exist.
        QCOMPARE(contentPathOf(broken), broken + ".wav");
        // One column, no sync operation, no other change.
        QCOMPARE(pool().read([](Database& db) { return Records::fetchCount<EventOpRecord>(db); }), operations);
        QCOMPARE(pool().read([&](Database& db) { return EventRecord::fetchOneByKey(db, good1)->updatedAt; }),
                 updatedAt);
        // Conversions work in temporary files named "convert_"; none may remain, not even from the
        // failed one.
        QVERIFY(QDir(AppPaths::temporaryDirectory()).entryList({"convert_*"}, QDir::Files).isEmpty());
    }
};

ZX_TEST_MAIN(TestVoicePersistence)
#include "TestVoicePersistence.moc"
