// The transcription pipeline on the real recognisers (the packaged speech
// model behind both on-device engines) and a loopback cloud service, with
// spoken fixtures: routing by engine, mode and length, the engine switched
// mid-job, one job at a time in call order, cancellation giving back the
// old text, failures keeping a good transcript, earlier segments going to
// their own recording once, "(no speech detected)", the log lines and the
// job's temporary file gone after every ending.

#include "FakeSpeechCloud.h"
#include "LogMark.h"
#include "ScriptedRecognizer.h"
#include "SpeechFixtures.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include "Platform/Clock.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/SpeechRecognitionError.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/GroqService.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/WhisperModelService.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/TranscriptionPipeline.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace SpeechFixtures;

namespace {

// Handed to jobs as the transcript from before, and expected back unchanged after a cancel or a
// failure.
const QString goodTranscript = QStringLiteral("[0:01] The good old transcript");

// Finds a job's temporary files by their common prefix in the system's temporary directory.
// settle() waits for this list to become empty, so a file left there by an earlier run would hold
// up the tests.
QStringList whisperFiles()
{
    return QDir::temp().entryList({QStringLiteral("whisper_*")}, QDir::Files);
}

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array; initTestCase checks the fixtures for
    // that.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the pipeline called out, as readable events in order, with
// recordings named by their first transcript.
struct Calls {
    // One list for the hooks of both the pipeline and its cloud step, so the order between them
    // can be checked. An event is its kind, a colon and its details, such as "finish:A".
    QStringList events;
    // Names are kept by the recording's id, because the transcription text changes while a job
    // runs.
    QHash<QUuid, QString> names;
    struct Finished {
        QString text;
        QStringList earlierTexts;
    };
    // Keyed by the recording's name. A second finish of the same recording would replace the
    // entry, so tests that care about the number of finishes count the events.
    QHash<QString, Finished> finished;
    struct Failed {
        QString error;
        // Empty when the job was given no transcript from before, which is different from an empty
        // one.
        std::optional<QString> previous;
    };
    QHash<QString, Failed> failed;
    // Run inside the named hook once, then forgotten.
    std::function<void()> onTranscribingStatus;
    std::function<void()> onModelProgress; // main thread, posted

    QString name(const VoiceRecordingPtr& recording) const { return names.value(recording->id, QStringLiteral("?")); }

    // Sets the hooks the tests rely on. They capture this object's address, so it has to stay
    // where it is until the pipeline is gone: init() clears m_calls in place before calling this,
    // and cleanup() drops the pipeline.
    void wire(TranscriptionPipeline& pipeline)
    {
        pipeline.showTranscriptionStart = [this](DecodingTask task, bool cold) {
            events << QStringLiteral("start:%1:%2").arg(task == DecodingTask::translate ? u"translate" : u"transcribe",
                                                       cold ? u"cold" : u"warm");
        };
        pipeline.handleModelProgress = [this](const WhisperDownloadProgress&) {
            // The hook is posted to the main thread, where it may call the pipeline, and is looked
            // up there as well. Model progress can thus be reported from another thread without
            // touching onModelProgress from it.
            Dispatch::mainAsync([this] {
                // The hook is taken out of its field before it runs, so a further progress report,
                // or one caused by the hook itself, does not run it again.
                if (auto hook = std::exchange(onModelProgress, {}))
                    hook();
            });
        };
        pipeline.showTranscribingStatus = [this](const QString& text, const VoiceRecordingPtr& recording) {
            // Overwrites the recording's transcript with the status text. This is what makes the
            // cancel tests meaningful: the old text is really gone from the recording and must
            // come back from the job.
            recording->transcription = text;
            events << QStringLiteral("status:") + name(recording) + u':' + text;
            // The event is recorded before the hook runs, so whatever the hook sets off appears
            // behind it in the list.
            if (auto hook = std::exchange(onTranscribingStatus, {}))
                hook();
        };
        pipeline.endTranscriptionProgress = [this](bool cancelled) {
            events << (cancelled ? QStringLiteral("end:cancelled") : QStringLiteral("end:finished"));
        };
        pipeline.hideTranscriptionProgress = [this](const VoiceRecordingPtr& recording) {
            events << QStringLiteral("hide:") + name(recording);
        };
        // Builds "[m:ss] text" from the cut start time: 75.9 s gives 75, hence "[1:15]". A segment
        // of blanks gives no line.
        pipeline.formatSegmentLine = [](const TranscriptionSegment& segment) -> std::optional<QString> {
            const QString text = segment.text.trimmed();
            if (text.isEmpty())
                return std::nullopt;
            const int t = int(segment.start);
            return QStringLiteral("[%1:%2] %3").arg(t / 60).arg(t % 60, 2, 10, QLatin1Char('0')).arg(text);
        };
        pipeline.finishTranscription = [this](const VoiceRecordingPtr& recording, const QString& text,
                                              const QStringList& earlier) {
            // Earlier segments come first, one per line, followed by the job's own text.
            recording->transcription = (earlier + QStringList{text}).join(u'\n');
            recording->isTranscribing = false;
            events << QStringLiteral("finish:") + name(recording);
            finished.insert(name(recording), {text, earlier});
        };
        pipeline.failTranscription = [this](const VoiceRecordingPtr& recording, const QString& error,
                                            const std::optional<QString>& previous) {
            // With an old transcript the failure leaves it in place and the error shows up just in
            // the failed map; without one the recording shows the error itself.
            recording->transcription = previous.value_or(QStringLiteral("Transcription failed: ") + error);
            recording->isTranscribing = false;
            events << QStringLiteral("fail:") + name(recording);
            failed.insert(name(recording), {error, previous});
        };
        pipeline.deliver = [this](const QString& text) { events << QStringLiteral("deliver:") + text; };
        pipeline.reloadRow = [this](const VoiceRecordingPtr& recording) { events << QStringLiteral("row:") + name(recording); };
        pipeline.refreshRecording = [](const VoiceRecordingPtr&) {};
        pipeline.saveVoiceRecordings = [this] { events << QStringLiteral("save"); };
        // The cloud step has hooks of its own. They are copied from the pipeline's, so these lines
        // must come after the assignments above. Both paths then write to the same event list.
        pipeline.cloud.showTranscribingStatus = pipeline.showTranscribingStatus;
        pipeline.cloud.endTranscriptionProgress = pipeline.endTranscriptionProgress;
        pipeline.cloud.reloadRow = pipeline.reloadRow;
        pipeline.cloud.refreshRecording = pipeline.refreshRecording;
        pipeline.cloud.saveVoiceRecordings = pipeline.saveVoiceRecordings;
        // Joins in the same way as finishTranscription above, because the cloud path puts its
        // transcript together itself and does not pass through that hook.
        pipeline.cloud.composeTranscript = [](const QString& text, const QStringList& earlier) {
            return (earlier + QStringList{text}).join(u'\n');
        };
    }

    // The events of one recording, or of a kind ("start:").
    QStringList of(const QString& prefix) const { return events.filter(prefix); }
};

} // namespace

// Lets a test column hold an optional string; the macro must stand at global scope.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestTranscriptionPipeline : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_speech;  // the first sentence, WAV
    // Kept as a file because segments are handed over by path. Jobs delete their segment files, so
    // tests pass a copy made by copyOf().
    QString m_secondPath; // the second sentence, WAV
    QByteArray m_silence; // two seconds of silence, WAV
    // Made once and given out again by the loader that init() installs, so the tests share one
    // real recogniser.
    std::shared_ptr<SpeechRecognizer> m_parakeet;
    std::unique_ptr<FakeSpeechCloud> m_cloud;
    std::unique_ptr<GroqService> m_groq;
    std::unique_ptr<TranscriptionPipeline> m_pipeline;
    // The pipeline reads this through a function and not as a copy made at the start, so a test
    // can change an engine while a job is running.
    TranscriptionPipeline::Settings m_settings;
    Calls m_calls;
    const QDateTime m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

    // Makes a recording in the state of one that has just been stopped: placeholder text and
    // isTranscribing set. The name is registered before a job can report it. The duration is taken
    // as given and not from the audio, which lets routing() declare 1501 s for a sentence of a few
    // seconds.
    VoiceRecordingPtr recording(const QString& name, const QByteArray& audio, double duration = 3,
                                RecordingMode mode = RecordingMode::mic)
    {
        auto made = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), audio, duration, mode);
        made->isTranscribing = true;
        m_calls.names.insert(made->id, name);
        return made;
    }

    // Both parts are needed: the running job is not among the waiting ones, so a count of 0 alone
    // does not mean that the work is done.
    bool idle() const { return !m_pipeline->activeRecordingId() && m_pipeline->waitingCount() == 0; }

    // Waits for every job to end and their temporary files to go.
    bool settle()
    {
        // A job can end shortly before its temporary file is deleted, hence the second condition.
        // The wait keeps the event loop running, which the posted hooks need.
        return QTest::qWaitFor([&] { return idle() && whisperFiles().isEmpty(); }, 60000);
    }

    // A copy of a fixture file that a job may delete.
    QString copyOf(const QString& source, const QString& name)
    {
        const QString path = m_dir.filePath(name);
        // QFile::copy refuses to overwrite, so a copy from an earlier use of the name has to go
        // first.
        QFile::remove(path);
        return QFile::copy(source, path) ? path : QString();
    }

    // Replaces the loader that init() installed, so it belongs in the test body before the first
    // job. The reset comes first, so that no recogniser loaded earlier stays in use.
    void useScriptedParakeet(std::shared_ptr<ScriptedRecognizer> scripted)
    {
        ParakeetService::shared().resetForTesting();
        ParakeetService::shared().setLoader([scripted] { return scripted; });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString speech = m_dir.filePath(QStringLiteral("speech.wav"));
        m_secondPath = m_dir.filePath(QStringLiteral("second.wav"));
        const QString silence = m_dir.filePath(QStringLiteral("silence.wav"));
        QVERIFY(sentences(speech, {firstSentence}, 0));
        QVERIFY(sentences(m_secondPath, {secondSentence}, 0));
        QVERIFY(AudioFixtures::tone(silence, 2, 0, 16000));
        m_speech = bytesOf(speech);
        m_silence = bytesOf(silence);
        // bytesOf hides a read error behind an empty array; here it would come to light, before a
        // job gets to see it.
        QVERIFY(!m_speech.isEmpty() && !m_silence.isEmpty());
        m_parakeet = std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged());
        // Warm: the packaged model loaded once, reused by every job.
        QFuture<WhisperModelService::Recognizer> ready = WhisperModelService::shared().ensureReady();
        // The shared model service stays loaded after this, which is why the tests expect "warm"
        // starts. The one case that wants a cold start clears it again.
        QVERIFY(QTest::qWaitFor([&] { return ready.isFinished(); }, 60000));
        QVERIFY(ready.result());
    }

    // Keychains, defaults, the clock and the Parakeet service are shared by the whole program, so
    // they are put back to a known state before each test.
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        // A clock that stands still makes elapsed times 0.00 s, so whole log lines can be
        // compared.
        Clock::setNowProvider([this] { return m_now; });
        // A load begun by the test before may still be under way; the reset below waits until it
        // is over.
        QTRY_VERIFY(!ParakeetService::shared().isLoading());
        ParakeetService::shared().resetForTesting();
        ParakeetService::shared().setLoader([recognizer = m_parakeet] { return recognizer; });
        m_cloud = std::make_unique<FakeSpeechCloud>();
        // The reply carries segments as well as text. The segment starts at 0.5 s and its text
        // begins with a blank, so the transcript to expect is "[0:00] cloud words": time cut,
        // blank trimmed.
        m_cloud->answerJSON(R"({"text":"cloud words","segments":[{"id":0,"start":0.5,"end":2,"text":" cloud words"}]})");
        m_groq = std::make_unique<GroqService>();
        m_groq->setHost(m_cloud->host());
        m_groq->setAPIKey(QStringLiteral("test-key"));
        m_settings = {};
        // Emptied before wire() is called, so events and hooks left from the last test do not leak
        // into this one.
        m_calls = {};
        m_pipeline = std::make_unique<TranscriptionPipeline>();
        m_pipeline->settings = [this] { return m_settings; };
        // A plain pointer: m_groq has to outlive the pipeline's use of it.
        m_pipeline->cloud.service = m_groq.get();
        m_calls.wire(*m_pipeline);
    }

    void cleanup()
    {
        // Runs after failed tests too. Waiting here keeps a job from running on into the next
        // test, where the hooks and the shared services are set anew.
        QVERIFY(settle());
        QCOMPARE(whisperFiles(), QStringList());
        // Goes before init() replaces the cloud service and clears the calls, both of which the
        // pipeline points to.
        m_pipeline.reset();
        Clock::reset();
    }

    // Which way a recording goes: the cloud for a single track up to
    // 1500 s, Whisper whole up to 900 s and chunked above, Parakeet when
    // chosen, per channel for a call.
    void routing_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("speechEngine");
        QTest::addColumn<RecordingMode>("mode");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("route");
        const QString whisper = QStringLiteral("whisper");
        const QString parakeet = QStringLiteral("parakeet");
        // The limit itself still belongs to the shorter route: 900 s is recognised whole and 901 s
        // is split. The cloud's limit of 1500 s works the same way.
        QTest::newRow("local, 900 s: whole") << "local" << whisper << RecordingMode::mic << 900.0 << "whole";
        QTest::newRow("local, 901 s: chunked") << "local" << whisper << RecordingMode::mic << 901.0 << "chunked";
        QTest::newRow("groq, 900 s: cloud") << "groq" << whisper << RecordingMode::mic << 900.0 << "cloud";
        QTest::newRow("groq, 1500 s: cloud") << "groq" << whisper << RecordingMode::mic << 1500.0 << "cloud";
        // Too long for the cloud, the recording falls back to the engine on the device, where the
        // 900 s limit applies again and calls for chunks.
        QTest::newRow("groq, 1501 s: chunked") << "groq" << whisper << RecordingMode::mic << 1501.0 << "chunked";
        QTest::newRow("groq, system audio: cloud") << "groq" << whisper << RecordingMode::system << 10.0 << "cloud";
        // The mode is looked at before the engine: a call is split by channel even when the cloud
        // or Parakeet is chosen and the recording is short.
        QTest::newRow("groq, a call: dual track") << "groq" << whisper << RecordingMode::micAndSystem << 10.0 << "dual";
        QTest::newRow("local, a call: dual track") << "local" << parakeet << RecordingMode::micAndSystem << 10.0 << "dual";
        // The chosen speech engine also decides the fallback, and Parakeet takes the 1501 s
        // without splitting.
        QTest::newRow("groq, 1501 s, parakeet") << "groq" << parakeet << RecordingMode::mic << 1501.0 << "parakeet";
        QTest::newRow("local, parakeet") << "local" << parakeet << RecordingMode::mic << 3.0 << "parakeet";
    }
    void routing()
    {
        QFETCH(QString, engine);
        QFETCH(QString, speechEngine);
        QFETCH(RecordingMode, mode);
        QFETCH(double, duration);
        QFETCH(QString, route);
        // Two separate choices: cloud or device comes from the pipeline's settings, and which
        // engine on the device from the stored defaults.
        m_settings.selectedEngine = engine;
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), speechEngine);
        LogMark log;
        const VoiceRecordingPtr made = recording(QStringLiteral("A"), m_speech, duration, mode);
        m_pipeline->transcribeRecording(made);
        QVERIFY(settle());
        const QStringList lines = log.messages();
        const QString all = lines.join(u'\n');
        // This check and the three below compare against the expected route in both directions, so
        // a job that also touched a second route would fail as well.
        QCOMPARE(m_cloud->requests().size(), route == u"cloud" ? 1 : 0);
        QCOMPARE(lines.contains(QStringLiteral("[Chunked] Long recording (%1s), splitting into chunks").arg(int(duration))),
                 route == u"chunked");
        QCOMPARE(all.contains(QStringLiteral("[Pipeline] Parakeet transcription done in ")), route == u"parakeet");
        QCOMPARE(lines.contains(QStringLiteral("[DualTrack] Extracting channels from stereo file")), route == u"dual");
        // The cloud path completes the recording itself, so there is no "finish" event. The text
        // is delivered and the recordings are saved, and closing the display comes last.
        if (route == u"cloud") {
            QCOMPARE(made->transcription, QStringLiteral("[0:00] cloud words"));
            QCOMPARE(m_calls.of(QStringLiteral("deliver:")), QStringList{QStringLiteral("deliver:[0:00] cloud words")});
            QCOMPARE(m_calls.events.last(), QStringLiteral("hide:A"));
            QVERIFY(m_calls.events.contains(QStringLiteral("save")));
        } else {
            QCOMPARE(m_calls.of(QStringLiteral("finish:")), QStringList{QStringLiteral("finish:A")});
        }
        // The chunked and dual-track rows check the way taken and that the job finished, not the
        // words.
        if (route == u"whole" || route == u"parakeet")
            QVERIFY2(heard(m_calls.finished.value(QStringLiteral("A")).text, firstWords),
                     qPrintable(m_calls.finished.value(QStringLiteral("A")).text));
        QVERIFY(!m_calls.events.contains(QStringLiteral("fail:A")));
    }

    // `SpeechEngine` is read when the model is made ready and again before
    // the transcription; `WhisperEngine` only before the cloud step.
    void engineSwitchedMidJob_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("outcome");
        // With Parakeet chosen at the start, no Whisper recogniser is fetched for the job.
        // Switched back to Whisper, the job finds none and fails, although the shared service has
        // the model loaded.
        QTest::newRow("parakeet, then whisper: no recogniser") << "SpeechEngine" << "parakeet" << "whisper"
                                                               << "fail:" + ASRUnavailable::whisperNotLoaded().localizedDescription();
        // This direction works, since the Parakeet recogniser is fetched at the time of
        // transcription.
        QTest::newRow("whisper, then parakeet") << "SpeechEngine" << "whisper" << "parakeet" << "parakeet";
        QTest::newRow("local, then groq: stays on the device") << "WhisperEngine" << "local" << "groq" << "whisper";
    }
    void engineSwitchedMidJob()
    {
        QFETCH(QString, key);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, outcome);
        // The two keys live in different places: one in the stored defaults, the other in the
        // settings the pipeline asks for. Both can be changed under a running job.
        const auto set = [&](const QString& value) {
            if (key == u"SpeechEngine")
                UserDefaults::shared().set(key, value);
            else
                m_settings.selectedEngine = value;
        };
        set(before);
        // The status hook runs between the two readings of SpeechEngine and after the cloud
        // decision, which is the gap these rows aim at.
        m_calls.onTranscribingStatus = [&] { set(after); };
        LogMark log;
        const VoiceRecordingPtr made = recording(QStringLiteral("A"), m_speech);
        m_pipeline->transcribeRecording(made, std::nullopt, {}, goodTranscript);
        QVERIFY(settle());
        QCOMPARE(m_cloud->requests().size(), 0);
        if (outcome.startsWith(u"fail:")) {
            QCOMPARE(m_calls.of(QStringLiteral("fail:")), QStringList{QStringLiteral("fail:A")});
            // mid(5) cuts off "fail:" and leaves the error text.
            QCOMPARE(m_calls.failed.value(QStringLiteral("A")).error, outcome.mid(5));
            QVERIFY(log.messages().contains(QStringLiteral("Transcription failed: ") + outcome.mid(5)));
            return;
        }
        QCOMPARE(m_calls.of(QStringLiteral("finish:")), QStringList{QStringLiteral("finish:A")});
        QCOMPARE(log.messages().join(u'\n').contains(QStringLiteral("Parakeet transcription done")), outcome == u"parakeet");
        QVERIFY(heard(made->transcription, firstWords));
    }

    // A call for another recording while a job runs waits: every job runs
    // to its end, one after another in call order, each opening its own
    // progress display. (Cancelling the running job left its recording
    // reading "Transcribing..." for good.)
    void otherRecordingsWaitTheirTurn()
    {
        LogMark log;
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech);
        const VoiceRecordingPtr b = recording(QStringLiteral("B"), bytesOf(m_secondPath));
        const VoiceRecordingPtr c = recording(QStringLiteral("C"), m_silence, 2);
        m_pipeline->transcribeRecording(a);
        // Translating sets this job's start event apart from the other two, so the order of starts
        // can be read from the list.
        m_pipeline->transcribeRecording(b, DecodingTask::translate);
        m_pipeline->transcribeRecording(c);
        // Checked before the event loop has run: the first call makes its job the active one at
        // once, and the later calls do no more than queue up.
        QCOMPARE(m_pipeline->activeRecordingId(), a->id);
        QCOMPARE(m_pipeline->waitingCount(), 2);
        QCOMPARE(m_calls.of(QStringLiteral("start:")).size(), 1);
        QVERIFY(settle());
        // Start and finish alternate, so no job opens its display before the one ahead of it has
        // finished.
        QCOMPARE(m_calls.events.filter(QRegularExpression(QStringLiteral("^(start|finish)"))),
                 (QStringList{QStringLiteral("start:transcribe:warm"), QStringLiteral("finish:A"),
                              QStringLiteral("start:translate:warm"), QStringLiteral("finish:B"),
                              QStringLiteral("start:transcribe:warm"), QStringLiteral("finish:C")}));
        QVERIFY(heard(a->transcription, firstWords));
        QVERIFY(heard(b->transcription, secondWords));
        QCOMPARE(c->transcription, QStringLiteral("(no speech detected)"));
        QVERIFY(!log.messages().contains(QStringLiteral("Transcription cancelled (model changed)")));
    }

    // Cancel (the settings panel's cancel, a model change) at any point of a
    // job: the recording gets back the transcript it had before and is no
    // longer transcribing, the display closes, nothing is finished, failed
    // or delivered, and the waiting job runs.
    void cancelGivesBackTheOldText_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("hadTranscript");
        QTest::newRow("while the file is written") << "writing" << true;
        QTest::newRow("while the model loads") << "model" << true;
        QTest::newRow("while recognising") << "recognising" << true;
        QTest::newRow("a new recording, while recognising") << "recognising" << false;
    }
    void cancelGivesBackTheOldText()
    {
        QFETCH(QString, moment);
        QFETCH(bool, hadTranscript);
        const auto cancel = [this] { m_pipeline->cancelActiveTranscription(); };
        // initTestCase loaded the model, and a loaded model brings no progress reports. Clearing
        // it makes the job load again, so that there is a moment to cancel in.
        if (moment == u"model") {
            // A cold start: the model is loaded again, with reports.
            WhisperModelService::shared().clearPipe();
            m_calls.onModelProgress = cancel;
        } else if (moment == u"recognising") {
            // Queued behind the recogniser's start on the worker.
            m_calls.onTranscribingStatus = [cancel] { QTimer::singleShot(0, cancel); };
        }
        LogMark log;
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech);
        const VoiceRecordingPtr b = recording(QStringLiteral("B"), bytesOf(m_secondPath));
        m_pipeline->transcribeRecording(a, std::nullopt, {}, hadTranscript ? std::optional(goodTranscript) : std::nullopt);
        m_pipeline->transcribeRecording(b);
        // Cancels right after both calls, before the event loop gets to run, so the job is still
        // at its first step.
        if (moment == u"writing")
            cancel();
        QVERIFY(settle());

        // Without an old transcript the recording ends up empty; neither "Transcribing..." nor the
        // status text may remain.
        QCOMPARE(a->transcription, hadTranscript ? goodTranscript : QString());
        QVERIFY(!a->isTranscribing);
        QVERIFY(log.messages().contains(QStringLiteral("Transcription cancelled (model changed)")));
        // The status event of A is allowed in the recognising rows, because the cancel is set off
        // by that very status. In the other rows the job must end before it.
        for (const QString& none : {QStringLiteral("finish:A"), QStringLiteral("fail:A"), QStringLiteral("status:A:Transcribing…")})
            if (moment != u"recognising" || none != u"status:A:Transcribing…")
                QVERIFY2(!m_calls.events.contains(none), qPrintable(m_calls.events.join(u", ")));
        const qsizetype cancelled = m_calls.events.indexOf(QStringLiteral("end:cancelled"));
        QVERIFY(cancelled >= 0);
        // The three events follow one another directly: the display closes, hides, and then the
        // row is redrawn with the text given back.
        QCOMPARE(m_calls.events.mid(cancelled, 3),
                 (QStringList{QStringLiteral("end:cancelled"), QStringLiteral("hide:A"), QStringLiteral("row:A")}));
        // B started after A ended, and finished.
        QCOMPARE(m_calls.events.indexOf(QStringLiteral("start:transcribe:") + (moment == u"model" ? QStringLiteral("cold") : QStringLiteral("warm"))), 0);
        // The last start is B's, and it has to lie behind the cancel of A.
        QVERIFY2(m_calls.events.lastIndexOf(QRegularExpression(QStringLiteral("start:.*"))) > cancelled, qPrintable(m_calls.events.join(u", ")));
        QCOMPARE(m_calls.of(QStringLiteral("finish:")), QStringList{QStringLiteral("finish:B")});
        QVERIFY(heard(b->transcription, secondWords));
        QVERIFY(m_calls.of(QStringLiteral("deliver:")).isEmpty());
    }

    // A call for the recording whose job runs cancels that job; the new job
    // takes over its display, its earlier segments and the transcript from
    // before both, which its failure keeps.
    void sameRecordingReplacesItsJob()
    {
        // The recogniser fails on purpose: a failure hands out the kept transcript, so the test
        // can see which text the second job took over.
        auto scripted = std::make_shared<ScriptedRecognizer>();
        scripted->error = std::make_exception_ptr(
            SpeechRecognitionError(SpeechRecognitionError::Kind::decodingFailed, QStringLiteral("decoder broke")));
        useScriptedParakeet(scripted);
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), QStringLiteral("parakeet"));
        const QString segment = copyOf(m_secondPath, QStringLiteral("segment.wav"));
        LogMark log;
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech);
        // The first job holds the segment and the real transcript; the call after it passes
        // neither.
        m_pipeline->transcribeRecording(a, std::nullopt, {{segment, RecordingMode::mic, 0, 3}}, goodTranscript);
        // What the re-transcription passes: the status it just wrote.
        a->transcription = QStringLiteral("Translating...");
        // The old text passed here is a status and not a transcript. The pipeline has to prefer
        // what the replaced job was holding, or the failure would bring back "Translating...".
        m_pipeline->transcribeRecording(a, DecodingTask::translate, {}, a->transcription);
        QVERIFY(settle());
        QCOMPARE(log.messages().count(QStringLiteral("Transcription cancelled (model changed)")), 1);
        QCOMPARE(m_calls.of(QStringLiteral("start:")), (QStringList{QStringLiteral("start:transcribe:warm"),
                                                                    QStringLiteral("start:translate:warm")}));
        // The replaced job neither closed the display nor gave back the text.
        QVERIFY(!m_calls.events.contains(QStringLiteral("end:cancelled")));
        QVERIFY(!m_calls.events.contains(QStringLiteral("hide:A")));
        QCOMPARE(m_calls.of(QStringLiteral("fail:")), QStringList{QStringLiteral("fail:A")});
        // The text from before both jobs, not the "Translating..." of the second call.
        QCOMPARE(m_calls.failed.value(QStringLiteral("A")).previous, goodTranscript);
        QCOMPARE(a->transcription, goodTranscript);
        // The segment was transcribed once, by whichever job reached it.
        QCOMPARE(log.messages().filter(QStringLiteral("[Segments]")).size(), 1);
        QVERIFY(!QFile::exists(segment));
    }

    // Replaced while an earlier segment is being transcribed: the new job
    // transcribes that segment itself, so its text is neither lost nor
    // counted twice, and the file goes once both are done.
    void sameRecordingTakesOverASegmentInFlight()
    {
        auto scripted = std::make_shared<ScriptedRecognizer>();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral("spoken words")});
        ParakeetService::shared().resetForTesting();
        // Declared ahead of the loader, which captures it by reference, and filled in before the
        // first job starts.
        VoiceRecordingPtr a;
        // Set on the main thread and read on the thread that loads the recogniser, hence atomic.
        std::atomic_bool calledAgain = false;
        // The recogniser loads inside the segment's transcription: the
        // moment to call again for the same recording. The load lasts until
        // that call has been made.
        ParakeetService::shared().setLoader([this, scripted, &a, &calledAgain] {
            // The call has to be made on the main thread, so it is posted there. It passes no
            // segments and no transcript; the new job must get both from the one it replaces.
            Dispatch::mainAsync([this, &a, &calledAgain] {
                m_pipeline->transcribeRecording(a, std::nullopt, {}, std::nullopt);
                calledAgain = true;
            });
            // The loop gives up after 30 s, so a call that does not come makes the test fail
            // without leaving the loading thread stuck.
            const QDeadlineTimer deadline(30000);
            while (!calledAgain && !deadline.hasExpired())
                QThread::msleep(10);
            return scripted;
        });
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), QStringLiteral("parakeet"));
        const QString segment = copyOf(m_secondPath, QStringLiteral("inflight.wav"));
        a = recording(QStringLiteral("A"), m_speech);
        m_pipeline->transcribeRecording(a, std::nullopt, {{segment, RecordingMode::mic, 0, 3}}, goodTranscript);
        QVERIFY(settle());
        QCOMPARE(m_calls.of(QStringLiteral("start:")).size(), 2);
        QCOMPARE(m_calls.of(QStringLiteral("finish:")), QStringList{QStringLiteral("finish:A")});
        // One entry: the segment's text comes from the new job, and the replaced job does not add
        // it a second time.
        QCOMPARE(m_calls.finished.value(QStringLiteral("A")).earlierTexts, QStringList{QStringLiteral("spoken words")});
        // Tried repeatedly, because settle() does not watch this file: it can go a little after
        // the jobs have ended, once the replaced one has let go of it.
        QTRY_VERIFY(!QFile::exists(segment));
    }

    // A failed job hands the transcript from before it to the failure
    // step, which keeps it; nothing is delivered.
    void failureKeepsThePreviousTranscript_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("error");
        // Each row breaks a different stage: the recogniser, the service's reply, and reading the
        // audio.
        QTest::newRow("recogniser fails") << "recogniser" << "decoder broke";
        QTest::newRow("cloud fails") << "cloud" << "500: busy";
        QTest::newRow("audio unreadable") << "audio" << "The audio file could not be read";
    }
    void failureKeepsThePreviousTranscript()
    {
        QFETCH(QString, cause);
        QFETCH(QString, error);
        QByteArray audio = m_speech;
        if (cause == u"recogniser") {
            auto scripted = std::make_shared<ScriptedRecognizer>();
            scripted->error = std::make_exception_ptr(
                SpeechRecognitionError(SpeechRecognitionError::Kind::decodingFailed, QStringLiteral("decoder broke")));
            useScriptedParakeet(scripted);
            UserDefaults::shared().set(QStringLiteral("SpeechEngine"), QStringLiteral("parakeet"));
        } else if (cause == u"cloud") {
            m_settings.selectedEngine = QStringLiteral("groq");
            // The status and the body of the reply both appear in the error, as "500: busy".
            m_cloud->answer(FakeSpeechCloud::transcriptionsPath, {.status = 500, .contentType = "text/plain", .body = "busy"});
        } else {
            // The bytes are not empty, so the job starts and writes its file, then fails when
            // reading it.
            audio = QByteArray("no audio at all");
        }
        LogMark log;
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), audio);
        m_pipeline->transcribeRecording(a, std::nullopt, {}, goodTranscript);
        QVERIFY(settle());
        QCOMPARE(m_calls.of(QStringLiteral("fail:")), QStringList{QStringLiteral("fail:A")});
        const Calls::Failed failed = m_calls.failed.value(QStringLiteral("A"));
        // Compared as a part of the text, since the error may carry more words around it.
        QVERIFY2(failed.error.contains(error), qPrintable(failed.error));
        QCOMPARE(failed.previous, goodTranscript);
        QCOMPARE(a->transcription, goodTranscript);
        QVERIFY(m_calls.of(QStringLiteral("finish:")).isEmpty());
        QVERIFY(m_calls.of(QStringLiteral("deliver:")).isEmpty());
        // Logged once, not again by each layer the error passes through.
        QCOMPARE(log.messages().filter(QStringLiteral("Transcription failed: ")).size(), 1);
    }

    // Earlier segments go to the recording whose stop handed them over, in
    // order, through the Parakeet recogniser; empty texts and failures are
    // left out, every segment file goes. Another recording's job (an
    // import) takes none.
    void earlierSegmentsGoToTheirRecording()
    {
        const QString second = copyOf(m_secondPath, QStringLiteral("seg1.wav"));
        const QString silent = m_dir.filePath(QStringLiteral("seg2.wav"));
        QVERIFY(AudioFixtures::tone(silent, 1.5, 0, 16000));
        const QString broken = m_dir.filePath(QStringLiteral("seg3.wav"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not audio") > 0);
        file.close();
        LogMark log;
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech);
        const VoiceRecordingPtr imported = recording(QStringLiteral("I"), m_speech);
        // The last two numbers are where a segment starts and how long it is: 0 + 3.2 = 3.2, and
        // 3.2 + 1.5 = 4.7. The start shows up in the log, cut to whole seconds.
        m_pipeline->transcribeRecording(a, std::nullopt,
                                        {{second, RecordingMode::mic, 0, 3.2},
                                         {silent, RecordingMode::mic, 3.2, 1.5},
                                         {broken, RecordingMode::mic, 4.7, 1}});
        m_pipeline->transcribeRecording(imported);
        QVERIFY(settle());
        const Calls::Finished finished = m_calls.finished.value(QStringLiteral("A"));
        // Three segments, one text: the silent one yields nothing and the broken one fails, and
        // neither leaves an empty entry. The job itself still finishes.
        QCOMPARE(finished.earlierTexts.size(), 1);
        QVERIFY2(heard(finished.earlierTexts.first(), secondWords), qPrintable(finished.earlierTexts.first()));
        QVERIFY(heard(finished.text, firstWords));
        QCOMPARE(m_calls.finished.value(QStringLiteral("I")).earlierTexts, QStringList());
        // The files go whether a segment gave text, gave none or failed.
        for (const QString& path : {second, silent, broken})
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        const QStringList lines = log.messages().filter(QStringLiteral("[Segments]"));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("[Segments] Transcribed earlier segment at +0s"));
        // Silence counts as transcribed and is logged as such, at 3.2 s cut to 3; just its empty
        // text is dropped.
        QCOMPARE(lines[1], QStringLiteral("[Segments] Transcribed earlier segment at +3s"));
        QVERIFY2(lines[2].startsWith(QStringLiteral("[Segments] Could not transcribe an earlier segment: ")), qPrintable(lines[2]));
    }

    // The cloud path transcribes the earlier segments first too, and their
    // text stays in front of the cloud's.
    void cloudKeepsEarlierSegments()
    {
        m_settings.selectedEngine = QStringLiteral("groq");
        const QString second = copyOf(m_secondPath, QStringLiteral("cloudseg.wav"));
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech);
        m_pipeline->transcribeRecording(a, std::nullopt, {{second, RecordingMode::mic, 0, 3.2}});
        QVERIFY(settle());
        const QStringList lines = a->transcription.split(u'\n');
        // Exactly two lines: the segment's text and then the cloud's, the latter with the time
        // within its own recording.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(heard(lines[0], secondWords), qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("[0:00] cloud words"));
        // What is delivered is the joined transcript, not the cloud's part alone.
        QCOMPARE(m_calls.of(QStringLiteral("deliver:")), QStringList{QStringLiteral("deliver:") + a->transcription});
        QVERIFY(!QFile::exists(second));
    }

    // Both engines have to turn an empty result into the same note, and to report it as a finished
    // job rather than a failure.
    void noSpeechDetected_data()
    {
        QTest::addColumn<QString>("speechEngine");
        QTest::newRow("whisper") << "whisper";
        QTest::newRow("parakeet") << "parakeet";
    }
    void noSpeechDetected()
    {
        QFETCH(QString, speechEngine);
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), speechEngine);
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_silence, 2);
        m_pipeline->transcribeRecording(a);
        QVERIFY(settle());
        QCOMPARE(m_calls.finished.value(QStringLiteral("A")).text, QStringLiteral("(no speech detected)"));
    }

    // The log of a warm Whisper job, under a clock standing still.
    void logLinesOfAWarmJob()
    {
        LogMark log;
        // 3.04 s shows up in the log as 3.0s: one decimal place.
        const VoiceRecordingPtr a = recording(QStringLiteral("A"), m_speech, 3.04);
        m_pipeline->transcribeRecording(a);
        QVERIFY(settle());
        const QString text = m_calls.finished.value(QStringLiteral("A")).text;
        // The complete list in order, so an added or missing [Pipeline] line fails the test.
        // coldStart is false thanks to the load in initTestCase, and the times are 0.00 because of
        // the fixed clock. The result is cut to 100 characters, and the dots follow even when it
        // is shorter.
        QCOMPARE(log.messages().filter(QStringLiteral("[Pipeline]")),
                 (QStringList{QStringLiteral("[Pipeline] Started for 'Transcribing...' model=tiny coldStart=false dualTrack=false"),
                              QStringLiteral("[Pipeline] Model ready in 0.00s"),
                              QStringLiteral("[Pipeline] Transcription started (duration=3.0s audio)"),
                              QStringLiteral("[Pipeline] Transcription done in 0.00s | Total: 0.00s"),
                              QStringLiteral("[Pipeline] Result: ") + text.left(100) + QStringLiteral("...")}));
        QCOMPARE(m_calls.events.first(), QStringLiteral("start:transcribe:warm"));
        QCOMPARE(m_calls.of(QStringLiteral("status:")), QStringList{QStringLiteral("status:A:Transcribing…")});
    }

    // Without readable audio nothing happens at all.
    void noAudioDoesNothing()
    {
        LogMark log;
        // Neither bytes in memory nor a file at the path, so both places the audio could come from
        // are empty.
        auto silentless = std::make_shared<VoiceRecording>(QStringLiteral("old"), std::nullopt, 3);
        silentless->audioFileURL = m_dir.filePath(QStringLiteral("missing.m4a"));
        m_pipeline->transcribeRecording(silentless);
        // Checked right after the call without waiting: the job is turned down at once and does
        // not enter the queue.
        QVERIFY(idle());
        QVERIFY(m_calls.events.isEmpty());
        QVERIFY(log.messages().isEmpty());
    }

    void decodingOptions_data()
    {
        QTest::addColumn<bool>("dualTrack");
        QTest::addColumn<float>("noSpeech");
        QTest::addColumn<bool>("wordTimestamps");
        QTest::addColumn<std::optional<QString>>("language");
        QTest::addColumn<float>("expectedNoSpeech");
        QTest::addColumn<bool>("expectedWords");
        QTest::newRow("single track as set") << false << 0.6f << false << std::optional<QString>() << 0.6f << false;
        QTest::newRow("single track, words, language") << false << 0.3f << true << std::optional(QStringLiteral("de")) << 0.3f << true;
        // A dual track raises the no-speech threshold to at least 0.8 and turns word times on,
        // whatever the setting: 0.6 becomes 0.8, while 0.9 in the next row stays.
        QTest::newRow("dual track: words, at least 0.8") << true << 0.6f << false << std::optional<QString>() << 0.8f << true;
        QTest::newRow("dual track keeps a higher threshold") << true << 0.9f << false << std::optional<QString>() << 0.9f << true;
    }
    void decodingOptions()
    {
        QFETCH(bool, dualTrack);
        QFETCH(float, noSpeech);
        QFETCH(bool, wordTimestamps);
        QFETCH(std::optional<QString>, language);
        QFETCH(float, expectedNoSpeech);
        QFETCH(bool, expectedWords);
        TranscriptionPipeline::Settings settings;
        settings.noSpeechThreshold = noSpeech;
        settings.wordTimestamps = wordTimestamps;
        settings.selectedLanguage = language;
        settings.temperature = 0.4f;
        const DecodingOptions options =
            TranscriptionPipeline::decodingOptions(settings, DecodingTask::translate, dualTrack);
        QCOMPARE(options.noSpeechThreshold, std::optional(expectedNoSpeech));
        QCOMPARE(options.wordTimestamps, expectedWords);
        QCOMPARE(options.language, language);
        // The language is detected exactly when none is set.
        QCOMPARE(options.detectLanguage, !language.has_value());
        QCOMPARE(options.task, DecodingTask::translate);
        QCOMPARE(options.temperature, 0.4f);
        // From here on the values do not come from the settings: they are the same in all four
        // rows.
        QCOMPARE(options.temperatureIncrementOnFallback, 0.2f);
        QCOMPARE(options.temperatureFallbackCount, 5);
        QCOMPARE(options.sampleLength, 224);
        QCOMPARE(options.topK, 5);
        QVERIFY(options.usePrefillPrompt && options.usePrefillCache && options.suppressBlank);
        QVERIFY(!options.verbose && !options.skipSpecialTokens && !options.withoutTimestamps);
        QCOMPARE(options.windowClipTime, 1.0f);
        QCOMPARE(options.compressionRatioThreshold, std::optional(2.4f));
        QCOMPARE(options.logProbThreshold, std::optional(-1.0f));
        QCOMPARE(options.firstTokenLogProbThreshold, std::optional(-1.5f));
        // These options stay unset or empty, which leaves the matter to the recogniser.
        QVERIFY(options.clipTimestamps.empty() && !options.maxInitialTimestamp && !options.maxWindowSeek &&
                !options.promptTokens && !options.prefixTokens && !options.suppressTokens &&
                !options.concurrentWorkerCount && !options.chunkingStrategy);
    }
};

ZX_TEST_MAIN(TestTranscriptionPipeline)
#include "TestTranscriptionPipeline.moc"
