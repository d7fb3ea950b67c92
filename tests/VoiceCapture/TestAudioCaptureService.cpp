#include "Platform/AudioFileReader.h"
#include "Platform/FileSystemError.h"
#include "Platform/PulseAudioError.h"
#include "Platform/UUIDString.h"
#include "VoiceCapture/AudioCaptureService.h"
#include "AudioFixtures.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cmath>

// Capture against a real private PulseAudio server: speech played into the
// microphone's sink or the default sink ends up in the files, which ffprobe
// and our reader check; stalls and killed streams restart the system stream.
class TestAudioCaptureService : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QString m_sentence;
    QString m_otherSentence;

    static QString temporary(const QString& prefix)
    {
        return QDir::tempPath() + u'/' + prefix + UUIDString::newString() + QStringLiteral(".m4a");
    }

    // Seconds of the file's first channel (of `channels`) louder than a
    // whisper, in 10 ms windows.
    static double loudSeconds(const std::vector<float>& samples, int channels, int channel)
    {
        const double length = double(samples.size()) / channels / 44100.0;
        const auto quiet = AudioFixtures::quietWindows(samples, channels, channel, 0, length, 0.01, 0.01);
        return length - double(quiet.size()) * 0.01;
    }

    static std::vector<float> decode(const QString& path, int channels)
    {
        return AudioFileReader::readAllFloat(path, 44100, channels).value_or(std::vector<float>{});
    }

    // The file is AAC-LC in M4A at 44,100 Hz with the channels asked for.
    static void verifyAAC(const QString& path, int channels)
    {
        const AudioFixtures::Probe probe = AudioFixtures::probe(path);
        QVERIFY2(probe.ok, qPrintable(path));
        QCOMPARE(probe.codec, QStringLiteral("aac"));
        QCOMPARE(probe.profile, QStringLiteral("LC"));
        QCOMPARE(probe.sampleRate, 44100);
        QCOMPARE(probe.channels, channels);
    }

    static int count(const QStringList& lines, const QString& start)
    {
        return int(lines.filter(QRegularExpression("^" + QRegularExpression::escape(start))).size());
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_sentence = m_pulse.speech("The weather today is sunny and warm.", "weather");
        m_otherSentence = m_pulse.speech("Please send the report before Friday.", "report");
        QVERIFY(!m_sentence.isEmpty() && !m_otherSentence.isEmpty());
    }
    void init()
    {
        if (!m_pulse.processId()) // a case stopped it
            ZX_START_PULSEAUDIO(m_pulse);
        QVERIFY(m_pulse.reset());
    }

    void levelFollowsDecibels_data()
    {
        QTest::addColumn<std::vector<float>>("samples");
        QTest::addColumn<float>("low");
        QTest::addColumn<float>("high");
        std::vector<float> sine(4096);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = float(std::sin(2 * M_PI * 440 * double(i) / 44100));
        QTest::newRow("none") << std::vector<float>{} << 0.0f << 0.0f;
        QTest::newRow("silence") << std::vector<float>(4096, 0.0f) << 0.0f << 0.0f;
        QTest::newRow("full-scale sine") << sine << 0.93f << 0.95f;
        QTest::newRow("-50 dBFS") << std::vector<float>(4096, 0.00316f) << 0.0f << 0.001f;
        QTest::newRow("-25 dBFS") << std::vector<float>(4096, 0.0562f) << 0.49f << 0.51f;
        QTest::newRow("beyond full scale") << std::vector<float>(4096, 4.0f) << 1.0f << 1.0f;
        std::vector<float> broken = sine;
        broken[7] = std::nanf("");
        broken[9] = INFINITY;
        broken[11] = -INFINITY;
        QTest::newRow("NaN and infinite samples") << broken << 0.93f << 0.95f;
        QTest::newRow("only NaN") << std::vector<float>(64, std::nanf("")) << 0.0f << 0.0f;
    }
    void levelFollowsDecibels()
    {
        QFETCH(std::vector<float>, samples);
        QFETCH(float, low);
        QFETCH(float, high);
        const float level = AudioCaptureService::normalizedLevel(samples.data(), samples.size());
        QVERIFY2(level >= low && level <= high, qPrintable(QString::number(level)));
    }

    void availableCapacityReadsTheVolume()
    {
        const auto capacity = AudioCaptureService::availableCapacity(QDir::tempPath());
        QVERIFY(capacity && *capacity > 0);
        QVERIFY(!AudioCaptureService::availableCapacity("/nonexistent-zx/folder"));
    }

    void aMissingURLFailsBeforeAnythingStarts_data()
    {
        QTest::addColumn<RecordingMode>("mode");
        QTest::addColumn<bool>("giveMic");
        QTest::addColumn<bool>("giveSystem");
        QTest::newRow("mic without mic") << RecordingMode::mic << false << true;
        QTest::newRow("system without system") << RecordingMode::system << true << false;
        QTest::newRow("both without system") << RecordingMode::micAndSystem << true << false;
        QTest::newRow("both without mic") << RecordingMode::micAndSystem << false << true;
    }
    void aMissingURLFailsBeforeAnythingStarts()
    {
        QFETCH(RecordingMode, mode);
        QFETCH(bool, giveMic);
        QFETCH(bool, giveSystem);
        const QString mic = temporary("recording_"), system = temporary("recording_");
        AudioCaptureService service;
        try {
            service.startRecording(mode, giveMic ? std::optional(mic) : std::nullopt,
                                   giveSystem ? std::optional(system) : std::nullopt);
            QFAIL("no error");
        } catch (const AudioCaptureError& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("Recording URL not provided"));
        }
        QVERIFY(!service.isRecording());
        QVERIFY(!QFile::exists(mic));
        QVERIFY(!QFile::exists(system));
    }

    void stopWithoutStartGivesNoFile()
    {
        AudioCaptureService service;
        const auto result = service.stopRecording();
        QVERIFY(!result.url);
        QCOMPARE(result.duration, 0.0);
        QCOMPARE(result.mode, RecordingMode::mic);
    }

    // A sentence played into the microphone while recording "mic": one AAC
    // file of the recorded length holding the whole sentence, a level while
    // it plays, and a second start meanwhile changes nothing.
    void microphoneRecordingHoldsTheSentence()
    {
        const QString mic = temporary("recording_");
        AudioCaptureService service;
        service.startRecording(RecordingMode::mic, mic, temporary("recording_"));
        QVERIFY(service.isRecording());
        QCOMPARE(service.micLevel(), 0.0f);
        const QString other = temporary("recording_");
        service.startRecording(RecordingMode::mic, other, std::nullopt);
        QVERIFY(!QFile::exists(other));

        auto player = m_pulse.startPlaying(m_sentence, "zxmic");
        float loudest = 0;
        QVERIFY(QTest::qWaitFor([&] {
            loudest = std::max(loudest, service.micLevel());
            return player->state() == QProcess::NotRunning;
        }, 30000));
        QCOMPARE(player->exitCode(), 0);
        QTest::qWait(300); // the tail of the sentence
        QVERIFY2(loudest > 0.3f, qPrintable(QString::number(loudest)));
        QCOMPARE(service.systemLevel(), 0.0f);

        const auto result = service.stopRecording();
        QVERIFY(!service.isRecording());
        QCOMPARE(service.micLevel(), 0.0f);
        QCOMPARE(result.mode, RecordingMode::mic);
        QCOMPARE(result.url, std::optional(mic));
        verifyAAC(mic, 1);
        const double length = AudioFixtures::probe(mic).duration;
        QVERIFY2(std::fabs(length - result.duration) <= 0.2,
                 qPrintable(QString("file %1 s, recorded %2 s").arg(length).arg(result.duration)));
        const auto recorded = decode(mic, 1);
        const auto played = decode(m_sentence, 1);
        // All of the sentence, its head included.
        QVERIFY(loudSeconds(recorded, 1, 0) >= loudSeconds(played, 1, 0) - 0.1);
        QFile::remove(mic);
    }

    // A failed start stops and deletes what it started: with no sound server
    // the microphone file is gone and the system path never began.
    void aFailedStartLeavesNothing_data()
    {
        QTest::addColumn<RecordingMode>("mode");
        QTest::newRow("mic") << RecordingMode::mic;
        QTest::newRow("mic and system") << RecordingMode::micAndSystem;
    }
    void aFailedStartLeavesNothing()
    {
        QFETCH(RecordingMode, mode);
        const QString mic = temporary("recording_"), system = temporary("recording_");
        m_pulse.stop();
        AudioCaptureService service;
        QVERIFY_THROWS_EXCEPTION(PulseAudioError, service.startRecording(mode, mic, system));
        QVERIFY(!service.isRecording());
        QVERIFY(!QFile::exists(mic));
        QVERIFY(!QFile::exists(system));
        service.stopRecording();
        QVERIFY(!QFile::exists(mic));
    }

    void aMicrophoneFileThatCannotBeMadeFailsTheStart()
    {
        AudioCaptureService service;
        QVERIFY_THROWS_EXCEPTION(FileSystemError, service.startRecording(RecordingMode::mic,
                                                                         QString("/nonexistent-zx/a.m4a"), std::nullopt));
        QVERIFY(!service.isRecording());
    }

    // What the default sink plays is the system audio; one segment from the
    // start is the caller's own file.
    void systemRecordingHoldsWhatWasPlayed()
    {
        const QString system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        service.startRecording(RecordingMode::system, temporary("recording_"), system);
        QTRY_COMPARE_WITH_TIMEOUT(count(mark.messages(), "[AudioCapture] System audio capture started"), 1, 10000);
        auto player = m_pulse.startPlaying(m_sentence);
        float loudest = 0;
        QVERIFY(QTest::qWaitFor([&] {
            loudest = std::max(loudest, service.systemLevel());
            return player->state() == QProcess::NotRunning;
        }, 30000));
        QTest::qWait(300);
        QVERIFY2(loudest > 0.3f, qPrintable(QString::number(loudest)));
        QCOMPARE(service.micLevel(), 0.0f);

        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::system);
        QCOMPARE(result.url, std::optional(system));
        verifyAAC(system, 1);
        const auto recorded = decode(system, 1);
        const auto played = decode(m_sentence, 1);
        QVERIFY(loudSeconds(recorded, 1, 0) >= loudSeconds(played, 1, 0) - 0.1);
        QCOMPARE(count(mark.messages(), "[AudioCapture] Stitched"), 0);
        QFile::remove(system);
    }

    // Without a default sink there is nothing to record: the "No display"
    // line, and a "mic_system" stop gives the microphone alone.
    void noDefaultSinkFailsTheSystemPath()
    {
        bool ok = false;
        m_pulse.pactl({"unload-module", QString::number(m_pulse.moduleOfSink("zxsink"))}, &ok);
        QVERIFY(ok);
        m_pulse.pactl({"unload-module", "module-remap-source"}, &ok);
        QVERIFY(ok);
        m_pulse.pactl({"unload-module", QString::number(m_pulse.moduleOfSink("zxmic"))}, &ok);
        QVERIFY(ok);
        // The microphone from a sink-less server: a source of its own.
        m_pulse.pactl({"load-module", "module-sine-source", "source_name=zxsine"}, &ok);
        QVERIFY(ok);
        m_pulse.pactl({"set-default-source", "zxsine"}, &ok);

        const QString mic = temporary("recording_"), system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        service.startRecording(RecordingMode::micAndSystem, mic, system);
        QTRY_COMPARE_WITH_TIMEOUT(count(mark.messages(), "[AudioCapture] No display found for system audio (start)"),
                                  1, 10000);
        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::mic);
        QCOMPARE(result.url, std::optional(mic));
        QVERIFY(QFile::exists(mic));
        QVERIFY(!QFile::exists(system));
        QCOMPARE(count(mark.messages(), "[AudioCapture] No stereo result (systemCaptureFailed=true) - finishing as mic-only"),
                 1);
        m_pulse.pactl({"unload-module", "module-sine-source"}, &ok);
        QFile::remove(mic);
    }
};

ZX_TEST_MAIN(TestAudioCaptureService)
#include "TestAudioCaptureService.moc"
