#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/VoicePersistence.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>

// The one-time WAV to M4A move at launch: the flag is set once the audio
// folder holds no ".wav" recording; WAV recordings, which this build cannot
// convert, stay untouched with the flag unset so that a later build does.
class TestVoicePersistence : public QObject {
    Q_OBJECT

    static void writeFile(const QString& name)
    {
        QDir().mkpath(VoicePersistence::audioDirectory());
        QFile file(VoicePersistence::audioDirectory() + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("RIFF....WAVE");
    }

private slots:
    void init()
    {
        UserDefaults::shared().resetForTesting();
        QDir(VoicePersistence::audioDirectory()).removeRecursively();
    }

    void audioFolderIsInTheApplicationFolder()
    {
        QCOMPARE(VoicePersistence::audioDirectory(), AppPaths::applicationSupportDirectory() + "/audio");
    }

    void flagFollowsWhatTheFolderHolds_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("complete");
        QTest::newRow("no folder") << QStringList{} << true;
        QTest::newRow("only m4a and upper-case WAV")
            << QStringList{"A.m4a", "B_system.m4a", "C.WAV"} << true;
        QTest::newRow("a wav recording") << QStringList{"A.m4a", "D.wav"} << false;
    }
    void flagFollowsWhatTheFolderHolds()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, complete);
        for (const QString& name : files)
            writeFile(name);

        VoicePersistence::migrateWAVtoM4A();
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        QCOMPARE(UserDefaults::shared().contains(VoicePersistence::migrationCompleteKey), complete);
        if (complete)
            QCOMPARE(UserDefaults::shared().optionalBool(VoicePersistence::migrationCompleteKey), true);
        // Every file is where it was.
        QStringList left = QDir(VoicePersistence::audioDirectory()).entryList(QDir::Files);
        left.sort();
        QStringList expected = files;
        expected.sort();
        QCOMPARE(left, expected);
    }
};

ZX_TEST_MAIN(TestVoicePersistence)
#include "TestVoicePersistence.moc"
