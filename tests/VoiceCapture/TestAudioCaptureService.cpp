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
#include <QElapsedTimer>
#include <QFileInfo>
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
        const QString mismatch = AudioFixtures::aacMismatch(path, channels);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    static int count(const QStringList& lines, const QString& start)
    {
        return int(lines.filter(QRegularExpression("^" + QRegularExpression::escape(start))).size());
    }

    // Plays the file and waits until it has been played.
    void play(const QString& wav, const QString& sink = {})
    {
        QVERIFY(m_pulse.play(wav, sink));
        QTest::qWait(300); // the tail still on its way through the server
    }

    // Starts a "system" recording with the watchdog's intervals shortened
    // and waits until the stream runs.
    void startSystem(AudioCaptureService& service, const QString& system, LogMark& mark)
    {
        service.watchdogInterval = 0.2;
        service.watchdog = {0.6, 1.0};
        service.startRecording(RecordingMode::system, std::nullopt, system);
        QTRY_COMPARE_WITH_TIMEOUT(count(mark.messages(), "[AudioCapture] System audio capture started"), 1, 10000);
    }

    // The longest run of quiet 10 ms windows on the channel, in seconds.
    static double longestQuiet(const std::vector<float>& samples, int channels, int channel)
    {
        const double length = double(samples.size()) / channels / 44100.0;
        const auto quiet = AudioFixtures::quietWindows(samples, channels, channel, 0, length, 0.01, 0.01);
        double longest = 0, run = 0, last = -1;
        for (double start : quiet) {
            run = (last >= 0 && start - last < 0.015) ? run + 0.01 : 0.01;
            longest = std::max(longest, run);
            last = start;
        }
        return longest;
    }

    // Disconnects every sink: there is no default sink any more.
    void unloadAllSinks()
    {
        // The default sink last, so that a stream ended by its going finds
        // no other sink to reopen on.
        bool ok = false;
        m_pulse.pactl({"unload-module", "module-remap-source"}, &ok);
        QVERIFY(ok);
        m_pulse.pactl({"unload-module", QString::number(m_pulse.moduleOfSink("zxmic"))}, &ok);
        QVERIFY(ok);
        m_pulse.pactl({"unload-module", QString::number(m_pulse.moduleOfSink("zxsink"))}, &ok);
        QVERIFY(ok);
    }

    // Seconds of quiet before the first and after the last loud 10 ms window.
    static std::pair<double, double> quietEdges(const std::vector<float>& samples)
    {
        const double length = double(samples.size()) / 44100.0;
        double first = -1, last = 0;
        for (double t = 0; t + 0.01 <= length; t += 0.01) {
            if (AudioFixtures::rms(samples, 1, 0, t, t + 0.01) >= 0.01) {
                if (first < 0)
                    first = t;
                last = t + 0.01;
            }
        }
        return {std::max(first, 0.0), length - last};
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
        unloadAllSinks();
        bool ok = false;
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

    // "mic_system" with one sentence per source: one stereo file, the
    // microphone's sentence on the left, the system's on the right, and
    // the two source files gone.
    void bothSourcesGiveOneStereoFile()
    {
        const QString mic = temporary("recording_"), system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        service.startRecording(RecordingMode::micAndSystem, mic, system);
        QTRY_COMPARE_WITH_TIMEOUT(count(mark.messages(), "[AudioCapture] System audio capture started"), 1, 10000);
        play(m_sentence, "zxmic");
        play(m_otherSentence);
        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::micAndSystem);
        QVERIFY(result.url && QFileInfo(*result.url).fileName().startsWith("stereo_"));
        QVERIFY(!QFile::exists(mic));
        QVERIFY(!QFile::exists(system));
        verifyAAC(*result.url, 2);

        const auto stereo = decode(*result.url, 2);
        const double left = loudSeconds(stereo, 2, 0), right = loudSeconds(stereo, 2, 1);
        QVERIFY2(left >= loudSeconds(decode(m_sentence, 1), 1, 0) - 0.15, qPrintable(QString::number(left)));
        QVERIFY2(right >= loudSeconds(decode(m_otherSentence, 1), 1, 0) - 0.15, qPrintable(QString::number(right)));
        // Each sentence on its own side only: the left is quiet once the
        // first sentence is over, while the right one speaks.
        const double length = double(stereo.size()) / 2 / 44100.0;
        QVERIFY(AudioFixtures::rms(stereo, 2, 0, length - 1.5, length - 0.5) < 0.01);
        QVERIFY(AudioFixtures::rms(stereo, 2, 1, length - 1.5, length - 0.5) > 0.02);
        QFile::remove(*result.url);
    }

    // A stalled sink restarts the stream (once per cool-down, numbered);
    // the joined file keeps the stall as silence where it happened.
    void aStallRestartsAndLeavesTheGapInPlace()
    {
        const QString system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        startSystem(service, system, mark);
        play(m_sentence);
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        bool ok = false;
        m_pulse.pactl({"suspend-sink", "zxsink", "1"}, &ok);
        QVERIFY(ok);
        QTRY_COMPARE_WITH_TIMEOUT(count(mark.messages(), "[AudioCapture] Restarting system capture (no samples for "),
                                  1, 10000);
        QTest::qWait(1000);
        m_pulse.pactl({"suspend-sink", "zxsink", "0"}, &ok);
        QVERIFY(ok);
        // Every restart has its stream again.
        QTRY_VERIFY_WITH_TIMEOUT(
            count(mark.messages(), "[AudioCapture] System audio capture started") ==
                1 + count(mark.messages(), "[AudioCapture] Restarting system capture ("),
            10000);
        const double gap = sinceFirst.elapsed() / 1000.0;
        play(m_otherSentence);
        const auto result = service.stopRecording();
        const QStringList lines = mark.messages();

        const QStringList restarts = lines.filter("[AudioCapture] Restarting system capture (");
        QVERIFY(!restarts.isEmpty());
        for (int i = 0; i < restarts.size(); ++i)
            QVERIFY2(restarts[i].endsWith(QString(", attempt %1)").arg(i + 1)), qPrintable(restarts[i]));
        QCOMPARE(count(lines, "[AudioCapture] Stitched "), 1);
        QCOMPARE(result.mode, RecordingMode::system);
        QVERIFY(result.url && QFileInfo(*result.url).fileName().startsWith("system_concat_"));
        QVERIFY(!QFile::exists(system)); // the segments are gone
        verifyAAC(*result.url, 1);
        const auto recorded = decode(*result.url, 1);
        QVERIFY(loudSeconds(recorded, 1, 0) >= loudSeconds(decode(m_sentence, 1), 1, 0) +
                                                   loudSeconds(decode(m_otherSentence, 1), 1, 0) - 0.3);
        // The quiet between the sentences lasts as long as it did on the
        // clock: closing the gap would shift the second sentence forward.
        // (Plus the sentences' own quiet edges and the wait after the first.)
        const double quiet = longestQuiet(recorded, 1, 0);
        const double expected =
            quietEdges(decode(m_sentence, 1)).second + 0.3 + gap + quietEdges(decode(m_otherSentence, 1)).first;
        QVERIFY2(std::fabs(quiet - expected) < 0.4,
                 qPrintable(QString("quiet %1 s, expected %2 s").arg(quiet).arg(expected)));
        QFile::remove(*result.url);
    }

    // The stream ending under us (its sink unloaded) or the default sink
    // changing: one restart onto the new default sink's monitor.
    void theSystemStoppingTheStreamRestartsIt_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::newRow("sink unloaded") << QStringList{"unload-module", "zxsink"};
        QTest::newRow("default sink changed") << QStringList{"set-default-sink", "zxmic"};
    }
    void theSystemStoppingTheStreamRestartsIt()
    {
        QFETCH(QStringList, command);
        if (command[1] == "zxsink")
            command[1] = QString::number(m_pulse.moduleOfSink("zxsink"));
        const QString system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        startSystem(service, system, mark);
        play(m_sentence);
        bool ok = false;
        m_pulse.pactl(command, &ok);
        QVERIFY(ok);
        QTRY_COMPARE_WITH_TIMEOUT(
            count(mark.messages(), "[AudioCapture] System audio capture started (ScreenCaptureKit, segmented, stream stopped)"),
            1, 10000);
        play(m_otherSentence); // into the new default sink
        const auto result = service.stopRecording();
        const QStringList lines = mark.messages();
        QVERIFY(count(lines, "[AudioCapture] System stream stopped by the system: ") >= 1);
        QCOMPARE(lines.filter("[AudioCapture] Restarting system capture (").size(), 1);
        QCOMPARE(count(lines, "[AudioCapture] Restarting system capture (stream stopped, attempt 1)"), 1);
        QVERIFY(result.url);
        const auto recorded = decode(*result.url, 1);
        QVERIFY(loudSeconds(recorded, 1, 0) >= loudSeconds(decode(m_sentence, 1), 1, 0) +
                                                   loudSeconds(decode(m_otherSentence, 1), 1, 0) - 0.3);
        QFile::remove(*result.url);
    }

    // Segments closed on age are joined into one file with nothing lost.
    void segmentsClosedOnAgeJoinSeamlessly()
    {
        const QString system = temporary("recording_");
        AudioCaptureService service;
        service.segmentDuration = 0.8;
        LogMark mark;
        startSystem(service, system, mark);
        play(m_sentence);
        const auto result = service.stopRecording();
        const QStringList lines = mark.messages();
        QVERIFY(count(lines, "[AudioCapture] Segment finalized: system") >= 2);
        QVERIFY(lines.filter(QRegularExpression("^\\[AudioCapture\\] New segment started: system_seg_.* \\(5 minutes\\)$")).size() >= 2);
        QCOMPARE(count(lines, "[AudioCapture] Stitched "), 1);
        QVERIFY(result.url);
        verifyAAC(*result.url, 1);
        const double length = AudioFixtures::probe(*result.url).duration;
        QVERIFY2(std::fabs(length - result.duration) <= 0.3,
                 qPrintable(QString("file %1 s, recorded %2 s").arg(length).arg(result.duration)));
        QVERIFY(loudSeconds(decode(*result.url, 1), 1, 0) >= loudSeconds(decode(m_sentence, 1), 1, 0) - 0.15);
        QFile::remove(*result.url);
    }

    // The stream gone for good (no sink left to reopen on): stop still
    // finishes the system path, and the one earlier segment is the file.
    void stopWithoutAStreamKeepsWhatWasRecorded()
    {
        const QString system = temporary("recording_");
        AudioCaptureService service;
        LogMark mark;
        startSystem(service, system, mark);
        play(m_sentence);
        unloadAllSinks();
        QTRY_COMPARE_WITH_TIMEOUT(
            count(mark.messages(), "[AudioCapture] No display found for system audio (stream stopped)"), 1, 10000);
        const auto result = service.stopRecording();
        QCOMPARE(result.mode, RecordingMode::system);
        QCOMPARE(result.url, std::optional(system));
        verifyAAC(system, 1);
        QVERIFY(loudSeconds(decode(system, 1), 1, 0) >= loudSeconds(decode(m_sentence, 1), 1, 0) - 0.15);
        QFile::remove(system);
    }
};

ZX_TEST_MAIN(TestAudioCaptureService)
#include "TestAudioCaptureService.moc"
