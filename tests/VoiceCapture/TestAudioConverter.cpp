/*
 * Runs recordings of several forms through the converter and inspects the M4A that comes back,
 * then feeds it unusable bytes and inspects the error. The recordings are synthesized once, by
 * initTestCase, into a directory that both tests and their data tables read from. After each
 * conversion the application's temporary directory is searched for files left behind.
 */
#include "AudioFixtures.h"
#include "Platform/AppPaths.h"
#include "Platform/FileSystemError.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceCapture/AudioConverter.h"

#include <QDir>
#include <QTemporaryDir>

// Audio bytes of any form in, M4A bytes out; bad input is a ConversionError
// and no temporary file outlives a conversion.
class TestAudioConverter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

    static QStringList leftovers()
    {
        // Temporary files are recognised by the prefix convert_ alone. If the converter names them
        // differently, this list is empty whatever is left behind, so the two must change
        // together.
        return QDir(AppPaths::temporaryDirectory()).entryList({"convert_*"}, QDir::Files | QDir::Hidden);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(AudioFixtures::speech(path("speech.wav"), "The quarterly figures arrive on Monday morning."));
        QVERIFY(AudioFixtures::tone(path("stereo.wav"), 1.5, 440, 48000, 2));
        // Made from speech.wav, which therefore has to be written first.
        QVERIFY(AudioFixtures::toM4A(path("speech.wav"), path("speech.m4a")));
    }

    void convertsToM4A_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<int>("channels");
        QTest::newRow("flite speech wav") << "speech.wav" << "wav" << 1;
        QTest::newRow("stereo 48 kHz wav") << "stereo.wav" << "wav" << 2;
        QTest::newRow("m4a again") << "speech.m4a" << "m4a" << 1;
        // The extension only names the temporary file.
        QTest::newRow("wav called m4a") << "speech.wav" << "m4a" << 1;
    }
    void convertsToM4A()
    {
        QFETCH(QString, file);
        QFETCH(QString, extension);
        QFETCH(int, channels);
        // The expected duration is measured from the input, not written in the table.
        const auto source = AudioFixtures::probe(path(file));
        QFuture<QByteArray> future = AudioConverter::convertToM4A(TestFiles::read(path(file)), extension);
        QVERIFY(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
        const QByteArray m4a = future.result();
        QVERIFY(leftovers().isEmpty());

        // The extension is part of the name so that two rows on one source do not share an output:
        // speech.wav gives speech.wav.wav.out.m4a and speech.wav.m4a.out.m4a.
        const QString out = path(file + "." + extension + ".out.m4a");
        QVERIFY(TestFiles::write(out, m4a));
        const auto probe = AudioFixtures::probe(out);
        QCOMPARE(probe.majorBrand, QStringLiteral("M4A "));
        QCOMPARE(probe.codec, QStringLiteral("aac"));
        QCOMPARE(probe.profile, QStringLiteral("LC"));
        QCOMPARE(probe.sampleRate, 44100);
        QCOMPARE(probe.channels, channels);
        // Encoding to AAC may change the length a little: a source of 1.5 s may come back as 1.3
        // to 1.7 s.
        QVERIFY2(qAbs(probe.duration - source.duration) <= 0.2,
                 qPrintable(QStringLiteral("%1 s from %2 s").arg(probe.duration).arg(source.duration)));
    }

    void badInputIsAConversionError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        for (const auto& bad : AudioFixtures::badInputs(path("speech.wav"), path("speech.m4a"), m_dir.path()))
            QTest::newRow(qPrintable(bad.name)) << bad.bytes;
    }
    void badInputIsAConversionError()
    {
        QFETCH(QByteArray, bytes);
        QFuture<QByteArray> future = AudioConverter::convertToM4A(bytes, "wav");
        QVERIFY(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
        try {
            // Rethrows the exception stored in the future. One of another type is not caught below
            // and fails the test as well.
            future.waitForFinished();
            QFAIL("converted");
        } catch (const AudioConverter::ConversionError& error) {
            QCOMPARE(error.kind(), AudioConverter::ConversionError::Kind::exportFailed);
            QVERIFY(!error.payload().isEmpty());
            QVERIFY(QString::fromUtf8(error.what()).startsWith("exportFailed(\""));
        }
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
    }
};

ZX_TEST_MAIN(TestAudioConverter)
#include "TestAudioConverter.moc"
