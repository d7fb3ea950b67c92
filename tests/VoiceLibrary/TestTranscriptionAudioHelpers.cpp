// The audio helpers of transcription on real files made with sox, flite and
// ffmpeg: channel extraction, the voice-activity thresholds, chunk offsets
// and clean-up, chunk-by-chunk recognition with the real engine.

#include "LogMark.h"
#include "ScriptedRecognizer.h"
#include "SpeechFixtures.h"
#include "SpeechLayout.h"
#include "TestMain.h"

#include "Platform/AudioFileReader.h"
#include "Platform/CancellationError.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/SpeechRecognitionError.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/TranscriptionAudioHelpers.h"
#include "VoiceLibrary/VoiceManagerError.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using Helpers = TranscriptionAudioHelpers;
using namespace SpeechFixtures;

namespace {

// Pieces of a 100 Hz sine: each an amplitude (0 = silence) and a length. A
// 0.2 s window holds whole periods, so its RMS is amplitude / sqrt 2.
using Pieces = QList<std::pair<double, double>>;

// Renders the pieces one by one as 32-bit float mono files and joins them into path. Float samples
// keep small amplitudes such as 0.0069 free of 16-bit rounding, which matters because the
// thresholds under test lie within a few per cent of them. Gives false as soon as one sox run
// fails.
bool signal(const QString& path, const Pieces& pieces, int sampleRate)
{
    QStringList parts;
    bool ok = true;
    for (qsizetype i = 0; ok && i < pieces.size(); ++i) {
        const QString part = path + QStringLiteral(".piece%1.wav").arg(i);
        ok = AudioFixtures::run(QStringLiteral("sox"),
                                {QStringLiteral("-n"), QStringLiteral("-r"), QString::number(sampleRate),
                                 QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-e"),
                                 QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"), part,
                                 QStringLiteral("synth"), QString::number(pieces[i].second), QStringLiteral("sine"),
                                 QStringLiteral("100"), QStringLiteral("vol"), QString::number(pieces[i].first)});
        // The name is noted even when sox has just failed, so that a half-written piece is also
        // removed below. The loop then ends through its ok condition.
        parts << part;
    }
    // Given several inputs, sox appends them in order, so the order of parts is the order in time.
    // No format is named for the output, which therefore takes that of the pieces.
    ok = ok && AudioFixtures::run(QStringLiteral("sox"), parts + QStringList{path});
    // Runs after a failure too. Removing a piece that was not written simply returns false, and
    // that result is not looked at.
    for (const QString& part : parts)
        QFile::remove(part);
    return ok;
}

// The temporary files of the helpers that exist now.
QStringList leftovers(const QString& prefix)
{
    // Matches by name in the system's temporary directory and not below it, so the fixtures in the
    // test's own subdirectory are not counted. Files of another process with the same prefix would
    // be, so two runs at once disturb each other.
    return QDir(QDir::tempPath()).entryList({prefix + u'*'}, QDir::Files);
}

// Waits with the event loop running, so that work posted to the main thread can still be carried
// out; a plain blocking wait would hold it up. Gives false if the future is still open after
// 120000 ms, two minutes.
template <typename T>
bool finished(const QFuture<T>& future)
{
    return QTest::qWaitFor([&] { return future.isFinished(); }, 120000);
}

// The kind of a future's failure ("" when it succeeded).
QString failureKind(QFuture<QString> future, QString* text = nullptr)
{
    // Without this way out, waitForFinished below would block with no limit on a future that
    // hangs. The word then turns up in the caller's comparison.
    if (!finished(future))
        return QStringLiteral("unfinished");
    try {
        // Throws the exception stored in the future, if there is one, on this thread. The result
        // is not taken here, so a caller can still read future.result() once this function has
        // returned an empty string.
        future.waitForFinished();
    } catch (const CancellationError&) {
        return QStringLiteral("CancellationError");
    } catch (const VoiceManagerError& error) {
        if (text)
            *text = error.localizedDescription();
        // Domain and code go into the text, so a test row can name the exact error, such as
        // "VoiceManagerError VoiceManager 1" in chunkedEndings_data.
        return QStringLiteral("VoiceManagerError %1 %2").arg(VoiceManagerError::domain).arg(error.code());
    } catch (const SpeechRecognitionError& error) {
        if (text)
            *text = error.localizedDescription();
        return QStringLiteral("SpeechRecognitionError");
    } catch (const ASRUnavailable&) {
        return QStringLiteral("ASRUnavailable");
    } catch (...) {
        // Turns an unexpected exception type into a failed comparison, where it would otherwise
        // leave the test function.
        return QStringLiteral("other");
    }
    // A null string, which compares equal to an empty one; callers expect QString() for success.
    return {};
}

// One recogniser for the whole program, made at the first call and shared by the tests after it. A
// test that resets its own pointer, as chunkedEndings does, drops one reference and leaves the
// engine alive.
std::shared_ptr<SpeechRecognizer> engine()
{
    static auto recognizer =
        std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged());
    return recognizer;
}

} // namespace

// Lets addColumn and QFETCH carry Pieces inside a QVariant. The macro specialises a Qt template
// and so has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Pieces)

class TestTranscriptionAudioHelpers : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_leftToneWAV; // 440 Hz left, silence right
    // The same tone after AAC encoding, so its samples are close to those of the WAV but not equal
    // to them.
    QString m_leftToneM4A;
    QString m_mono;
    // Plain text under an audio file's name: opening it works, reading it as media does not.
    QString m_notAudio;
    QString m_speech; // first sentence at 0 s, second at 6.5 s, 11 s long

    // Fixtures live in a directory of their own that goes away with the test object, and
    // leftovers() does not look into it.
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    // Runs once, before the _data functions, which copy these paths into their rows. The paths
    // must therefore be set here; if a check fails here, Qt Test skips the tests.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_leftToneWAV = path(QStringLiteral("left-tone.wav"));
        m_leftToneM4A = path(QStringLiteral("left-tone.m4a"));
        m_mono = path(QStringLiteral("mono.wav"));
        m_notAudio = path(QStringLiteral("not-audio.m4a"));
        m_speech = path(QStringLiteral("speech.wav"));
        QVERIFY(AudioFixtures::tone(path(QStringLiteral("tone.wav")), 1.0, 440));
        QVERIFY(AudioFixtures::tone(path(QStringLiteral("silence.wav")), 1.0, 0));
        // The left channel comes first, then the right. Channel 0 thus holds the tone and channel
        // 1 silence, which is what the loud column of extractsEachChannel relies on.
        QVERIFY(SpeechLayout::stereo(m_leftToneWAV, path(QStringLiteral("tone.wav")), path(QStringLiteral("silence.wav"))));
        QVERIFY(AudioFixtures::toM4A(m_leftToneWAV, m_leftToneM4A));
        QVERIFY(AudioFixtures::tone(m_mono, 1.0, 440));
        QFile junk(m_notAudio);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // 33 characters repeated 40 times make 1320 bytes, so the file is neither empty nor tiny
        // and is refused for its content.
        junk.write(QByteArray("only words here, no audio at all\n").repeated(40));
        junk.close();
        // The length of 11 s serves both chunking tests: with 5 s chunks it is above 1.5 × 5 = 7.5
        // s and gets split at 5 and 10 s, with 8 s chunks it is below 12 s and stays whole.
        QVERIFY(SpeechLayout::placed(m_speech, {{firstSentence, 0.0}, {secondSentence, 6.5}}, 11.0));
    }

    // chunkDuration is shared by the whole program and some tests lower it to 5 or 8 s. Setting it
    // again before each test keeps one test's value from reaching the next.
    void init() { Helpers::chunkDuration = 600.0; }

    // Each channel of a stereo WAV or M4A becomes a mono float WAV at the
    // source's rate holding that channel's samples, all of them.
    void extractsEachChannel_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("loud");
        QTest::newRow("WAV left") << m_leftToneWAV << 0 << true;
        QTest::newRow("WAV right") << m_leftToneWAV << 1 << false;
        QTest::newRow("M4A left") << m_leftToneM4A << 0 << true;
        QTest::newRow("M4A right") << m_leftToneM4A << 1 << false;
    }
    void extractsEachChannel()
    {
        QFETCH(QString, source);
        QFETCH(int, channel);
        QFETCH(bool, loud);
        LogMark log;
        // The file is written to the temporary directory and belongs to the caller, who deletes it
        // at the end of this test.
        const std::optional<QString> file = Helpers::extractChannel(source, channel);
        QVERIFY(file);
        const QString name = QFileInfo(*file).fileName();
        // The name holds the channel number and an upper-case UUID, so extractions of the same
        // channel do not overwrite each other.
        QVERIFY2(QRegularExpression(QStringLiteral("^whisper_ch%1_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$").arg(channel))
                     .match(name)
                     .hasMatch(),
                 qPrintable(name));
        QCOMPARE(QFileInfo(*file).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());

        const AudioFixtures::Probe probe = AudioFixtures::probe(*file);
        QCOMPARE(probe.formatName, QStringLiteral("wav"));
        QCOMPARE(probe.codec, QStringLiteral("pcm_f32le"));
        QCOMPARE(probe.channels, 1);
        QCOMPARE(probe.sampleRate, 44100);

        // Both files are read at 44100 Hz, their own rate, so no resampling blurs the sample by
        // sample comparison. The stereo samples come interleaved, left then right.
        const auto stereo = AudioFileReader::readAllFloat(source, 44100, 2);
        const auto mono = AudioFileReader::readAllFloat(*file, 44100, 1);
        QVERIFY(stereo && mono);
        // The stereo size counts the samples of both channels, so half of it is the number of
        // frames. An extraction that lost its last buffer would show here.
        QCOMPARE(qsizetype(mono->size()), qsizetype(stereo->size() / 2));
        // Compares a spread of samples across the file. For channel 1, mono sample 997 has to
        // equal interleaved sample 2 × 997 + 1 = 1995.
        for (size_t i = 0; i < mono->size(); i += 997)
            QCOMPARE((*mono)[i], (*stereo)[2 * i + size_t(channel)]);
        // The first and last tenth of a second are left out, because the encoder can blur the
        // edges of the tone. The limit of 0.001 for the silent side leaves room for faint coding
        // noise in the M4A.
        const double rms = AudioFixtures::rms(*mono, 1, 0, 0.1, 0.9);
        QVERIFY2(loud ? rms > 0.3 : rms < 0.001, qPrintable(QString::number(rms)));
        QVERIFY(log.messages().contains(QStringLiteral("[DualTrack] Extracted channel %1 → %2 (%3 frames)")
                                            .arg(channel)
                                            .arg(name)
                                            .arg(mono->size())));
        // extractionFailures, which runs later, expects no whisper_ch file in the temporary
        // directory, so this one must be gone by then.
        QFile::remove(*file);
    }

    // What is no stereo audio gives no file, and the log says why.
    void extractionFailures_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("line");
        QTest::newRow("mono") << m_mono << 0 << QStringLiteral("[DualTrack] Not stereo: 1 channels");
        QTest::newRow("not audio") << m_notAudio << 0 << QStringLiteral("[DualTrack] extractChannel failed: not a media file");
        // The expected text stops after the prefix, since the reason for a missing file may be
        // worded differently from system to system. The check uses startsWith for this.
        QTest::newRow("missing") << path(QStringLiteral("gone.wav")) << 1 << QStringLiteral("[DualTrack] extractChannel failed: ");
        // Channels count from 0, so channel 2 is the first one a stereo file lacks. The file
        // itself is good, which sets this row apart from the unreadable ones.
        QTest::newRow("no third channel") << m_leftToneWAV << 2 << QStringLiteral("[DualTrack] extractChannel failed: the file has no channel 2");
    }
    void extractionFailures()
    {
        QFETCH(QString, source);
        QFETCH(int, channel);
        QFETCH(QString, line);
        LogMark log;
        QCOMPARE(Helpers::extractChannel(source, channel), std::nullopt);
        const QStringList lines = log.messages().filter(QStringLiteral("[DualTrack]"));
        // Exactly one line per failure: the reason is given once and no "Extracted" line comes
        // with it.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(line), qPrintable(lines.first()));
        QCOMPARE(leftovers(QStringLiteral("whisper_ch")), QStringList());
    }

    // 0.2 s windows of channel 0 count as voiced above an RMS of 0.005; half
    // a second of them is speech. A trailing partial window counts for
    // nothing, nor does the right channel.
    void voiceActivityThresholds_data()
    {
        QTest::addColumn<Pieces>("pieces");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<bool>("onTheRight");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<QString>("measured");
        const double above = 0.0072; // RMS 0.00509
        const double below = 0.0069; // RMS 0.00488
        // Three windows of 0.2 s give 0.6 s, which reaches the 0.5 s needed. The next row has two,
        // 0.4 s, and falls short; with whole windows no sum can land between the two.
        QTest::newRow("3 windows above") << Pieces{{above, 0.6}, {0, 1.4}} << 44100 << false << true << QStringLiteral("voiced=0.6s / total=2.0s");
        QTest::newRow("2 windows above") << Pieces{{above, 0.4}, {0, 1.6}} << 44100 << false << false << QStringLiteral("voiced=0.4s / total=2.0s");
        // The window is a length of time, not a number of samples: 0.2 s is 3200 samples at 16
        // kHz, 8820 at 44.1 kHz and 9600 at 48 kHz. A fixed sample count would fail one of these
        // rows.
        QTest::newRow("3 windows at 16 kHz") << Pieces{{0, 1.0}, {above, 0.6}} << 16000 << false << true << QStringLiteral("voiced=0.6s / total=1.6s");
        QTest::newRow("3 windows at 48 kHz") << Pieces{{0, 1.0}, {above, 0.6}} << 48000 << false << true << QStringLiteral("voiced=0.6s / total=1.6s");
        QTest::newRow("just below, throughout") << Pieces{{below, 2.0}} << 44100 << false << false << QStringLiteral("voiced=0.0s / total=2.0s");
        // 0.59 s of tone fills two whole windows, 0.4 s, and leaves 0.19 s over. The total drops
        // the rest as well: 1.59 s holds seven windows, hence 1.4 s.
        QTest::newRow("loud but a partial window") << Pieces{{0, 1.0}, {0.5, 0.59}} << 16000 << false << false << QStringLiteral("voiced=0.4s / total=1.4s");
        // Shorter than one window, so nothing is measured and the answer is no speech. A file
        // without a single frame is treated the other way, see voiceActivityWithoutSamples.
        QTest::newRow("0.1 s") << Pieces{{0.5, 0.1}} << 44100 << false << false << QStringLiteral("voiced=0.0s / total=0.0s");
        QTest::newRow("speech on the right only") << Pieces{{0.5, 2.0}} << 44100 << true << false << QStringLiteral("voiced=0.0s / total=2.0s");
    }
    void voiceActivityThresholds()
    {
        QFETCH(Pieces, pieces);
        QFETCH(int, sampleRate);
        QFETCH(bool, onTheRight);
        QFETCH(bool, voice);
        QFETCH(QString, measured);
        // The row's tag is part of the name, so rows do not overwrite each other's files. Tags
        // must therefore stay free of slashes.
        QString file = path(QStringLiteral("vad-%1.wav").arg(QTest::currentDataTag()));
        QVERIFY(signal(file, pieces, sampleRate));
        // Builds a silent left channel as long as the signal and puts the signal on the right.
        // Equal lengths keep the total at 2.0 s, so the log shows that channel 0 was measured in
        // full and found silent.
        if (onTheRight) {
            double total = 0;
            for (const auto& piece : pieces)
                total += piece.second;
            const QString silent = file + QStringLiteral(".silent.wav");
            const QString both = file + QStringLiteral(".stereo.wav");
            QVERIFY(signal(silent, {{0, total}}, sampleRate));
            QVERIFY(SpeechLayout::stereo(both, silent, file, sampleRate));
            file = both;
        }
        LogMark log;
        QCOMPARE(Helpers::audioHasVoiceActivity(file, 0.5f, 0.005f), voice);
        // The list is compared as a whole, so this one line must be the sole [VAD] line. For the
        // row on the right channel the name in it is that of the stereo file, to which file was
        // switched above.
        QCOMPARE(log.messages().filter(QStringLiteral("[VAD]")),
                 QStringList{QStringLiteral("[VAD] ") + QFileInfo(file).fileName() + u' ' + measured + QStringLiteral(" threshold=0.5s")});
    }

    // What cannot be measured is taken for speech: a recogniser decides.
    void voiceActivityWithoutSamples()
    {
        // The length is passed because the literal contains zero bytes, at which the QByteArray
        // would otherwise end. The 44 bytes are a WAV header with no samples behind it.
        QByteArray header("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
        const QString empty = path(QStringLiteral("no-frames.wav"));
        QFile file(empty);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(header);
        file.close();
        LogMark log;
        QVERIFY(Helpers::audioHasVoiceActivity(empty, 0.5f, 0.005f));
        // An empty file counts as speech without a word in the log, unlike a file that cannot be
        // read, which leaves a line.
        QCOMPARE(log.messages().filter(QStringLiteral("[VAD]")), QStringList());

        // The log is not marked anew here. The count of one below still holds, because the empty
        // file before it logged nothing.
        QVERIFY(Helpers::audioHasVoiceActivity(m_notAudio, 0.5f, 0.005f));
        const QStringList lines = log.messages().filter(QStringLiteral("[VAD]"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("[VAD] read failed: not a media file")) && lines.first().endsWith(QStringLiteral(" — assuming voice present")),
                 qPrintable(lines.first()));
    }

    // Up to 1.5 chunk lengths the file stays whole; beyond, chunks start at
    // whole chunk lengths and the last one takes the rest. (The lengths are
    // those of 600 s chunks, scaled down a hundred times.) A tone placed at
    // 6.0 s opens the second chunk: the chunk's audio starts where its
    // offset says.
    void splitsAtChunkLengths_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QList<double>>("offsets");
        QTest::addColumn<QList<double>>("lengths");
        QTest::addColumn<QStringList>("lines");
        // 9.0 s is exactly 1.5 × 6 s, and the limit itself still counts as short. There are no
        // lengths to check, as no chunk file is written.
        QTest::newRow("900 s") << 9.0 << QList<double>{0} << QList<double>{} << QStringList{};
        // Just over the limit: the chunks start at 0 and 6 s, and the second one is 9.01 − 6 =
        // 3.01 s long. The log shows whole seconds, cut off and not rounded.
        QTest::newRow("901 s") << 9.01 << QList<double>{0, 6} << QList<double>{6, 3.01}
                               << QStringList{QStringLiteral("[Chunk] Exported 1/2 (0s - 6s)"), QStringLiteral("[Chunk] Exported 2/2 (6s - 9s)")};
        // The rest behind the last whole chunk length gets a chunk of its own even when it is just
        // 0.5 s long. Its end at 12.5 s is cut to 12, hence the line "12s - 12s".
        QTest::newRow("1250 s") << 12.5 << QList<double>{0, 6, 12} << QList<double>{6, 6, 0.5}
                                << QStringList{QStringLiteral("[Chunk] Exported 1/3 (0s - 6s)"), QStringLiteral("[Chunk] Exported 2/3 (6s - 12s)"),
                                               QStringLiteral("[Chunk] Exported 3/3 (12s - 12s)")};
    }
    void splitsAtChunkLengths()
    {
        QFETCH(double, seconds);
        QFETCH(QList<double>, offsets);
        QFETCH(QList<double>, lengths);
        QFETCH(QStringList, lines);
        const QString wav = path(QStringLiteral("split-%1.wav").arg(QTest::currentDataTag()));
        const QString source = wav + QStringLiteral(".m4a");
        // Silence up to 6.0 s, the tone until 6.5 s, then silence to the end. For 9.01 s the last
        // piece is 2.51 s long.
        QVERIFY(AudioFixtures::tones(wav, {{0, 6.0}, {440, 0.5}, {0, seconds - 6.5}}));
        QVERIFY(AudioFixtures::toM4A(wav, source));
        LogMark log;
        const std::optional<Helpers::ChunkList> chunks = Helpers::splitAudioIntoChunks(source, 6.0);
        QVERIFY(chunks);
        QCOMPARE(qsizetype(chunks->size()), offsets.size());
        QCOMPARE(log.messages().filter(QStringLiteral("[Chunk]")), lines);
        // A short file comes back as itself at offset 0, with no copy made. The entry names the
        // caller's own file, so removeChunkFiles must not be called on this list.
        if (offsets.size() == 1) {
            QCOMPARE(chunks->front(), std::make_pair(source, 0.0));
            QCOMPARE(leftovers(QStringLiteral("whisper_chunk_")), QStringList());
            return;
        }
        for (qsizetype i = 0; i < offsets.size(); ++i) {
            const auto& [file, offset] = (*chunks)[size_t(i)];
            // The file names count chunks from 0, whereas the "Exported 1/2" lines count from 1.
            QVERIFY2(QFileInfo(file).fileName().startsWith(QStringLiteral("whisper_chunk_%1_").arg(i)), qPrintable(file));
            QCOMPARE(offset, offsets[i]);
            QCOMPARE(AudioFixtures::aacMismatch(file, 1), QString());
            const AudioFixtures::Probe probe = AudioFixtures::probe(file);
            // AAC is coded in frames of 1024 samples, about 23 ms at 44.1 kHz, so a chunk cannot
            // end on an exact sample. 0.05 s allows for two such frames.
            QVERIFY2(qAbs(probe.duration - lengths[i]) < 0.05, qPrintable(QString::number(probe.duration)));
        }
        const auto second = AudioFileReader::readAllFloat((*chunks)[1].first, 44100, 1);
        const auto first = AudioFileReader::readAllFloat((*chunks)[0].first, 44100, 1);
        QVERIFY(first && second);
        // The tone fills the first half second of the second chunk, and the margins keep clear of
        // its edges. Together with the next check, that the first chunk is silent up to its end,
        // this catches a cut that is shifted either way.
        QVERIFY(AudioFixtures::rms(*second, 1, 0, 0.05, 0.45) > 0.3);
        QVERIFY(AudioFixtures::rms(*first, 1, 0, 5.5, 5.95) < 0.01);
        Helpers::removeChunkFiles(*chunks);
        QCOMPARE(leftovers(QStringLiteral("whisper_chunk_")), QStringList());
    }

    // An export failing after the first chunk deletes the chunks made; audio
    // that cannot be read at all gives no chunks either.
    void failedSplitLeavesNoChunks()
    {
        // The index in front, so that a cut file still opens and declares
        // its whole length; the audio then breaks off in the second chunk.
        const QString wav = path(QStringLiteral("long.wav"));
        const QString whole = path(QStringLiteral("long-faststart.m4a"));
        // 16 s in 6 s chunks means three: 0 to 6, 6 to 12 and 12 to 16 s.
        QVERIFY(AudioFixtures::tone(wav, 16.0, 440));
        QVERIFY(AudioFixtures::run(QStringLiteral("ffmpeg"),
                                   {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), wav,
                                    QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-movflags"),
                                    QStringLiteral("+faststart"), QStringLiteral("-f"), QStringLiteral("ipod"), whole}));
        QFile file(whole);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // With a steady tone the bytes are spread about evenly over time, so 45 per cent of the
        // file reach to about 7.2 of 16 s. The first chunk is complete and the second breaks off.
        QVERIFY(file.resize(file.size() * 45 / 100));
        file.close();

        LogMark log;
        QCOMPARE(Helpers::splitAudioIntoChunks(whole, 6.0), std::nullopt);
        const QStringList lines = log.messages().filter(QStringLiteral("[Chunk]"));
        // The split stops at the first failure: no line follows for the third chunk. The failure
        // line counts from 0, so "chunk 1" is the one that would have been exported as 2/3.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("[Chunk] Exported 1/3 (0s - 6s)"));
        QVERIFY2(lines[1].startsWith(QStringLiteral("[Chunk] Export failed for chunk 1: ")), qPrintable(lines[1]));
        // The first chunk had been written in full, so an empty list here means that the failure
        // deleted it.
        QCOMPARE(leftovers(QStringLiteral("whisper_chunk_")), QStringList());

        // The check below looks at the first [Chunk] line, so the log must start afresh; otherwise
        // it would find "Exported 1/3" from above. value(0) gives an empty string if there is no
        // line at all, and the check then fails in the normal way.
        log.mark();
        QCOMPARE(Helpers::splitAudioIntoChunks(m_notAudio, 6.0), std::nullopt);
        QVERIFY2(log.messages().filter(QStringLiteral("[Chunk]")).value(0).startsWith(QStringLiteral("[Chunk] Failed to load duration: not a media file")),
                 qPrintable(log.messages().join(u'\n')));
    }

    // Lines carry the whole recording's time: segment start plus the chunk's
    // offset, truncated; segments that clean to nothing give no line.
    void timestampedLines_data()
    {
        QTest::addColumn<QList<std::pair<QString, double>>>("segments");
        QTest::addColumn<double>("offset");
        QTest::addColumn<QString>("lines");
        using Segments = QList<std::pair<QString, double>>;
        // 600 + 12.7 = 612.7 s, cut to 612, which is 10 minutes and 12 seconds.
        QTest::newRow("12.7 s into the second chunk") << Segments{{QStringLiteral("call me"), 12.7}} << 600.0 << QStringLiteral("[10:12] call me");
        // Markers between <| and |> are stripped along with the blanks around the text. The second
        // segment is nothing but a marker, so it leaves no empty line between the others; 59.99 s
        // is cut to 0:59 and not rounded up to a minute.
        QTest::newRow("cleaned away") << Segments{{QStringLiteral("<|en|> hello "), 1.0}, {QStringLiteral("<|endoftext|>"), 2.0}, {QStringLiteral("bye"), 59.99}}
                                      << 0.0 << QStringLiteral("[0:01] hello\n[0:59] bye");
        QTest::newRow("nothing left") << Segments{{QStringLiteral("  "), 1.0}} << 5.0 << QString();
        // Minutes run on past 59 and there is no hour field: 3603.5 s is 60 minutes and 3 seconds.
        QTest::newRow("past an hour") << Segments{{QStringLiteral("late"), 3.5}} << 3600.0 << QStringLiteral("[60:03] late");
    }
    void timestampedLines()
    {
        using Segments = QList<std::pair<QString, double>>;
        QFETCH(Segments, segments);
        QFETCH(double, offset);
        QFETCH(QString, lines);
        TranscriptionResult result;
        for (const auto& [text, start] : segments)
            result.segments.push_back({0, float(start), float(start) + 1, text, {}});
        // Split over two results: they are read in order.
        TranscriptionResult rest;
        // With a single segment the second result stays empty and must add neither a line nor a
        // line break.
        if (result.segments.size() > 1) {
            // The tail has to be copied before the resize below drops it from the first result.
            rest.segments.assign(result.segments.begin() + 1, result.segments.end());
            result.segments.resize(1);
        }
        QCOMPARE(Helpers::timestampedLines({result, rest}, offset), lines);
    }

    // The real engine on an 11 s recording in 5 s chunks: the second
    // sentence, at 6.5 s, is stamped in whole-recording time; the silent
    // last chunk adds no line; progress per chunk; no chunk file remains.
    void transcribesChunkByChunk()
    {
        // The split limit becomes 7.5 s, so the 11 s recording yields chunks at 0, 5 and 10 s.
        Helpers::chunkDuration = 5.0;
        const QString source = path(QStringLiteral("speech.m4a"));
        QVERIFY(AudioFixtures::toM4A(m_speech, source));
        LogMark log;
        // The callback holds shares of the list and the mutex, so both live as long as it does,
        // and the lock allows it to run on another thread than this one.
        auto reports = std::make_shared<QList<std::pair<QString, double>>>();
        auto mutex = std::make_shared<std::mutex>();
        QFuture<QString> future = Helpers::transcribeChunked(
            engine(), source, DecodingOptions{},
            [reports, mutex](const QString& text, double fraction) {
                std::lock_guard lock(*mutex);
                reports->append({text, fraction});
            },
            {});
        // Waits for the end and shows an error by its name; after this check, result() below
        // neither blocks nor throws.
        QCOMPARE(failureKind(future), QString());
        const QStringList lines = future.result().split(u'\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith(QStringLiteral("[0:00] ")) && heard(lines[0], firstWords), qPrintable(lines[0]));
        // The sentence starts about 1.5 s into the second chunk, and with the offset of 5 that is
        // 6.5 s. The recogniser's own start may fall a little to either side, so the cut time can
        // be 6 or 7. Without the offset it would read 0:01.
        QVERIFY2((lines[1].startsWith(QStringLiteral("[0:06] ")) || lines[1].startsWith(QStringLiteral("[0:07] "))) && heard(lines[1], secondWords),
                 qPrintable(lines[1]));
        // A report comes before its chunk, with the share already done: index divided by count, so
        // the last one is 2/3 and there is none for 1. The lists are compared with ==, so the
        // fractions have to be exact.
        QCOMPARE(*reports, (QList<std::pair<QString, double>>{{QStringLiteral("Transcribing chunk 1/3…"), 0.0},
                                                              {QStringLiteral("Transcribing chunk 2/3…"), 1.0 / 3},
                                                              {QStringLiteral("Transcribing chunk 3/3…"), 2.0 / 3}}));
        QCOMPARE(log.messages().filter(QStringLiteral("[Chunk] Transcribing")),
                 (QStringList{QStringLiteral("[Chunk] Transcribing chunk 1/3"), QStringLiteral("[Chunk] Transcribing chunk 2/3"),
                              QStringLiteral("[Chunk] Transcribing chunk 3/3")}));
        QCOMPARE(leftovers(QStringLiteral("whisper_chunk_")), QStringList());
        // The clean-up concerns the chunks and must leave the caller's recording alone.
        QVERIFY(QFile::exists(source));
    }

    // A file short enough is recognised whole: no chunk, no progress, no
    // log line, the file itself left alone.
    void transcribesShortFileWhole()
    {
        // The split limit becomes 12 s, above the recording's 11 s.
        Helpers::chunkDuration = 8.0;
        LogMark log;
        bool reported = false;
        QFuture<QString> future = Helpers::transcribeChunked(engine(), m_speech, DecodingOptions{},
                                                             [&reported](const QString&, double) { reported = true; }, {});
        QCOMPARE(failureKind(future), QString());
        const QStringList lines = future.result().split(u'\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(heard(lines[1], secondWords) && lines[1].startsWith(QStringLiteral("[0:06] ")), qPrintable(lines[1]));
        QVERIFY(!reported);
        QCOMPARE(log.messages().filter(QStringLiteral("[Chunk]")), QStringList());
        QVERIFY(QFile::exists(m_speech));
    }

    // Every other ending removes the chunk files and carries its error.
    void chunkedEndings_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("chunksTranscribed");
        // The last column counts the "Transcribing chunk" lines. The second chunk's line is
        // already out when the cancel takes hold, and the third chunk is not begun.
        QTest::newRow("cancelled during the second chunk") << QStringLiteral("cancel") << QStringLiteral("CancellationError") << 2;
        QTest::newRow("recogniser fails") << QStringLiteral("error") << QStringLiteral("SpeechRecognitionError") << 1;
        // The split fails before a chunk can be announced, hence 0.
        QTest::newRow("audio unreadable") << QStringLiteral("unreadable") << QStringLiteral("VoiceManagerError VoiceManager 1") << 0;
        QTest::newRow("no recogniser") << QStringLiteral("none") << QStringLiteral("ASRUnavailable") << 0;
    }
    void chunkedEndings()
    {
        QFETCH(QString, ending);
        QFETCH(QString, failure);
        QFETCH(int, chunksTranscribed);
        Helpers::chunkDuration = 5.0;
        std::shared_ptr<SpeechRecognizer> pipe = engine();
        if (ending == u"error") {
            auto scripted = std::make_shared<ScriptedRecognizer>();
            scripted->error = std::make_exception_ptr(
                SpeechRecognitionError(SpeechRecognitionError::Kind::decodingFailed, QStringLiteral("decoder broke")));
            pipe = scripted;
        } else if (ending == u"none") {
            // A null recogniser has to end as an error in the future, not as a crash.
            pipe.reset();
        }
        Dispatch::CancellationToken token;
        LogMark log;
        QFuture<QString> future = Helpers::transcribeChunked(
            pipe, ending == u"unreadable" ? m_notAudio : m_speech, DecodingOptions{},
            [token, ending](const QString& text, double) mutable {
                // Cancels from inside the progress report for the second chunk. The callback has
                // its own copy of the token, so the row depends on copies sharing one cancelled
                // state.
                if (ending == u"cancel" && text == QStringLiteral("Transcribing chunk 2/3…"))
                    token.cancel();
            },
            token);
        QString text;
        QCOMPARE(failureKind(future, &text), failure);
        // The text is filled by failureKind just for the error types that carry a description; the
        // other rows do not look at it.
        if (ending == u"unreadable")
            QCOMPARE(text, QStringLiteral("Failed to split audio"));
        QCOMPARE(log.messages().filter(QStringLiteral("[Chunk] Transcribing")).size(), chunksTranscribed);
        QCOMPARE(leftovers(QStringLiteral("whisper_chunk_")), QStringList());
    }
};

ZX_TEST_MAIN(TestTranscriptionAudioHelpers)
#include "TestTranscriptionAudioHelpers.moc"
