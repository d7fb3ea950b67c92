#include "Platform/AudioFileReader.h"
#include "Platform/FileSystemError.h"
#include "Platform/PulseAudioError.h"
#include "Platform/UUIDString.h"
#include "VoiceCapture/AudioCaptureService.h"
#include "AudioFixtures.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "StreamRecorder.h"
#include "TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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
        return AudioFixtures::loudSeconds(samples, channels, channel);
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

    // Plays the file and waits until all of it has come through the server.
    void play(const QString& wav, const QString& sink = {}, PulseAudioDaemon::Heard* heard = nullptr)
    {
        QVERIFY(m_pulse.playUntilHeard(wav, sink, 0.3, heard));
    }

    // The loudest level the capture shows (of the microphone, or the system
    // audio) while the file plays and comes through the server, read as
    // often as the meter of the Voice tab reads it.
    float loudestWhilePlaying(const AudioCaptureService& service, bool microphone, const QString& wav,
                              const QString& sink = {})
    {
        float loudest = 0;
        QTimer meter;
        connect(&meter, &QTimer::timeout, this, [&] {
            loudest = std::max(loudest, microphone ? service.micLevel() : service.systemLevel());
        });
        meter.start(10);
        play(wav, sink);
        return loudest;
    }

    // A loaded machine can hold a stream's samples back for a second or so:
    // a stall watchdog as quick as that restarts streams nothing stalled.
    static constexpr double neverStalls = std::numeric_limits<double>::infinity();

    // Starts a "system" recording whose watchdog looks often, takes
    // `stallAfter` seconds without a sample for a stall (the shipped three
    // seconds for a case that stalls the sink; none for the others, which
    // count the restarts their own changes cause) and cools down for a
    // second; waits until the stream runs. `startSeconds`, when given, gets
    // how long that took.
    void startSystem(AudioCaptureService& service, const QString& system, LogMark& mark,
                     double stallAfter = neverStalls, double* startSeconds = nullptr)
    {
        service.watchdogInterval = 0.2;
        service.watchdog = {stallAfter, 1.0};
        QElapsedTimer starting;
        starting.start();
        service.startRecording(RecordingMode::system, std::nullopt, system);
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] System audio capture started"), 1);
        if (startSeconds)
            *startSeconds = double(starting.elapsed()) / 1000.0;
    }

    // The file holds the recorded length: the duration the capture gave, to
    // within the tolerance, less at most what went by before the capture
    // ran. The duration counts from the start call; the file from the first
    // sample of a stream, which takes a loaded machine a while to open.
    static void verifyRecordedLength(double fileSeconds, double recordedSeconds, double startSeconds,
                                     double tolerance)
    {
        QVERIFY2(fileSeconds <= recordedSeconds + tolerance &&
                     fileSeconds >= recordedSeconds - startSeconds - tolerance,
                 qPrintable(QString("file %1 s, recorded %2 s, started in %3 s")
                                .arg(fileSeconds)
                                .arg(recordedSeconds)
                                .arg(startSeconds)));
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

    // When each block of a source came and how many frames had come with
    // it, to tell when the first loud frame was heard.
    struct TimedListener {
        std::mutex mutex;
        std::vector<float> samples;
        std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> blocks;

        std::unique_ptr<PulseRecordStream> open(const QString& source, QString* error)
        {
            return PulseRecordStream::open(
                source,
                [this](const float* data, size_t count) {
                    std::lock_guard guard(mutex);
                    samples.insert(samples.end(), data, data + count);
                    blocks.emplace_back(std::chrono::steady_clock::now(), samples.size());
                },
                {}, error);
        }
        // The steady time of the first frame louder than the noise floor:
        // its block's arrival less the frames that came after it in that
        // block. None before it came.
        std::optional<std::chrono::steady_clock::time_point> firstLoud()
        {
            std::lock_guard guard(mutex);
            const auto loud = std::find_if(samples.begin(), samples.end(),
                                           [](float s) { return std::fabs(s) > StreamRecorder::loudSample; });
            if (loud == samples.end())
                return std::nullopt;
            const size_t index = size_t(loud - samples.begin());
            const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.second > index; });
            return block->first - std::chrono::microseconds(int64_t(double(block->second - index) * 1e6 / 44100.0));
        }
        size_t frames()
        {
            std::lock_guard guard(mutex);
            return samples.size();
        }
        // How late the server's blocks came at most, against the steadiest
        // of them, in seconds: on a busy machine a block, the recorder's
        // first among them, can come tens of milliseconds late.
        double lateness()
        {
            std::lock_guard guard(mutex);
            double earliest = 0;
            double latest = 0;
            for (size_t i = 0; i < blocks.size(); ++i) {
                const double start = std::chrono::duration<double>(blocks[i].first.time_since_epoch()).count() -
                                     double(blocks[i].second) / 44100.0;
                earliest = i == 0 ? start : std::min(earliest, start);
                latest = i == 0 ? start : std::max(latest, start);
            }
            return latest - earliest;
        }
        // Whether it heard `soundSeconds` of sound and then `quietSeconds`
        // of quiet.
        bool quietAfterSound(double soundSeconds, double quietSeconds)
        {
            std::lock_guard guard(mutex);
            const auto isLoud = [](float s) { return std::fabs(s) > StreamRecorder::loudSample; };
            const size_t quiet = size_t(quietSeconds * 44100);
            return double(std::count_if(samples.begin(), samples.end(), isLoud)) >= soundSeconds * 44100 / 2 &&
                   samples.size() > quiet && std::none_of(samples.end() - quiet, samples.end(), isLoud);
        }
    };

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
        QElapsedTimer starting;
        starting.start();
        service.startRecording(RecordingMode::mic, mic, temporary("recording_"));
        const double startSeconds = double(starting.elapsed()) / 1000.0;
        QVERIFY(service.isRecording());
        QCOMPARE(service.micLevel(), 0.0f);
        const QString other = temporary("recording_");
        service.startRecording(RecordingMode::mic, other, std::nullopt);
        QVERIFY(!QFile::exists(other));

        const float loudest = loudestWhilePlaying(service, true, m_sentence, "zxmic");
        QVERIFY2(loudest > 0.3f, qPrintable(QString::number(loudest)));
        QCOMPARE(service.systemLevel(), 0.0f);

        const auto result = service.stopRecording();
        QVERIFY(!service.isRecording());
        QCOMPARE(service.micLevel(), 0.0f);
        QCOMPARE(result.mode, RecordingMode::mic);
        QCOMPARE(result.url, std::optional(mic));
        verifyAAC(mic, 1);
        verifyRecordedLength(AudioFixtures::probe(mic).duration, result.duration, startSeconds, 0.2);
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
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] System audio capture started"), 1);
        const float loudest = loudestWhilePlaying(service, false, m_sentence);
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
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] No display found for system audio (start)"), 1);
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
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] System audio capture started"), 1);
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
        startSystem(service, system, mark, AudioCaptureService::CaptureWatchdog{}.stallAfter);
        PulseAudioDaemon::Heard first, second;
        play(m_sentence, {}, &first);
        bool ok = false;
        m_pulse.pactl({"suspend-sink", "zxsink", "1"}, &ok);
        QVERIFY(ok);
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] Restarting system capture (no samples for "), 1);
        QTest::qWait(1000);
        m_pulse.pactl({"suspend-sink", "zxsink", "0"}, &ok);
        QVERIFY(ok);
        // Every restart has its stream again.
        QTRY_VERIFY(count(mark.messages(), "[AudioCapture] System audio capture started") ==
                    1 + count(mark.messages(), "[AudioCapture] Restarting system capture ("));
        play(m_otherSentence, {}, &second);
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
        // The quiet between the sentences lasts as long as it did at the
        // sink's monitor, from the last sound of the first to the first
        // sound of the second: closing the gap would shift the second
        // sentence forward.
        const double quiet = longestQuiet(recorded, 1, 0);
        const double expected = std::chrono::duration<double>(second.firstSound - first.lastSound).count();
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
        QTRY_COMPARE(
            count(mark.messages(), "[AudioCapture] System audio capture started (ScreenCaptureKit, segmented, stream stopped)"),
            1);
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
        double startSeconds = 0;
        startSystem(service, system, mark, neverStalls, &startSeconds);
        play(m_sentence);
        // Recording on until age has closed two segments after the first.
        QTRY_VERIFY(count(mark.messages(), "[AudioCapture] Segment finalized: system") >= 2);
        const auto result = service.stopRecording();
        const QStringList lines = mark.messages();
        QVERIFY(count(lines, "[AudioCapture] Segment finalized: system") >= 2);
        QVERIFY(lines.filter(QRegularExpression("^\\[AudioCapture\\] New segment started: system_seg_.* \\(5 minutes\\)$")).size() >= 2);
        QCOMPARE(count(lines, "[AudioCapture] Stitched "), 1);
        QVERIFY(result.url);
        verifyAAC(*result.url, 1);
        verifyRecordedLength(AudioFixtures::probe(*result.url).duration, result.duration, startSeconds, 0.3);
        QVERIFY(loudSeconds(decode(*result.url, 1), 1, 0) >= loudSeconds(decode(m_sentence, 1), 1, 0) - 0.15);
        QFile::remove(*result.url);
    }

    // A virtual source on a null sink nobody listens to: the sink renders
    // two seconds ahead at a time, so a stream opened just after such a
    // burst gets its first block up to two seconds after the start. The
    // file still begins at the start: a tone played later sits in it where
    // it was heard, to within 50 ms, and the file is as long as the stored
    // duration.
    void theFileBeginsWhenTheRecordingStarts_data()
    {
        QTest::addColumn<RecordingMode>("mode");
        QTest::newRow("microphone") << RecordingMode::mic;
        QTest::newRow("system audio") << RecordingMode::system;
    }
    void theFileBeginsWhenTheRecordingStarts()
    {
        QFETCH(RecordingMode, mode);
        const bool microphone = mode == RecordingMode::mic;
        const QString tone = QDir::tempPath() + QStringLiteral("/leadtone.wav");
        QVERIFY(QFile::exists(tone) || AudioFixtures::tone(tone, 0.5, 1000));

        // A fresh sink starts with a burst: the start lands in the middle
        // of one, as a press of the record button can.
        bool ok = false;
        const QString sinkModule = m_pulse.pactl({"load-module", "module-null-sink", "sink_name=zxidle"}, &ok).trimmed();
        QVERIFY(ok);
        QString sourceModule;
        auto unload = qScopeGuard([&] {
            if (!sourceModule.isEmpty())
                m_pulse.pactl({"unload-module", sourceModule});
            m_pulse.pactl({"unload-module", sinkModule});
        });
        if (microphone) {
            sourceModule = m_pulse.pactl({"load-module", "module-remap-source", "master=zxidle.monitor",
                                          "source_name=zxidle_in"}, &ok).trimmed();
            QVERIFY(ok);
            m_pulse.pactl({"set-default-source", "zxidle_in"}, &ok);
        } else {
            m_pulse.pactl({"set-default-sink", "zxidle"}, &ok);
        }
        QVERIFY(ok);

        const QString path = temporary("recording_");
        AudioCaptureService service;
        service.watchdogInterval = 0.2;
        service.watchdog = {neverStalls, 1.0};
        LogMark mark;
        const auto started = std::chrono::steady_clock::now();
        service.startRecording(mode, microphone ? std::optional(path) : std::nullopt,
                               microphone ? std::nullopt : std::optional(path));
        if (!microphone)
            QTRY_COMPARE(count(mark.messages(), "[AudioCapture] System audio capture started"), 1);
        // The burst is over once the sink renders again, and a listener of
        // the recorded source hears something; a sound played before then
        // would be cut for every listener alike.
        TimedListener listener;
        QString error;
        const auto listening = listener.open(microphone ? "zxidle_in" : "zxidle.monitor", &error);
        QVERIFY2(listening, qPrintable(error));
        QTRY_VERIFY(listener.frames() > 0);
        QVERIFY(m_pulse.play(tone, "zxidle"));
        QTRY_VERIFY(listener.firstLoud().has_value());
        const double heardAt = std::chrono::duration<double>(*listener.firstLoud() - started).count();
        // All of the tone has come once the listener has had it and a
        // little quiet after it.
        QTRY_VERIFY(listener.quietAfterSound(0.45, 0.1));
        const auto result = service.stopRecording();
        QVERIFY(result.url);
        const auto recorded = decode(*result.url, 1);
        const double fileSeconds = double(recorded.size()) / 44100.0;
        const auto quiet = AudioFixtures::quietWindows(recorded, 1, 0, 0, fileSeconds, 0.005, 0.01);
        double onset = 0;
        for (double window : quiet) {
            if (window > onset + 0.001)
                break;
            onset = window + 0.005;
        }
        const double lateness = listener.lateness();
        qInfo("tone at %.3f s in the file, heard %.3f s after the start; file %.3f s, recorded %.3f s; blocks up to "
              "%.3f s late", onset, heardAt, fileSeconds, result.duration, lateness);
        QVERIFY2(std::fabs(onset - heardAt) < 0.05 + lateness,
                 qPrintable(QString("tone at %1 s in the file, heard %2 s after the start, blocks up to %3 s late")
                                .arg(onset)
                                .arg(heardAt)
                                .arg(lateness)));
        QVERIFY2(loudSeconds(recorded, 1, 0) >= 0.44, qPrintable(QString::number(loudSeconds(recorded, 1, 0))));
        QVERIFY2(fileSeconds <= result.duration + 0.05 && fileSeconds >= result.duration - 0.1,
                 qPrintable(QString("file %1 s, recorded %2 s").arg(fileSeconds).arg(result.duration)));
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
        QTRY_COMPARE(count(mark.messages(), "[AudioCapture] No display found for system audio (stream stopped)"), 1);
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
