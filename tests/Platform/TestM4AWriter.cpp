/*
 * Writes generated tones through the writer, then judges the files from outside: a probe reads
 * container, codec and length, and a decoder turns the AAC back into samples whose loudness is
 * measured. A writer is used in the order open, append, then finish or cancel, and the tests also
 * take the branches where open is refused or finish never comes. The tests share one temporary
 * directory, so file names must not clash where open is expected to succeed.
 */
#include "AudioFixtures.h"
#include "Platform/AudioFileReader.h"
#include "Platform/M4AWriter.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QTemporaryDir>
#include <cmath>
#include <thread>

// AAC-LC in M4A files as players and ffprobe expect them, written in blocks
// of any size, and nothing but complete files left behind.
class TestM4AWriter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // `seconds` of a 0.5 amplitude 440 Hz sine on the left channel; the
    // right channel (when there is one) stays silent.
    static std::vector<float> leftTone(double seconds, int channels)
    {
        const int64_t frames = int64_t(seconds * M4AWriter::sampleRate);
        // Samples are interleaved and start at zero, so writing only index i * channels fills the
        // left channel. In stereo, frame 10 goes to index 20, and index 21 stays silent.
        std::vector<float> samples(size_t(frames * channels), 0.0f);
        for (int64_t i = 0; i < frames; ++i)
            samples[size_t(i * channels)] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / M4AWriter::sampleRate));
        return samples;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void writesAacM4A_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bitRate");
        QTest::addColumn<int>("blockFrames");
        QTest::newRow("mono 64 kb/s, odd blocks") << 1 << 64000 << 1237;
        QTest::newRow("stereo 128 kb/s, tiny blocks") << 2 << 128000 << 37;
        // A block size of 1 is a marker here, not a size: the producer replaces it with the whole
        // recording.
        QTest::newRow("stereo, one big block") << 2 << 128000 << 1;
    }
    void writesAacM4A()
    {
        QFETCH(int, channels);
        QFETCH(int, bitRate);
        QFETCH(int, blockFrames);
        // Channels and block size together make the name unique per row (out-1-1237, out-2-37,
        // out-2-1), which matters because open refuses a path that is already taken.
        const QString file = path(QStringLiteral("out-%1-%2.m4a").arg(channels).arg(blockFrames));
        const std::vector<float> samples = leftTone(3.0, channels);
        const int64_t frames = int64_t(samples.size()) / channels;

        M4AWriter writer;
        QVERIFY2(writer.open(file, channels, bitRate), qPrintable(writer.errorString()));
        // Appends come from a thread of their own, as capture callbacks do.
        bool appended = true;
        // The thread only notes failure in a flag. Nothing that can return from the test stands
        // between here and join, since destroying a joinable std::thread ends the process.
        std::thread producer([&] {
            const int64_t step = blockFrames == 1 ? frames : blockFrames;
            // The last block is cut to what is left. At 44100 Hz, 3 s are 132300 frames: 106
            // blocks of 1237 and a last one of 1178.
            for (int64_t at = 0; at < frames && appended; at += step)
                appended = writer.append(samples.data() + at * channels, std::min(step, frames - at));
        });
        producer.join();
        QVERIFY(appended);
        QCOMPARE(writer.framesWritten(), frames);
        QVERIFY2(writer.finish(), qPrintable(writer.errorString()));

        const AudioFixtures::Probe probe = AudioFixtures::probe(file);
        QVERIFY(probe.ok);
        QVERIFY2(probe.formatName.contains("m4a"), qPrintable(probe.formatName));
        QCOMPARE(probe.majorBrand, QStringLiteral("M4A "));
        QCOMPARE(probe.codec, QStringLiteral("aac"));
        QCOMPARE(probe.profile, QStringLiteral("LC"));
        QCOMPARE(probe.sampleRate, 44100);
        QCOMPARE(probe.channels, channels);
        // AAC is coded in packets of fixed size with some padding, so the length is compared with
        // a tolerance.
        QVERIFY2(qAbs(probe.duration - 3.0) <= 0.2, qPrintable(QString::number(probe.duration)));

        const auto decoded = AudioFileReader::readAllFloat(file, 44100, channels);
        QVERIFY(decoded.has_value());
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The window from 0.2 to
        // 2.8 s keeps the edges of the recording out of the measurement.
        QVERIFY(qAbs(AudioFixtures::rms(*decoded, channels, 0, 0.2, 2.8) - 0.354) < 0.03);
        if (channels == 2)
            QVERIFY(AudioFixtures::rms(*decoded, 2, 1, 0.2, 2.8) < 0.01);
    }

    void neverWritesOverAFile()
    {
        const QString file = path("taken.m4a");
        QVERIFY(TestFiles::write(file, "someone else's"));
        M4AWriter writer;
        QVERIFY(!writer.open(file, 1, 64000));
        QVERIFY(!writer.errorString().isEmpty());
        QVERIFY(!writer.append(leftTone(0.1, 1)));
        QCOMPARE(TestFiles::read(file), QByteArray("someone else's"));
    }

    void unfinishedWriterLeavesNoFile_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled") << true;
        QTest::newRow("destroyed unfinished") << false;
    }
    void unfinishedWriterLeavesNoFile()
    {
        QFETCH(bool, cancel);
        const QString file = path("partial.m4a");
        {
            // The inner scope makes the destructor run before the last check, which is what the
            // uncancelled row tests. Both rows use the same path, so the second can open it only
            // if the first left nothing there.
            M4AWriter writer;
            QVERIFY(writer.open(file, 2, 128000));
            QVERIFY(writer.append(leftTone(1.0, 2)));
            // The file is on disk while it is being written, so its absence later means that it
            // was removed.
            QVERIFY(QFile::exists(file));
            if (cancel) {
                writer.cancel();
                QVERIFY(!QFile::exists(file));
                QVERIFY(!writer.finish());
            }
        }
        QVERIFY(!QFile::exists(file));
    }

    void refusesFormatsItCannotWrite_data()
    {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bitRate");
        QTest::newRow("no channel") << 0 << 64000;
        QTest::newRow("three channels") << 3 << 64000;
        QTest::newRow("no bit rate") << 1 << 0;
    }
    void refusesFormatsItCannotWrite()
    {
        QFETCH(int, channels);
        QFETCH(int, bitRate);
        M4AWriter writer;
        QVERIFY(!writer.open(path("refused.m4a"), channels, bitRate));
        QVERIFY(!QFile::exists(path("refused.m4a")));
    }

    void silenceAndSamplesFollowEachOther()
    {
        const QString file = path("gap.m4a");
        M4AWriter writer;
        QVERIFY(writer.open(file, 1, 64000));
        QVERIFY(writer.append(leftTone(1.0, 1)));
        // 44100 frames are one second, giving tone, silence, tone at 0, 1 and 2 s. The windows
        // below stay 0.1 s away from the joins, where lossy coding blurs the change.
        QVERIFY(writer.appendSilence(44100));
        QVERIFY(writer.append(leftTone(1.0, 1)));
        QVERIFY(writer.finish());
        const auto decoded = AudioFileReader::readAllFloat(file, 44100, 1);
        QVERIFY(decoded.has_value());
        QVERIFY(AudioFixtures::rms(*decoded, 1, 0, 0.1, 0.9) > 0.3);
        QVERIFY(AudioFixtures::rms(*decoded, 1, 0, 1.1, 1.9) < 0.01);
        QVERIFY(AudioFixtures::rms(*decoded, 1, 0, 2.1, 2.9) > 0.3);
    }
};

ZX_TEST_MAIN(TestM4AWriter)
#include "TestM4AWriter.moc"
