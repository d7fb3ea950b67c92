// Dual-track transcription of stereo calls made with flite and sox (one
// sentence per channel) on the real engine standing behind both the
// Whisper-family recogniser and Parakeet: speaker-tagged lines, silent
// channels, the single-track fallback, failures and cancellation, the
// channel files gone at every ending.

#include "LogMark.h"
#include "ScriptedRecognizer.h"
#include "SpeechFixtures.h"
#include "SpeechLayout.h"
#include "TestMain.h"

#include "Platform/CancellationError.h"
#include "Platform/Clock.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/SpeechRecognitionError.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/DualTrackTranscription.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

using namespace SpeechFixtures;
using Result = DualTrackTranscription::Result;

namespace {

// The real engine, with the options of every call it gets written down.
class OptionsTap : public SpeechRecognizer {
public:
    explicit OptionsTap(std::shared_ptr<SpeechRecognizer> inner) : m_inner(std::move(inner)) {}

    std::vector<TranscriptionResult> transcribeSamples(const std::vector<int16_t>& samples, const DecodingOptions& options,
                                                       const ProgressCallback& progress = {},
                                                       const Dispatch::CancellationToken& cancellation = {}) override
    {
        {
            // The lock covers only the note, not the recognition, so seen() is not held up by a
            // long call. Noting the options first means that a call which later throws or is
            // cancelled is still counted, and the endings rows count on that.
            std::lock_guard lock(m_mutex);
            m_seen.push_back(options);
        }
        return m_inner->transcribeSamples(samples, options, progress, cancellation);
    }

    // Returns a copy made under the lock, so a caller can go through it while a recogniser thread
    // adds another entry.
    std::vector<DecodingOptions> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::shared_ptr<SpeechRecognizer> m_inner;
    mutable std::mutex m_mutex;
    std::vector<DecodingOptions> m_seen;
};

std::shared_ptr<SpeechRecognizer> engine()
{
    // The model files are loaded on the first call only. Each tap then wraps this one engine,
    // which keeps a new tap per test cheap.
    static auto recognizer = std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged());
    return recognizer;
}

// Lists by name pattern in the shared temporary folder, so a matching file left there by anything
// else would also show up and fail cleanup().
QStringList channelFiles() { return QDir(QDir::tempPath()).entryList({QStringLiteral("whisper_ch*")}, QDir::Files); }

// The options a dual-track job passes: word timestamps, a raised no-speech
// threshold.
DecodingOptions dualTrackOptions(float noSpeech)
{
    DecodingOptions options;
    options.wordTimestamps = true;
    options.noSpeechThreshold = noSpeech;
    options.language = QStringLiteral("en");
    // The language is fixed to English and detection is off, so no run depends on a guess about
    // the synthetic speech.
    options.detectLanguage = false;
    return options;
}

// What one run left behind. The two thread flags start at opposite values: displayOnMainThread is
// cleared by the first display call on another thread, while resolvedOnMainThread has to be set by
// the continuation and stays false if that does not run.
struct Outcome {
    QString failure; // the error's kind, empty on success
    Result result;
    QStringList phases;
    QList<std::pair<QString, QString>> statuses;
    bool displayOnMainThread = true;
    bool resolvedOnMainThread = false;
};

} // namespace

// The stereo and mono recordings are made once in initTestCase, as synthesis and encoding are
// slow. init() gives each row new taps and settings, run() drives a job to its end and gathers an
// Outcome, and cleanup() checks after each row that no channel file is left.
class TestDualTrackTranscription : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_dialogue;   // mic: first sentence at 0.5 s; system: second at 5 s
    QString m_silentMic;  // system only
    QString m_silent;     // both channels silent
    QString m_mono;       // both sentences on one channel
    // Handed to run() as the recogniser, while m_parakeet reaches the code through the loader of
    // ParakeetService. Two separate taps show which engine was really called.
    std::shared_ptr<OptionsTap> m_whisper;
    std::shared_ptr<OptionsTap> m_parakeet;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // One run on the main thread's context, `cancelAt` naming the display
    // call that requests cancellation ("phase", "status").
    Outcome run(const QString& audio, bool parakeet, std::shared_ptr<SpeechRecognizer> pipe, const DecodingOptions& options,
                const QString& cancelAt = {}, const QDateTime& pipelineStart = {}, const QDateTime& transcriptionStart = {})
    {
        // The job is tied to this object's lifetime, so it has to outlive the wait below.
        // contextGone covers what happens when it does not.
        QObject context;
        Dispatch::CancellationToken token;
        // Shared with the callbacks, because after a timeout this function returns while the job
        // may still hold them.
        auto outcome = std::make_shared<Outcome>();
        DualTrackTranscription::Display display;
        // The token is captured by copy, and a cancel on that copy has to reach the running job.
        // Cancelling from inside a display call pins the moment to a known step instead of to a
        // timer.
        display.showTranscriptionPhase = [outcome, token, cancelAt](const QString& phase) mutable {
            outcome->phases << phase;
            outcome->displayOnMainThread = outcome->displayOnMainThread && Dispatch::isMainThread();
            if (cancelAt == u"phase")
                token.cancel();
        };
        display.showChannelStatus = [outcome, token, cancelAt](const QString& label, const QString& row) mutable {
            outcome->statuses.append({label, row});
            outcome->displayOnMainThread = outcome->displayOnMainThread && Dispatch::isMainThread();
            if (cancelAt == u"status")
                token.cancel();
        };
        QFuture<Result> future = DualTrackTranscription::run(&context, audio, parakeet, std::move(pipe), options, display,
                                                             token, pipelineStart, transcriptionStart);
        // A synchronous continuation runs on the thread that completes the future, which is how
        // the test learns that thread. Taking the future itself, not its value, makes it run after
        // a failure or cancellation as well.
        QFuture<void> resolved = future.then(QtFuture::Launch::Sync, [outcome](QFuture<Result>) {
            outcome->resolvedOnMainThread = Dispatch::isMainThread();
        });
        // Waits for the continuation rather than for the job's own future, so that
        // resolvedOnMainThread has been written before the outcome is copied.
        if (!QTest::qWaitFor([&] { return resolved.isFinished(); }, 120000)) {
            outcome->failure = QStringLiteral("unfinished");
            return *outcome;
        }
        // result() rethrows what the job ended with. Only the kind of error is kept, since the
        // endings rows compare nothing else.
        try {
            outcome->result = future.result();
        } catch (const CancellationError&) {
            outcome->failure = QStringLiteral("CancellationError");
        } catch (const ASRUnavailable&) {
            outcome->failure = QStringLiteral("ASRUnavailable");
        } catch (const SpeechRecognitionError&) {
            outcome->failure = QStringLiteral("SpeechRecognitionError");
        } catch (...) {
            outcome->failure = QStringLiteral("other");
        }
        return *outcome;
    }

    // The transcript's lines by speaker, in order.
    static QMap<QString, QList<TranscriptionMerger::TaggedSegment>> bySpeaker(const QString& text)
    {
        // The map sorts by speaker name, so keys() does not give the order of speaking. Within one
        // speaker the lines keep their order in the transcript.
        QMap<QString, QList<TranscriptionMerger::TaggedSegment>> speakers;
        for (const auto& segment : TranscriptionMerger::parseLines(text))
            speakers[segment.speaker].append(segment);
        return speakers;
    }

    // What the log's reader sees of a message of several lines.
    static QString firstLine(const QString& message) { return message.section(u'\n', 0, 0); }

    // A recogniser may split one sentence over several lines; joining them with spaces lets the
    // words be looked for in the whole of what a speaker said.
    static QString joined(const QList<TranscriptionMerger::TaggedSegment>& segments)
    {
        QStringList texts;
        for (const auto& segment : segments)
            texts << segment.text;
        return texts.join(u' ');
    }

    void useParakeetEngine(ParakeetService::Loader loader)
    {
        ParakeetService& service = ParakeetService::shared();
        // The service is shared by all tests in the process. A load still running from an earlier
        // test has to end before the reset, or its result could arrive after the new loader is
        // set.
        QTRY_VERIFY(!service.isLoading());
        service.resetForTesting();
        service.setLoader(std::move(loader));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString mic = path(QStringLiteral("mic.wav"));
        const QString system = path(QStringLiteral("system.wav"));
        const QString silence = path(QStringLiteral("silence.wav"));
        const QString both = path(QStringLiteral("both.wav"));
        // Both channels are laid out to the same 9 seconds, with the sentences apart in time, so
        // start times alone show whether a line came from the right place.
        QVERIFY(SpeechLayout::placed(mic, {{firstSentence, 0.5}}, 9.0));
        QVERIFY(SpeechLayout::placed(system, {{secondSentence, 5.0}}, 9.0));
        QVERIFY(SpeechLayout::placed(silence, {}, 9.0));
        QVERIFY(SpeechLayout::placed(both, {{firstSentence, 0.5}, {secondSentence, 5.0}}, 9.0));
        // Returns an empty path if either the stereo file or its encoding fails, which the check
        // below turns into a test failure.
        const auto m4a = [this](const QString& name, const QString& left, const QString& right) {
            const QString wav = path(name + QStringLiteral(".wav"));
            const QString file = path(name + QStringLiteral(".m4a"));
            return SpeechLayout::stereo(wav, left, right) && AudioFixtures::toM4A(wav, file) ? file : QString();
        };
        m_dialogue = m4a(QStringLiteral("dialogue"), mic, system);
        m_silentMic = m4a(QStringLiteral("silent-mic"), silence, system);
        m_silent = m4a(QStringLiteral("silent"), silence, silence);
        m_mono = path(QStringLiteral("mono.m4a"));
        QVERIFY(!m_dialogue.isEmpty() && !m_silentMic.isEmpty() && !m_silent.isEmpty());
        // This file skips the stereo step and keeps one channel, which is what sends the job to
        // the single-track fallback.
        QVERIFY(AudioFixtures::toM4A(both, m_mono));
        m_whisper = std::make_shared<OptionsTap>(engine());
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        // A new tap for each row makes seen() start from zero, so the call counts below belong to
        // that row alone.
        m_parakeet = std::make_shared<OptionsTap>(engine());
        useParakeetEngine([tap = m_parakeet] { return tap; });
        m_whisper = std::make_shared<OptionsTap>(engine());
    }

    void cleanup()
    {
        Clock::reset();
        // The folder is read once, without waiting, so a run has to have removed its channel files
        // by the time its future is finished.
        QCOMPARE(channelFiles(), QStringList());
    }

    // One sentence per channel gives the mic speaker's lines and the other
    // party's, at their times, with the labels in force, with both engines;
    // the recogniser gets the options exactly as passed.
    void dialogue_data()
    {
        QTest::addColumn<bool>("parakeet");
        QTest::addColumn<std::optional<QString>>("micLabel");
        QTest::addColumn<std::optional<QString>>("systemLabel");
        QTest::addColumn<float>("noSpeech");
        QTest::newRow("whisper, default labels") << false << std::optional<QString>() << std::optional<QString>() << 0.8f;
        // Uses 0.9 where the other rows use 0.8, so a threshold fixed somewhere inside the job
        // would show up. The Cyrillic label checks that a name outside ASCII survives formatting
        // and parsing.
        QTest::newRow("whisper, labels set") << false << std::optional<QString>(QStringLiteral("Alice")) << std::optional<QString>(QStringLiteral("Борис")) << 0.9f;
        QTest::newRow("parakeet, default labels") << true << std::optional<QString>() << std::optional<QString>() << 0.8f;
        QTest::newRow("parakeet, mic label set") << true << std::optional<QString>(QStringLiteral("Alice")) << std::optional<QString>() << 0.8f;
    }
    void dialogue()
    {
        QFETCH(bool, parakeet);
        QFETCH(std::optional<QString>, micLabel);
        QFETCH(std::optional<QString>, systemLabel);
        QFETCH(float, noSpeech);
        // A label is written only when the row has one. Otherwise the setting stays unset after
        // init() and the built-in label is expected.
        if (micLabel)
            UserDefaults::shared().set(QStringLiteral("MicSpeakerLabel"), *micLabel);
        if (systemLabel)
            UserDefaults::shared().set(QStringLiteral("SystemSpeakerLabel"), *systemLabel);
        const QString mic = micLabel.value_or(QStringLiteral("Я"));
        const QString system = systemLabel.value_or(QStringLiteral("Собеседник"));

        LogMark log;
        const Outcome outcome = run(m_dialogue, parakeet, m_whisper, dualTrackOptions(noSpeech));
        QCOMPARE(outcome.failure, QString());
        QVERIFY(!outcome.result.fallback);
        const QString text = outcome.result.text;
        const auto speakers = bySpeaker(text);
        QCOMPARE(speakers.keys().size(), 2);
        // Three lines hold two line breaks, so the parser has to return three segments; a line it
        // could not read would make the two sides differ.
        QCOMPARE(TranscriptionMerger::parseLines(text).size(), text.count(u'\n') + 1); // every line in the format
        QVERIFY2(heard(joined(speakers.value(mic)), firstWords), qPrintable(text));
        QVERIFY2(heard(joined(speakers.value(system)), secondWords), qPrintable(text));
        // The microphone's sentence starts at 0.5 s, which is cut down to 0:00, and it has to come
        // before the line from 5 s.
        QVERIFY2(text.startsWith(QStringLiteral("[0:00] ") + mic + QStringLiteral(": ")), qPrintable(text));
        const float systemStart = speakers.value(system).first().start;
        // The sentence was placed at 5.0 s. One second either way leaves room for the recogniser's
        // timing and for starts written in whole seconds.
        QVERIFY2(systemStart >= 4 && systemStart <= 6, qPrintable(text));

        QCOMPARE(outcome.phases, QStringList{QStringLiteral("Extracting channels…")});
        // With Parakeet one status covers both channels, while the Whisper path announces the
        // system channel separately.
        QList<std::pair<QString, QString>> statuses{{QStringLiteral("Transcribing mic…"), QStringLiteral("Transcribing mic track…")}};
        if (!parakeet)
            statuses.append({QStringLiteral("Transcribing system audio…"), QStringLiteral("Transcribing system track…")});
        QCOMPARE(outcome.statuses, statuses);
        QVERIFY(outcome.displayOnMainThread);
        QVERIFY(outcome.resolvedOnMainThread);

        const QStringList lines = log.messages().filter(QStringLiteral("[DualTrack]"));
        if (parakeet) {
            // The Whisper recogniser is passed in this case too, so a count of zero shows that the
            // flag alone chooses the engine.
            QCOMPARE(m_whisper->seen().size(), size_t(0));
            QCOMPARE(m_parakeet->seen().size(), size_t(2));
            QVERIFY(lines.contains(QStringLiteral("[DualTrack] Parakeet transcribing mic channel")));
            QVERIFY(lines.contains(QStringLiteral("[DualTrack] Parakeet transcribing system channel")));
            QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^\\[DualTrack\\] Parakeet (mic|system) done in \\d+\\.\\d\\ds$"))).size(), 2);
            // The log line takes the first 100 characters of the text. When these contain a line
            // break, firstLine() drops all that follows it, the three dots included.
            QCOMPARE(lines.last(), firstLine(QStringLiteral("[DualTrack] Parakeet merged: ") + text.left(100) + QStringLiteral("...")));
        } else {
            const std::vector<DecodingOptions> seen = m_whisper->seen();
            QCOMPARE(seen.size(), size_t(2));
            // Both channels have to be decoded with the caller's options; checking only the first
            // call would miss a change made for the second.
            for (const DecodingOptions& options : seen) {
                QVERIFY(options.wordTimestamps);
                QCOMPARE(options.noSpeechThreshold, std::optional<float>(noSpeech));
                QCOMPARE(options.language, std::optional<QString>(QStringLiteral("en")));
            }
            QVERIFY(lines.contains(QStringLiteral("[DualTrack] Transcribing left channel (mic)")));
            QVERIFY(lines.contains(QStringLiteral("[DualTrack] Transcribing right channel (system)")));
            QCOMPARE(lines.last(), firstLine(QStringLiteral("[DualTrack] Merged: ") + text.left(100) + QStringLiteral("...")));
        }
    }

    // A channel without speech never reaches a recogniser and adds no line;
    // with no speech at all the text says so.
    void silentChannels_data()
    {
        QTest::addColumn<bool>("parakeet");
        QTest::addColumn<bool>("systemSpeaks");
        QTest::addColumn<QStringList>("skips");
        // The two paths word this message differently: Whisper's starts with a capital and adds a
        // reason, Parakeet's uses the lower-case channel name. The lists are compared exactly, so
        // a change to either text has to be made here as well.
        const QString whisperMic = QStringLiteral("[DualTrack] Mic channel below VAD threshold — skipping (avoids hallucinations)");
        const QString whisperSystem = QStringLiteral("[DualTrack] System channel below VAD threshold — skipping (avoids hallucinations)");
        const QString parakeetMic = QStringLiteral("[DualTrack] mic channel below VAD threshold — skipping");
        const QString parakeetSystem = QStringLiteral("[DualTrack] system channel below VAD threshold — skipping");
        QTest::newRow("whisper, silent mic") << false << true << QStringList{whisperMic};
        QTest::newRow("whisper, both silent") << false << false << QStringList{whisperMic, whisperSystem};
        QTest::newRow("parakeet, silent mic") << true << true << QStringList{parakeetMic};
        QTest::newRow("parakeet, both silent") << true << false << QStringList{parakeetMic, parakeetSystem};
    }
    void silentChannels()
    {
        QFETCH(bool, parakeet);
        QFETCH(bool, systemSpeaks);
        QFETCH(QStringList, skips);
        LogMark log;
        const Outcome outcome = run(systemSpeaks ? m_silentMic : m_silent, parakeet, m_whisper, dualTrackOptions(0.8f));
        QCOMPARE(outcome.failure, QString());
        const size_t calls = (parakeet ? m_parakeet : m_whisper)->seen().size();
        // With the silent microphone only the system channel is recognised, giving one call; with
        // two silent channels there is none.
        QCOMPARE(calls, size_t(systemSpeaks ? 1 : 0));
        // The comparison includes order, so the microphone has to be examined before the system
        // channel.
        QCOMPARE(log.messages().filter(QStringLiteral("below VAD threshold")), skips);
        if (!systemSpeaks) {
            QCOMPARE(outcome.result.text, QStringLiteral("(no speech detected)"));
            return;
        }
        const auto speakers = bySpeaker(outcome.result.text);
        // The silent microphone must not leave even an empty line, so its label may not appear
        // among the speakers.
        QCOMPARE(speakers.keys(), QStringList{QStringLiteral("Собеседник")});
        QVERIFY2(heard(joined(speakers.first()), secondWords), qPrintable(outcome.result.text));
    }

    // Parakeet text without token timings is one line at 0:00; equal
    // starts keep the microphone first.
    void parakeetWithoutTimings()
    {
        // The scripted result carries a language marker in both the segment and the full text, and
        // the expected lines show that it is removed.
        auto scripted = std::make_shared<ScriptedRecognizer>();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral("<|en|> hello there")});
        scripted->results.front().text = QStringLiteral("<|en|> hello there");
        useParakeetEngine([scripted] { return scripted; });
        // The real dialogue is used so that both channels pass the speech check. No Whisper
        // recogniser is given, since this path has to work without one.
        const Outcome outcome = run(m_dialogue, true, nullptr, dualTrackOptions(0.8f));
        QCOMPARE(outcome.failure, QString());
        QCOMPARE(outcome.result.text, QStringLiteral("[0:00] Я: hello there\n[0:00] Собеседник: hello there"));
    }

    // A file that is not stereo goes to one track: Whisper gives time-stamped
    // lines without speakers, Parakeet its plain text; the fallback writes
    // its own timing line.
    void fallback_data()
    {
        QTest::addColumn<bool>("parakeet");
        QTest::newRow("whisper") << false;
        QTest::newRow("parakeet") << true;
    }
    void fallback()
    {
        QFETCH(bool, parakeet);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        Clock::setNowProvider([now] { return now; });
        LogMark log;
        // The clock stands still at now, so the starts 5000 ms and 2000 ms earlier give exactly
        // 5.00s in total and 2.00s for the transcription in the log line checked below.
        const Outcome outcome = run(m_mono, parakeet, m_whisper, dualTrackOptions(0.8f), {}, now.addMSecs(-5000), now.addMSecs(-2000));
        QCOMPARE(outcome.failure, QString());
        QVERIFY(outcome.result.fallback);
        const QString text = outcome.result.text;
        QVERIFY2(heard(text, firstWords) && heard(text, secondWords), qPrintable(text));
        if (parakeet) {
            // Parakeet's fallback text has no time stamp and no line breaks, so one bracket or
            // break is enough to show that the wrong formatter ran.
            QVERIFY2(!text.contains(u'[') && !text.contains(u'\n'), qPrintable(text));
        } else {
            const QStringList lines = text.split(u'\n');
            QVERIFY(lines.size() >= 2);
            // After the time stamp the pattern allows only lower-case letters, apostrophes and
            // spaces. A speaker label with its colon would not match.
            for (const QString& line : lines)
                QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d+:\\d\\d\\] [a-z' ]+$")).match(line).hasMatch(), qPrintable(line));
            // The file is recognised whole in one call, and the caller's options are still passed
            // on.
            QCOMPARE(m_whisper->seen().size(), size_t(1));
            QVERIFY(m_whisper->seen().front().wordTimestamps);
        }
        QVERIFY(outcome.statuses.isEmpty());
        // The fallback reads the caller's own file, which has to survive the removal of temporary
        // files.
        QVERIFY(QFile::exists(m_mono));
        const QStringList lines = log.messages();
        QVERIFY(lines.contains(QStringLiteral("[DualTrack] Not stereo: 1 channels")));
        QVERIFY(lines.contains(QStringLiteral("[DualTrack] Channel extraction failed, falling back to single track")));
        QCOMPARE(lines.filter(QStringLiteral("[Pipeline]")),
                 QStringList{QStringLiteral("[Pipeline] Fallback transcription done in 2.00s | Total: 5.00s")});
    }

    // Failures and cancellation end the run with their error and leave no
    // channel file (checked after each row).
    void endings_data()
    {
        QTest::addColumn<bool>("parakeet");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("recogniser");
        QTest::addColumn<QString>("cancelAt");
        QTest::addColumn<QString>("failure");
        // Counts calls noted by the tap, so it is compared only for rows with the real engine; the
        // scripted recogniser stands outside the taps.
        QTest::addColumn<int>("channelsRecognised");
        QTest::newRow("whisper not loaded") << false << "dialogue" << "none" << "" << "ASRUnavailable" << 0;
        // The missing recogniser has to be reported on the single-track path as well, not only
        // after a successful channel split.
        QTest::newRow("whisper not loaded, fallback") << false << "mono" << "none" << "" << "ASRUnavailable" << 0;
        QTest::newRow("recogniser fails") << false << "dialogue" << "failing" << "" << "SpeechRecognitionError" << 0;
        QTest::newRow("parakeet fails") << true << "dialogue" << "failing" << "" << "SpeechRecognitionError" << 0;
        QTest::newRow("cancelled while extracting") << false << "dialogue" << "real" << "phase" << "CancellationError" << 0;
        // The cancel comes with the microphone's status. The recogniser is still called once for
        // that channel, and the system channel is not started.
        QTest::newRow("cancelled in the mic channel") << false << "dialogue" << "real" << "status" << "CancellationError" << 1;
        QTest::newRow("parakeet cancelled in the mic channel") << true << "dialogue" << "real" << "status" << "CancellationError" << 1;
    }
    void endings()
    {
        QFETCH(bool, parakeet);
        QFETCH(QString, input);
        QFETCH(QString, recogniser);
        QFETCH(QString, cancelAt);
        QFETCH(QString, failure);
        QFETCH(int, channelsRecognised);
        std::shared_ptr<SpeechRecognizer> pipe = m_whisper;
        if (recogniser == u"failing") {
            auto scripted = std::make_shared<ScriptedRecognizer>();
            scripted->error = std::make_exception_ptr(
                SpeechRecognitionError(SpeechRecognitionError::Kind::decodingFailed, QStringLiteral("decoder broke")));
            pipe = scripted;
            // The failing recogniser is installed for both engines, so the row's parakeet flag
            // alone decides which path meets the error.
            useParakeetEngine([scripted] { return scripted; });
        } else if (recogniser == u"none") {
            // Clears only this local pointer; m_whisper keeps its tap.
            pipe.reset();
        }
        LogMark log;
        const Outcome outcome = run(input == u"mono" ? m_mono : m_dialogue, parakeet, pipe, dualTrackOptions(0.8f), cancelAt);
        QCOMPARE(outcome.failure, failure);
        // Two lines are expected even in the row cancelled while extracting: the split runs to its
        // end, and the cancel takes effect before recognition.
        if (input == u"dialogue")
            QCOMPARE(log.messages().filter(QStringLiteral("[DualTrack] Extracted channel")).size(), 2);
        // The pattern covers the wording of both engines, such as "Transcribing left channel" and
        // "Parakeet transcribing mic channel".
        const QStringList started = log.messages().filter(QRegularExpression(QStringLiteral("^\\[DualTrack\\] (Parakeet )?[Tt]ranscribing")));
        QVERIFY2(started.size() <= 1, qPrintable(started.join(u'\n'))); // never the system channel
        if (recogniser == u"real")
            QCOMPARE(int((parakeet ? m_parakeet : m_whisper)->seen().size()), channelsRecognised);
    }

    // A context that goes away mid-run ends it: the channel files go too.
    void contextGone()
    {
        auto context = std::make_unique<QObject>();
        QFuture<Result> future = DualTrackTranscription::run(context.get(), m_dialogue, false, m_whisper,
                                                             dualTrackOptions(0.8f), {}, {}, {}, {});
        // The context is destroyed before this thread processes any events, so steps that would
        // have run on it can no longer do so.
        context.reset();
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 60000);
        // No exception is stored in this case; the future ends as cancelled, so a caller has to
        // check for that before asking for a result.
        QVERIFY(future.isCanceled());
        // The files are polled for here because their removal may come a little after the future
        // has finished.
        QTRY_COMPARE(channelFiles(), QStringList());
        // The job stops before recognition, so losing the context does not leave a long decoding
        // run behind.
        QCOMPARE(m_whisper->seen().size(), size_t(0));
    }
};

ZX_TEST_MAIN(TestDualTrackTranscription)
#include "TestDualTrackTranscription.moc"
