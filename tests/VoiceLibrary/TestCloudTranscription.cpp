// The cloud branch of a transcription job against a loopback speech
// service: the answer's segments and words as timed lines, the status and
// stored transcript, the earlier segments' texts kept in front, a cancel
// during the request and the service's failures.

#include "FakeSpeechCloud.h"
#include "LogMark.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include "Platform/CancellationError.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/GroqError.h"
#include "VoiceCapture/GroqService.h"
#include "VoiceLibrary/CloudTranscription.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

namespace {

// Times are seconds, as the service's JSON carries them. Rows build these values, and answer()
// turns them into the JSON that the real decoder reads.
struct Segment {
    double start;
    double end;
    QString text;
};
struct Word {
    QString word;
    double start;
    double end;
};

// Builds the body of a service answer. An absent list leaves its key out of the JSON, while an
// empty list writes an empty array, so rows can test "no segments" and "empty segment list" as two
// different inputs.
QByteArray answer(const QString& text, const std::optional<QList<Segment>>& segments,
                  const std::optional<QList<Word>>& words = std::nullopt)
{
    QJsonObject root{{QStringLiteral("text"), text}};
    if (segments) {
        QJsonArray list;
        int id = 0;
        for (const Segment& segment : *segments)
            list.append(QJsonObject{{QStringLiteral("id"), id++},
                                    {QStringLiteral("start"), segment.start},
                                    {QStringLiteral("end"), segment.end},
                                    {QStringLiteral("text"), segment.text}});
        root.insert(QStringLiteral("segments"), list);
    }
    if (words) {
        QJsonArray list;
        for (const Word& word : *words)
            list.append(QJsonObject{{QStringLiteral("word"), word.word},
                                    {QStringLiteral("start"), word.start},
                                    {QStringLiteral("end"), word.end}});
        root.insert(QStringLiteral("words"), list);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// What the branch did through its calls out, in order.
struct Calls {
    QStringList events;
    // The lambdas capture this object's address, so it has to stay in place for as long as the
    // branch may call them. Calls are logged as short strings, which lets a test compare order and
    // number in one list comparison.
    void wire(CloudTranscription& cloud)
    {
        cloud.showTranscribingStatus = [this](const QString& text, const VoiceRecordingPtr& recording) {
            // The status goes into the transcription itself. A run that fails or is cancelled
            // therefore leaves the status text there, which cancelAndFailuresChangeNothing checks.
            recording->transcription = text;
            events << QStringLiteral("status:") + text;
        };
        cloud.endTranscriptionProgress = [this](bool cancelled) {
            events << QStringLiteral("end:%1").arg(cancelled ? u"cancelled" : u"finished");
        };
        cloud.reloadRow = [this](const VoiceRecordingPtr&) { events << QStringLiteral("reloadRow"); };
        cloud.refreshRecording = [this](const VoiceRecordingPtr&) { events << QStringLiteral("refresh"); };
        cloud.saveVoiceRecordings = [this] { events << QStringLiteral("save"); };
        // Joins the earlier texts and the new one with line breaks; with no earlier texts the
        // result is the new text alone. It adds no event, so the expected event lists do not
        // mention it.
        cloud.composeTranscript = [](const QString& text, const QStringList& earlier) {
            return (earlier + QStringList{text}).join(u'\n');
        };
    }
};

} // namespace

// The data tables store these types by meta-type, for addColumn and QFETCH. The macro belongs at
// global scope, hence its place after the unnamed namespace closes.
Q_DECLARE_METATYPE(QList<Segment>)
Q_DECLARE_METATYPE(QList<Word>)
Q_DECLARE_METATYPE(std::optional<QList<Segment>>)
Q_DECLARE_METATYPE(std::optional<QList<Word>>)

class TestCloudTranscription : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_audio;
    // Members are destroyed in reverse order, so the branch goes before the service that it holds
    // by raw pointer, and the service goes before the fake cloud it talks to.
    std::unique_ptr<FakeSpeechCloud> m_cloud;
    std::unique_ptr<GroqService> m_service;
    std::unique_ptr<CloudTranscription> m_branch;
    Calls m_calls;
    // Serves both as the clock's answer and as the start time passed to the branch, so elapsed
    // times come out as exactly 0.00s in the log.
    const QDateTime m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

    VoiceRecordingPtr recording()
    {
        // The length of 12.34 appears as 12.3s in the start line of the log. The flag starts out
        // true so that a test can tell whether the branch cleared it.
        auto made = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), QByteArray("RIFF"), 12.34);
        made->isTranscribing = true;
        return made;
    }

    // Runs the branch to its end: "ok" or the failure's type.
    QString run(const VoiceRecordingPtr& recording, DecodingTask task = DecodingTask::transcribe,
                const std::optional<QString>& language = std::nullopt, bool words = false,
                const QStringList& earlier = {}, bool cancelAtOnce = false)
    {
        Dispatch::CancellationToken cancellation;
        QFuture<void> future =
            m_branch->transcribeViaGroq(recording, m_audio, task, m_now, language, words, earlier, cancellation);
        // The cancel comes after the job was started but before the wait below begins to process
        // this thread's events.
        if (cancelAtOnce)
            cancellation.cancel();
        // Waiting this way keeps the event loop turning, so network replies and continuations can
        // arrive. A timeout returns a word that no row expects, which fails the caller's
        // comparison instead of hanging.
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 30000))
            return QStringLiteral("unfinished");
        // waitForFinished rethrows the exception stored in the future. The handlers turn it into a
        // string, so success, cancellation and failure can all be compared with one QCOMPARE.
        try {
            future.waitForFinished();
        } catch (const CancellationError&) {
            return QStringLiteral("cancelled");
        } catch (const GroqError& error) {
            return QStringLiteral("GroqError: ") + error.localizedDescription();
        } catch (...) {
            return QStringLiteral("other");
        }
        return QStringLiteral("ok");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_audio = m_dir.filePath(QStringLiteral("whisper_upload.m4a"));
        QFile file(m_audio);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is no real audio, as the fake service only receives it. The known bytes let
        // transcribesAndStores check that the upload equals the file.
        file.write(QByteArray(2048, 'a'));
    }

    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        Clock::setNowProvider([this] { return m_now; });
        // Cloud, service and branch are new for each test and each data row, so request counts and
        // prepared answers do not carry over from one row to the next.
        m_cloud = std::make_unique<FakeSpeechCloud>();
        m_service = std::make_unique<GroqService>();
        m_service->setHost(m_cloud->host());
        m_service->setAPIKey(QStringLiteral("test-key"));
        m_branch = std::make_unique<CloudTranscription>();
        m_branch->service = m_service.get();
        // The events are cleared before wiring. The assignment keeps m_calls at the same address,
        // which the wired lambdas hold.
        m_calls = {};
        m_calls.wire(*m_branch);
    }

    void cleanup() { Clock::reset(); }

    void formatCloudSegments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QList<Segment>>>("segments");
        QTest::addColumn<std::optional<QList<Word>>>("words");
        QTest::addColumn<bool>("wordTimestamps");
        QTest::addColumn<QString>("expected");
        const std::optional<QList<Word>> noWords;
        // Starts are cut down to whole seconds, not rounded: 65.9 gives 1:05. The answer's own
        // text is passed over when segments are there.
        QTest::newRow("segments as timed lines") << "ignored"
                                                 << std::optional(QList<Segment>{{0.4, 2, " Hello there. "}, {65.9, 70, "\nSecond\t"}})
                                                 << noWords << false << "[0:00] Hello there.\n[1:05] Second";
        QTest::newRow("blank segments give no line") << "ignored"
                                                     << std::optional(QList<Segment>{{1, 2, "  "}, {3, 4, "kept"}, {5, 6, "\n"}})
                                                     << noWords << false << "[0:03] kept";
        // Segments that are present but blank give an empty result; the formatter does not fall
        // back to the answer's text here, unlike in the next rows.
        QTest::newRow("all segments blank") << "text" << std::optional(QList<Segment>{{1, 2, " "}}) << noWords << false
                                            << "";
        QTest::newRow("no segments: trimmed text") << "  plain words \n" << std::optional<QList<Segment>>() << noWords
                                                   << false << "plain words";
        QTest::newRow("empty segment list: trimmed text") << " plain " << std::optional(QList<Segment>{}) << noWords
                                                          << false << "plain";
        QTest::newRow("blank text, no segments") << " \n " << std::optional<QList<Segment>>() << noWords << false << "";
        // Minutes run on past 59 with no hour field: 3725 whole seconds are 62 minutes and 5
        // seconds.
        QTest::newRow("hour-long start") << "" << std::optional(QList<Segment>{{3725.99, 3727, "late"}}) << noWords
                                         << false << "[62:05] late";
        // For the segment from 3.0 to 4.0 the window is 2.95 to 4.05. "early" starts at 2.96 and
        // "inside" ends at 4.04, so both belong; "over" ends at 4.06 and "next" at 4.5, so both
        // drop out.
        const QList<Word> words{{"early", 2.96, 3.4}, {"inside", 3.5, 4.04}, {"over", 3.9, 4.06}, {"next", 4.1, 4.5}};
        QTest::newRow("words within 0.05 s of the segment") << ""
                                                            << std::optional(QList<Segment>{{3.0, 4.0, "seg"}})
                                                            << std::optional(words) << true << "[0:03] early(2.96) inside(3.50)";
        QTest::newRow("word timestamps off") << "" << std::optional(QList<Segment>{{3.0, 4.0, "seg"}})
                                             << std::optional(words) << false << "[0:03] seg";
        QTest::newRow("no word belongs: segment text") << "" << std::optional(QList<Segment>{{10, 11, "alone"}})
                                                       << std::optional(words) << true << "[0:10] alone";
        QTest::newRow("no word list") << "" << std::optional(QList<Segment>{{10, 11, "alone"}}) << noWords << true
                                      << "[0:10] alone";
        // A negative start is shown as 0:00. A start too large for a 32-bit int stops at
        // 2147483647 seconds, which is 35791394 minutes and 7 seconds.
        QTest::newRow("negative and huge starts") << ""
                                                  << std::optional(QList<Segment>{{-3, 1, "before"}, {1e12, 1e12, "far"}})
                                                  << noWords << false << "[0:00] before\n[35791394:07] far";
    }
    void formatCloudSegments()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QList<Segment>>, segments);
        QFETCH(std::optional<QList<Word>>, words);
        QFETCH(bool, wordTimestamps);
        QFETCH(QString, expected);
        // The result is decoded from JSON text instead of being filled in by hand, so the rows
        // also cover how absent and empty lists are decoded.
        const GroqTranscriptionResult result = GroqTranscriptionResult::decode(answer(text, segments, words));
        QCOMPARE(CloudTranscription::formatCloudSegments(result, wordTimestamps), expected);
    }

    // The status by task, one identical request for both tasks, the lines
    // logged and the transcript stored, the area at rest, the row, preview
    // and save in that order.
    void transcribesAndStores_data()
    {
        QTest::addColumn<DecodingTask>("task");
        QTest::addColumn<QString>("status");
        QTest::newRow("transcribe") << DecodingTask::transcribe << "Transcribing via Groq…";
        QTest::newRow("translate") << DecodingTask::translate << "Translating via Groq…";
    }
    void transcribesAndStores()
    {
        QFETCH(DecodingTask, task);
        QFETCH(QString, status);
        // The padded segment text and the word list say the same thing, so the stored line shows
        // which one was used: only the words carry their start times in brackets.
        m_cloud->answerJSON(answer(QStringLiteral("Hello world"), QList<Segment>{{1.2, 2.5, " Hello world "}},
                                   QList<Word>{{QStringLiteral("Hello"), 1.2, 1.6}, {QStringLiteral("world"), 1.7, 2.5}}));
        const VoiceRecordingPtr made = recording();
        LogMark log;
        QCOMPARE(run(made, task, QStringLiteral("de"), true), QStringLiteral("ok"));

        QCOMPARE(made->transcription, QStringLiteral("[0:01] Hello(1.20) world(1.70)"));
        QVERIFY(!made->isTranscribing);
        // Comparing the whole list also catches a repeated or additional call. The save comes
        // last, after the transcript is stored and the progress has ended.
        QCOMPARE(m_calls.events, (QStringList{QStringLiteral("status:") + status, QStringLiteral("end:finished"),
                                              QStringLiteral("reloadRow"), QStringLiteral("refresh"),
                                              QStringLiteral("save")}));
        // The language and the word timestamp flag are logged as passed in. Both durations are
        // zero because the clock stands still.
        QCOMPARE(log.messages(),
                 (QStringList{QStringLiteral("[Groq] Transcription started (duration=12.3s, lang=de, wordTs=true)"),
                              QStringLiteral("[Groq] Done in 0.00s | Total: 0.00s | Result: [0:01] Hello(1.20) world(1.70)…")}));
        QCOMPARE(m_cloud->requests().size(), 1);
        const FakeSpeechCloud::Request request = m_cloud->requests().first();
        QCOMPARE(request.fields("language"), QList<QByteArray>{"de"});
        // No task is sent: translating changes only the status.
        QVERIFY(request.fields("task").isEmpty());
        QCOMPARE(request.file()->data, QByteArray(2048, 'a'));
    }

    void emptyAnswersStoreNoSpeech_data()
    {
        QTest::addColumn<QByteArray>("body");
        // The two rows reach an empty transcript by different routes: here the segments decide and
        // the text "x" is ignored, below there are no segments and the text itself is blank.
        QTest::newRow("blank segments") << answer(QStringLiteral("x"), QList<Segment>{{0, 1, " "}, {1, 2, "\n"}});
        QTest::newRow("blank text, no segments") << answer(QStringLiteral("  "), std::nullopt);
    }
    void emptyAnswersStoreNoSpeech()
    {
        QFETCH(QByteArray, body);
        m_cloud->answerJSON(body);
        const VoiceRecordingPtr made = recording();
        QCOMPARE(run(made), QStringLiteral("ok"));
        QCOMPARE(made->transcription, QStringLiteral("(no speech detected)"));
        // The placeholder is saved like any transcript, so an answer without speech still counts
        // as a finished job.
        QVERIFY(m_calls.events.contains(QStringLiteral("save")));
    }

    // The texts of the recording's earlier segments are composed in front
    // of the cloud's text instead of being dropped.
    void earlierTextsComeFirst()
    {
        m_cloud->answerJSON(answer(QStringLiteral("last part"), std::nullopt));
        const VoiceRecordingPtr made = recording();
        QCOMPARE(run(made, DecodingTask::transcribe, std::nullopt, false, {QStringLiteral("first part")}),
                 QStringLiteral("ok"));
        QCOMPARE(made->transcription, QStringLiteral("first part\nlast part"));
    }

    // Cancelled while the request runs: the answer is dropped, nothing is
    // stored or saved. The service's failures come through unchanged.
    void cancelAndFailuresChangeNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("outcome");
        // The service would answer this request with success, so only the cancel can explain the
        // outcome.
        QTest::newRow("cancelled during the request") << 200 << true << true << "cancelled";
        // The word "busy" has to match the body that the test gives the service for a status other
        // than 200, since the error's description is compared in full.
        QTest::newRow("service error") << 500 << true << false
                                       << "GroqError: " + GroqError::requestFailed(500, QStringLiteral("busy")).localizedDescription();
        QTest::newRow("no key") << 200 << false << false << "GroqError: " + GroqError::missingAPIKey().localizedDescription();
    }
    void cancelAndFailuresChangeNothing()
    {
        QFETCH(int, status);
        QFETCH(bool, withKey);
        QFETCH(bool, cancel);
        QFETCH(QString, outcome);
        m_cloud->answer(FakeSpeechCloud::transcriptionsPath,
                        {.status = status,
                         .contentType = status == 200 ? "application/json" : "text/plain",
                         .body = status == 200 ? answer(QStringLiteral("words"), std::nullopt) : QByteArray("busy")});
        if (!withKey)
            m_service->setAPIKey(QString());
        const VoiceRecordingPtr made = recording();
        QCOMPARE(run(made, DecodingTask::transcribe, std::nullopt, false, {}, cancel), outcome);
        QCOMPARE(made->transcription, CloudTranscription::statusText(DecodingTask::transcribe));
        // The flag stays set and no "end" event follows: after an error the branch leaves the
        // recording as the status call left it, and ending the job is up to its caller.
        QVERIFY(made->isTranscribing);
        // The row without a key expects this event too, so the status has to be shown before the
        // missing key is reported.
        QCOMPARE(m_calls.events, QStringList{QStringLiteral("status:Transcribing via Groq…")});
    }
};

ZX_TEST_MAIN(TestCloudTranscription)
#include "TestCloudTranscription.moc"
