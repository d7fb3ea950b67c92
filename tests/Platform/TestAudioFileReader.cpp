/*
 * Decodes generated tones and judges the result by sample count, loudness and position instead of
 * stored output. The audio files are made once in a temporary directory, and the tests then read
 * them from there. A reader is opened from a path or from bytes with the wanted rate, channels and
 * sample type, then read block by block until the status is no longer ok; that last status tells a
 * normal end from a failure. The one-call read functions are held against the same block loop, and
 * bad input has to be refused by both routes.
 */
#include "AudioFixtures.h"
#include "Platform/AudioFileReader.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QTemporaryDir>

// Decoding audio files of every form we meet to the PCM the caller asks for,
// and refusing files that are not (whole) audio.
class TestAudioFileReader : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    // Runs once, before the data functions and tests. A failed check here makes Qt Test skip the
    // rest, so the tests can count on the files being there.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // 2 s of 440 Hz at 16 kHz, as WAV and as AAC in M4A; a stereo file with
        // the tone on the left only.
        QVERIFY(AudioFixtures::tone(path("tone16k.wav"), 2.0, 440, 16000));
        QVERIFY(AudioFixtures::toM4A(path("tone16k.wav"), path("tone.m4a")));
        // As long as the tone, so that the merged file below has both channels for its full 2 s.
        QVERIFY(AudioFixtures::tone(path("quiet16k.wav"), 2.0, 0, 16000));
        // sox -M puts each input in channels of its own, in the order given: the tone becomes the
        // left channel and the silence the right.
        QVERIFY(AudioFixtures::run("sox", {"-M", path("tone16k.wav"), path("quiet16k.wav"), path("leftonly.wav")}));
        QVERIFY(AudioFixtures::toM4A(path("leftonly.wav"), path("leftonly.m4a"), 128000));
        // Content decides, never the name.
        QVERIFY(QFile::copy(path("tone.m4a"), path("tone-named.wav")));
        QVERIFY(QFile::copy(path("tone16k.wav"), path("tone-named.txt")));
        // Quiet, a second of tone, quiet: where a seek lands shows in the samples.
        QVERIFY(AudioFixtures::tones(path("middle.wav"), {{0, 1.0}, {440, 1.0}, {0, 1.0}}));
        QVERIFY(AudioFixtures::toM4A(path("middle.wav"), path("middle.m4a")));
    }

    void decodesToTheAskedFormat_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("sourceChannels");
        QTest::newRow("wav to 44.1 kHz mono") << "tone16k.wav" << 44100 << 1 << 1;
        QTest::newRow("m4a to 44.1 kHz mono") << "tone.m4a" << 44100 << 1 << 1;
        // One source channel asked for as two: the tone then has to be in both, which the check on
        // the right channel tells apart from the left-only file.
        QTest::newRow("m4a to 16 kHz stereo") << "tone.m4a" << 16000 << 2 << 1;
        QTest::newRow("stereo m4a to stereo") << "leftonly.m4a" << 44100 << 2 << 2;
        QTest::newRow("m4a named .wav") << "tone-named.wav" << 44100 << 1 << 1;
        QTest::newRow("wav named .txt") << "tone-named.txt" << 16000 << 1 << 1;
    }
    void decodesToTheAskedFormat()
    {
        QFETCH(QString, file);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, sourceChannels);

        AudioFileReader reader;
        QVERIFY2(reader.open(path(file), {rate, channels, AudioFileReader::SampleType::float32}),
                 qPrintable(reader.errorString()));
        // The channel count of the file itself, which stays 1 even when stereo output was asked
        // for.
        QCOMPARE(reader.sourceChannels(), sourceChannels);
        QVERIFY(reader.declaredDuration().has_value());
        QVERIFY(qAbs(*reader.declaredDuration() - 2.0) < 0.1);

        // Blocks in order make up the whole stream.
        std::vector<float> all, block;
        AudioFileReader::Status status;
        int blocks = 0;
        while ((status = reader.readBlock(block)) == AudioFileReader::Status::ok) {
            all.insert(all.end(), block.begin(), block.end());
            ++blocks;
        }
        QCOMPARE(status, AudioFileReader::Status::end);
        // With a single block the loop would prove nothing about blocks joining up.
        QVERIFY(blocks > 1);
        // The vector counts samples, the reader counts frames: 2 s of stereo at 44100 Hz are 88200
        // frames but 176400 samples.
        QCOMPARE(int64_t(all.size()), reader.framesRead() * channels);
        // Exactly the declared length: no encoder padding after the end.
        QVERIFY2(qAbs(double(reader.framesRead()) - *reader.declaredDuration() * rate) <= 1,
                 qPrintable(QString::number(reader.framesRead())));

        const auto whole = AudioFileReader::readAllFloat(path(file), rate, channels);
        QVERIFY(whole.has_value());
        QCOMPARE(whole->size(), all.size());
        // A 0.5 amplitude sine: RMS 0.35 in each channel that carries it.
        QVERIFY(qAbs(AudioFixtures::rms(all, channels, 0, 0.2, 1.8, rate) - 0.354) < 0.03);
        if (channels == 2) {
            const double right = AudioFixtures::rms(all, 2, 1, 0.2, 1.8, rate);
            // Left-only source: the right channel stays silent. Mono source: the right channel
            // carries the tone at the full 0.354, not at a share of it.
            QVERIFY2(sourceChannels == 2 ? right < 0.01 : qAbs(right - 0.354) < 0.03, qPrintable(QString::number(right)));
        }
    }

    // Speech recognition reads 16 kHz mono 16-bit samples, also from bytes.
    void deliversInt16FromFileAndBytes()
    {
        const auto fromFile = AudioFileReader::readAllInt16(path("tone.m4a"), 16000, 1);
        QVERIFY(fromFile.has_value());
        // 2 s at 16 kHz are 32000 samples; the tolerance allows 800 either way.
        QVERIFY(qAbs(double(fromFile->size()) / 16000 - 2.0) < 0.05);
        int peak = 0;
        // Widened to int before the absolute value, because 32768 does not fit an int16_t.
        for (int16_t v : *fromFile)
            peak = std::max(peak, qAbs(int(v)));
        QVERIFY2(peak > 14000 && peak < 20000, qPrintable(QString::number(peak))); // 0.5 full scale

        AudioFileReader reader;
        QVERIFY(reader.openData(TestFiles::read(path("tone.m4a")), {16000, 1, AudioFileReader::SampleType::int16}));
        std::vector<int16_t> all, block;
        while (reader.readBlock(block) == AudioFileReader::Status::ok)
            all.insert(all.end(), block.begin(), block.end());
        // The loop above stops on any status but ok, so this comparison also shows that it did not
        // stop early. File and bytes must give identical samples, not merely similar ones.
        QCOMPARE(all, *fromFile);
        // Asking for the other sample type is a clear failure, not garbage.
        std::vector<float> wrong;
        // The reader already stands at its end, yet the wrong type has to be reported as failed,
        // not as end.
        QCOMPARE(reader.readBlock(wrong), AudioFileReader::Status::failed);
    }

    // A seek lands on its sample, also backwards after the end, and past the
    // end the reading simply ends.
    void seeksToTheSample_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("wav") << "middle.wav";
        QTest::newRow("m4a") << "middle.m4a";
    }
    void seeksToTheSample()
    {
        QFETCH(QString, file);
        AudioFileReader reader;
        QVERIFY(reader.openData(TestFiles::read(path(file)), {44100, 1, AudioFileReader::SampleType::float32}));
        // Reads from the current position to wherever reading stops, replacing what the vector
        // held. The final status is returned so that the caller can tell the end from a decoding
        // failure.
        auto rest = [&reader](std::vector<float>& all) {
            all.clear();
            std::vector<float> block;
            AudioFileReader::Status status;
            while ((status = reader.readBlock(block)) == AudioFileReader::Status::ok)
                all.insert(all.end(), block.begin(), block.end());
            return status;
        };
        std::vector<float> all;
        // Reading to the end first makes the first seek below a backward one from the end; each
        // later round starts from the end too.
        QCOMPARE(rest(all), AudioFileReader::Status::end);

        for (double to : {0.5, 1.5, 0.0}) {
            QVERIFY(reader.seek(to));
            QCOMPARE(rest(all), AudioFileReader::Status::end);
            // After a seek to 0.5 s, 2.5 s remain, which is 110250 samples. The 2 ms tolerance is
            // about 88 samples, so landing a whole block off would show if blocks are longer than
            // that.
            QVERIFY2(qAbs(double(all.size()) / 44100 - (3.0 - to)) < 0.002, qPrintable(QString::number(all.size())));
            // The tone starts 1 s into the file.
            const double toneStart = std::max(0.0, 1.0 - to);
            // Only the seeks to 0.5 and 0.0 leave quiet before the tone. From 1.5 s toneStart is
            // 0, and the window would have a negative end.
            if (toneStart > 0.05)
                QVERIFY(AudioFixtures::rms(all, 1, 0, 0, toneStart - 0.03) < 0.01);
            // The tone ends at 2 s in the file, so at 2.0 - to here. The 30 ms margins keep the
            // edges out: after a seek to 0.5 s the window is 0.53 to 1.47 s.
            QVERIFY(AudioFixtures::rms(all, 1, 0, toneStart + 0.03, 2.0 - to - 0.03) > 0.3);
            QVERIFY(AudioFixtures::rms(all, 1, 0, 2.0 - to + 0.03, 3.0 - to) < 0.01);
        }
        // The file is 3 s long. Seeking past it still succeeds; it is the read that reports the
        // end, with no samples.
        QVERIFY(reader.seek(10));
        QCOMPARE(rest(all), AudioFileReader::Status::end);
        QVERIFY(all.empty());
    }

    void refusesWhatIsNoWholeAudio_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("noAudioStream");
        // The bad inputs are derived from the good files, which exist by now because data
        // functions run after initTestCase.
        for (const auto& bad : AudioFixtures::badInputs(path("tone16k.wav"), path("tone.m4a"), m_dir.path()))
            QTest::newRow(qPrintable(bad.name)) << bad.bytes << bad.noAudioStream;
    }
    void refusesWhatIsNoWholeAudio()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, noAudioStream);
        const QString file = path("bad.bin");
        // The directory is shared by all rows, so the bytes of the previous row may still lie
        // under this name.
        QFile::remove(file);
        QVERIFY(TestFiles::write(file, bytes));

        QString error;
        QVERIFY(!AudioFileReader::readAllFloat(file, 44100, 1, &error).has_value());
        QVERIFY(!error.isEmpty());
        QVERIFY(!AudioFileReader::readAllFloat(bytes, 44100, 1).has_value());
        AudioFileReader reader;
        // Opening may succeed for a file whose damage shows only while decoding. Such a file does
        // have an audio stream, so the row must not claim otherwise; the full reads above have
        // refused it all the same.
        if (!reader.open(file, {}))
            QCOMPARE(reader.hasNoAudioStream(), noAudioStream);
        else
            QVERIFY(!noAudioStream);
    }

    void missingFileFails()
    {
        AudioFileReader reader;
        QVERIFY(!reader.open(path("nothing-here.m4a"), {}));
        QVERIFY(!reader.errorString().isEmpty());
        std::vector<float> block;
        // Reading after a failed open reports failed; an end status here would pass for an empty
        // but valid file.
        QCOMPARE(reader.readBlock(block), AudioFileReader::Status::failed);
        QVERIFY(!AudioFileReader::duration(path("nothing-here.m4a")).has_value());
    }
};

ZX_TEST_MAIN(TestAudioFileReader)
#include "TestAudioFileReader.moc"
