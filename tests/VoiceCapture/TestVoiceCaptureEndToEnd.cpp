#include "Platform/AudioFileReader.h"
#include "Platform/M4AWriter.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/AudioCaptureService.h"
#include "VoiceCapture/WhisperModelService.h"
#include "AudioFixtures.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "SpeechFixtures.h"
#include "TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QException>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>

using namespace SpeechFixtures;

// From speech played into a real private PulseAudio server to text: what
// the capture records is what the default on-device recogniser (offline,
// the packaged model) understands, per channel when both sources record.
class TestVoiceCaptureEndToEnd : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QTemporaryDir m_dir;
    QString m_first;
    QString m_second;
    WhisperModelService::Recognizer m_recognizer;

    static QString recordingPath()
    {
        return QDir::tempPath() + QStringLiteral("/recording_") + UUIDString::newString() + QStringLiteral(".m4a");
    }

    // Plays the file into the sink and waits until all of it, its tail
    // included, has come through the server.
    void play(const QString& wav, const QString& sink = {})
    {
        QVERIFY(m_pulse.playUntilHeard(wav, sink));
    }

    // One channel of a stereo file as a mono file of its own.
    QString channelFile(const std::vector<float>& stereo, int channel, const QString& name)
    {
        std::vector<float> mono(stereo.size() / 2);
        for (size_t i = 0; i < mono.size(); ++i)
            mono[i] = stereo[2 * i + channel];
        const QString path = m_dir.filePath(name);
        M4AWriter writer;
        if (!writer.open(path, 1, 64000) || !writer.append(mono) || !writer.finish())
            return {};
        return path;
    }

    QString transcript(const QString& path)
    {
        try {
            return transcriptOf(*m_recognizer, path);
        } catch (const QException& error) {
            return QStringLiteral("(failed: %1)").arg(QString::fromUtf8(error.what()));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ZX_START_PULSEAUDIO(m_pulse);
        m_first = m_pulse.speech(firstSentence, QStringLiteral("first"));
        m_second = m_pulse.speech(secondSentence, QStringLiteral("second"));
        QVERIFY(!m_first.isEmpty() && !m_second.isEmpty());

        // The recogniser as the app gets it out of the box: no model chosen,
        // the default hub, no network.
        UserDefaults::shared().resetForTesting();
        WhisperModelService& service = WhisperModelService::shared();
        QFuture<WhisperModelService::Recognizer> ready = service.ensureReady();
        QVERIFY(QTest::qWaitFor([&] { return ready.isFinished(); }, 120000));
        try {
            m_recognizer = ready.result();
        } catch (const QException& error) {
            QFAIL(error.what());
        }
        QVERIFY(m_recognizer);
    }

    void init() { QVERIFY(m_pulse.reset()); }

    // A sentence spoken into the microphone while recording "mic": an AAC-LC
    // mono file of the recorded length that transcribes to the sentence.
    void microphoneRecordingTranscribesToTheSentence()
    {
        const QString mic = recordingPath();
        AudioCaptureService service;
        QElapsedTimer starting;
        starting.start();
        service.startRecording(RecordingMode::mic, mic, std::nullopt);
        const double startSeconds = double(starting.elapsed()) / 1000.0;
        play(m_first, QStringLiteral("zxmic"));
        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::mic);
        QCOMPARE(result.url, std::optional(mic));

        const QString mismatch = AudioFixtures::aacMismatch(mic, 1);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // Of the recorded length, less at most what went by before the
        // capture ran: the duration counts from the start call, the file from
        // the stream's first sample, which a loaded machine takes a while to
        // bring.
        const double length = AudioFixtures::probe(mic).duration;
        QVERIFY2(length <= result.duration + 0.2 && length >= result.duration - startSeconds - 0.2,
                 qPrintable(QStringLiteral("file %1 s, recorded %2 s, started in %3 s")
                                .arg(length)
                                .arg(result.duration)
                                .arg(startSeconds)));

        const QString text = transcript(mic);
        qInfo("mic: %s", qPrintable(text));
        QVERIFY2(heard(text, firstWords), qPrintable(text));
        QFile::remove(mic);
    }

    // One sentence into the microphone, another played by the computer,
    // while recording "mic_system": a stereo file whose left channel says
    // the first sentence and whose right channel says the second, each
    // without the other's words.
    void bothSourcesTranscribePerChannel()
    {
        AudioCaptureService service;
        LogMark mark;
        service.startRecording(RecordingMode::micAndSystem, recordingPath(), recordingPath());
        QTRY_COMPARE(mark.messages().filter(QStringLiteral("[AudioCapture] System audio capture started")).size(), 1);
        play(m_first, QStringLiteral("zxmic"));
        play(m_second);
        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::micAndSystem);
        QVERIFY(result.url);
        const QString mismatch = AudioFixtures::aacMismatch(*result.url, 2);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QString error;
        const auto stereo = AudioFileReader::readAllFloat(*result.url, M4AWriter::sampleRate, 2, &error);
        QVERIFY2(stereo, qPrintable(error));
        const QString leftFile = channelFile(*stereo, 0, QStringLiteral("left.m4a"));
        const QString rightFile = channelFile(*stereo, 1, QStringLiteral("right.m4a"));
        QVERIFY(!leftFile.isEmpty() && !rightFile.isEmpty());

        const QString left = transcript(leftFile), right = transcript(rightFile);
        qInfo("left: %s", qPrintable(left));
        qInfo("right: %s", qPrintable(right));
        QVERIFY2(heard(left, firstWords), qPrintable(left));
        QVERIFY2(heard(right, secondWords), qPrintable(right));
        QVERIFY2(wordsFound(left, secondWords) == 0, qPrintable(left));
        QVERIFY2(wordsFound(right, firstWords) == 0, qPrintable(right));
        QFile::remove(*result.url);
    }
};

ZX_TEST_MAIN(TestVoiceCaptureEndToEnd)
#include "TestVoiceCaptureEndToEnd.moc"
