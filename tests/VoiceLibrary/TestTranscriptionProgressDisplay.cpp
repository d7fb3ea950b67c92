// The transcription progress display without widgets: the start texts, the
// 0.3 s throttles of model and partial-text reports on a fake clock, partial
// text gathered over recogniser windows, chunk fractions, reports from
// another thread, a failure that puts the area away and keeps its text,
// and the floating indicator hidden only for the recording that put it up.

#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "RecordingWindowLevel.h"
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceLibrary/TranscriptionProgressDisplay.h"

#include <QThread>
#include <QTimeZone>
#include <thread>

namespace {
const QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
constexpr int timeoutMs = ZX_TRY_TIMEOUT_MS;
} // namespace

class TestTranscriptionProgressDisplay : public QObject {
    Q_OBJECT

    RecordingWindowLevel m_levels;
    QDateTime m_now = start;

    // A display with its redraws written down: every `changed` with the
    // display then, every row reload with the row's text then.
    struct Watched {
        TranscriptionProgressDisplay display;
        QList<TranscriptionProgressDisplay::Display> shown;
        QStringList rows;
        int refreshes = 0;
        bool offMainThread = false;

        Watched()
        {
            display.selectedModel = QStringLiteral("base");
            display.changed = [this] {
                shown.append(display.display());
                offMainThread |= QThread::currentThread() != qApp->thread();
            };
            display.reloadRow = [this](const VoiceRecordingPtr& recording) {
                rows.append(recording->transcription);
                offMainThread |= QThread::currentThread() != qApp->thread();
            };
            display.refreshRecording = [this](const VoiceRecordingPtr&) { ++refreshes; };
        }
    };

    static VoiceRecordingPtr recording()
    {
        auto made = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), std::nullopt, 5.0);
        made->isTranscribing = true;
        return made;
    }

    void at(double seconds) { m_now = start.addMSecs(qRound64(seconds * 1000)); }

    static WhisperDownloadProgress report(WhisperPhase phase, double fraction = -1.0)
    {
        WhisperDownloadProgress progress;
        progress.phase = phase;
        progress.model = QStringLiteral("base");
        progress.fraction = fraction;
        progress.pct = fraction < 0 ? 0 : int(fraction * 100);
        progress.etaText = QStringLiteral("%1s left").arg(int((1 - fraction) * 10));
        return progress;
    }

private slots:
    void initTestCase()
    {
        Clock::setNowProvider([this] { return m_now; });
    }

    void cleanupTestCase()
    {
        Clock::reset();
        UserDefaults::shared().resetForTesting();
    }

    void init() { at(0); }

    void startState_data()
    {
        QTest::addColumn<int>("task");
        QTest::addColumn<bool>("coldStart");
        QTest::addColumn<QString>("cachedModel"); // empty: none cached
        QTest::addColumn<QString>("phase");
        const int transcribe = int(DecodingTask::transcribe);
        const int translate = int(DecodingTask::translate);
        QTest::newRow("warm") << transcribe << false << QString() << QStringLiteral("Transcribing…");
        QTest::newRow("warm translate") << translate << false << QString() << QStringLiteral("Translating…");
        QTest::newRow("cold, on disk") << transcribe << true << QStringLiteral("base")
                                       << QStringLiteral("Loading model 'base'…");
        QTest::newRow("cold, another model on disk")
            << translate << true << QStringLiteral("tiny") << QStringLiteral("Checking model 'base'…");
    }

    void startState()
    {
        QFETCH(int, task);
        QFETCH(bool, coldStart);
        QFETCH(QString, cachedModel);
        QFETCH(QString, phase);
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), QStringLiteral("base"));
        if (cachedModel.isEmpty())
            UserDefaults::shared().remove(QStringLiteral("WhisperModelCached"));
        else
            UserDefaults::shared().set(QStringLiteral("WhisperModelCached"), cachedModel);
        Watched w;

        w.display.showTranscriptionStart(DecodingTask(task), coldStart);

        TranscriptionProgressDisplay::Display expected;
        expected.containerVisible = true;
        expected.barIndeterminate = true;
        expected.barAnimating = true;
        expected.phaseText = phase;
        QCOMPARE(w.shown, QList{expected});
        QVERIFY(w.rows.isEmpty());
    }

    // Download reports every 0.1 s: the labels change at most every 0.3 s;
    // each change of phase is shown at once.
    void modelReportsThrottled()
    {
        Watched w;
        const auto callback = w.display.modelProgressCallback();
        const QList<std::pair<double, WhisperDownloadProgress>> reports{
            {0.00, report(WhisperPhase::checking)},
            {0.05, report(WhisperPhase::downloading, 0.1)},
            {0.15, report(WhisperPhase::downloading, 0.2)},
            {0.25, report(WhisperPhase::downloading, 0.3)},
            {0.35, report(WhisperPhase::downloading, 0.42)},
            {0.45, report(WhisperPhase::downloading, 0.5)},
            {0.55, report(WhisperPhase::downloading, 0.6)},
            {0.65, report(WhisperPhase::downloading, 0.7)},
            {0.70, report(WhisperPhase::loading)},
        };
        for (const auto& [seconds, progress] : reports) {
            at(seconds);
            callback(progress);
        }
        TestEnvironment::drainMainQueue();

        QStringList phases, percentages;
        for (const auto& shown : w.shown) {
            phases << shown.phaseText;
            percentages << shown.percentageText;
        }
        // 0.05 shown; 0.15, 0.25 and 0.35 within 0.3 s of it; 0.45 shown,
        // 0.55 and 0.65 within 0.3 s of that; loading at once.
        QCOMPARE(phases, (QStringList{"Checking 'base'…", "Downloading 'base'…", "Downloading 'base'…",
                                      "Loading model 'base'…"}));
        QCOMPARE(percentages, (QStringList{"", "10%", "50%", ""}));
        const auto& downloading = w.shown.at(2);
        QVERIFY(!downloading.barIndeterminate);
        QCOMPARE(downloading.barValue, 0.5);
        QCOMPARE(downloading.remainingTimeText, QStringLiteral("5s left"));
        const auto& loading = w.shown.last();
        QVERIFY(loading.barIndeterminate && loading.barAnimating);
        QVERIFY(loading.percentageText.isEmpty() && loading.remainingTimeText.isEmpty());
    }

    // Partial text over two windows A and B: first "A…", later "A B…";
    // reports within 0.3 s of the last shown one are dropped, a report of
    // control tokens only changes nothing.
    void liveTextOverWindows()
    {
        Watched w;
        VoiceRecordingPtr row = recording();
        const auto callback = w.display.liveProgressCallback(row);
        const auto send = [&](double seconds, int window, const QString& text) {
            at(seconds);
            callback(TranscriptionProgress{text, window});
        };

        send(0.0, 0, QStringLiteral("<|en|><|0.00|>"));
        send(0.5, 0, QStringLiteral("<|0.00|> Hello"));
        send(0.6, 0, QStringLiteral("Hello there"));
        send(0.7, 1, QStringLiteral("Second"));
        send(1.0, 1, QStringLiteral("Second window <|1.20|>"));
        send(1.1, 1, QStringLiteral("Second window ends"));
        TestEnvironment::drainMainQueue();

        QCOMPARE(w.rows, (QStringList{"Hello…", "Hello there Second window…"}));
        QCOMPARE(row->transcription, QStringLiteral("Hello there Second window…"));
        QCOMPARE(w.refreshes, 2);
        QVERIFY(w.shown.isEmpty());
    }

    void liveTextTokensOnlyChangesNothing()
    {
        Watched w;
        VoiceRecordingPtr row = recording();
        const auto callback = w.display.liveProgressCallback(row);
        callback(TranscriptionProgress{QStringLiteral("  <|startoftranscript|> "), 0});
        TestEnvironment::drainMainQueue();
        QVERIFY(w.rows.isEmpty());
        QCOMPARE(row->transcription, QStringLiteral("Transcribing..."));
    }

    // Every chunk report is shown: the second of four shows the bar a
    // quarter full.
    void chunkProgress()
    {
        Watched w;
        VoiceRecordingPtr row = recording();
        w.display.showTranscriptionStart(DecodingTask::transcribe, false);
        const auto callback = w.display.chunkProgressCallback(row);
        callback(QStringLiteral("Transcribing chunk 1/4…"), 0.0);
        callback(QStringLiteral("Transcribing chunk 2/4…"), 0.25);
        TestEnvironment::drainMainQueue();

        QCOMPARE(w.rows, (QStringList{"Transcribing chunk 1/4…", "Transcribing chunk 2/4…"}));
        const auto& last = w.shown.last();
        QCOMPARE(last.phaseText, QStringLiteral("Transcribing chunk 2/4…"));
        QVERIFY(!last.barIndeterminate);
        QCOMPARE(last.barValue, 0.25);
    }

    // Reports from the recogniser's thread, far more than the throttle
    // lets through: the display and the row change on the main thread only.
    void reportsFromAnotherThread()
    {
        Clock::reset();
        Watched w;
        w.display.throttleIntervalMs = 20;
        VoiceRecordingPtr row = recording();
        const auto live = w.display.liveProgressCallback(row);
        const auto model = w.display.modelProgressCallback();
        std::thread recogniser([&] {
            for (int i = 0; i < 400; ++i) {
                model(report(WhisperPhase::downloading, i / 400.0));
                live(TranscriptionProgress{QStringLiteral("word %1").arg(i), i / 50});
                std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
        });
        recogniser.join();
        TestEnvironment::drainMainQueue();
        Clock::setNowProvider([this] { return m_now; });

        QVERIFY(!w.rows.isEmpty());
        QVERIFY(!w.shown.isEmpty());
        QVERIFY(w.rows.size() < 400);
        QVERIFY(!w.offMainThread);
        QVERIFY(row->transcription.endsWith(QStringLiteral("…")));
    }

    // A report that arrives after the view went away is dropped.
    void reportAfterTheDisplayIsGone()
    {
        VoiceRecordingPtr row = recording();
        int reloads = 0;
        SpeechRecognizer::ProgressCallback live;
        std::function<void(const QString&, double)> chunks;
        {
            TranscriptionProgressDisplay display;
            display.reloadRow = [&reloads](const VoiceRecordingPtr&) { ++reloads; };
            live = display.liveProgressCallback(row);
            chunks = display.chunkProgressCallback(row);
            live(TranscriptionProgress{QStringLiteral("queued before"), 0});
        }
        live(TranscriptionProgress{QStringLiteral("after"), 1});
        chunks(QStringLiteral("Transcribing chunk 1/2…"), 0.0);
        TestEnvironment::drainMainQueue();
        QCOMPARE(reloads, 0);
        QCOMPARE(row->transcription, QStringLiteral("Transcribing..."));
    }

    // Status texts go to the phase label and, but for the phase alone, to
    // the row; a failure puts the area away at once (no still bar, no
    // Cancel with nothing to cancel) and keeps its text until the next job.
    void statusTextsAndTheAreaLifecycle()
    {
        Watched w;
        VoiceRecordingPtr row = recording();
        w.display.showTranscriptionStart(DecodingTask::transcribe, false);
        w.display.showTranscribingStatus(QStringLiteral("Transcribing dual track…"), row);
        QCOMPARE(w.display.display().phaseText, QStringLiteral("Transcribing dual track…"));
        QCOMPARE(row->transcription, QStringLiteral("Transcribing dual track…"));

        w.display.showChannelStatus(QStringLiteral("Transcribing mic…"), QStringLiteral("Transcribing mic track…"), row);
        QCOMPARE(w.display.display().phaseText, QStringLiteral("Transcribing mic…"));
        QCOMPARE(row->transcription, QStringLiteral("Transcribing mic track…"));
        QVERIFY(w.display.display().barAnimating);

        w.display.showTranscriptionPhase(QStringLiteral("Merging…"));
        QCOMPARE(row->transcription, QStringLiteral("Transcribing mic track…"));
        QCOMPARE(w.rows.size(), 2);

        w.display.showTranscriptionFailure(QStringLiteral("Transcription failed: no model"));
        QVERIFY(!w.display.display().containerVisible);
        QVERIFY(!w.display.display().spinnerVisible);
        QVERIFY(!w.display.display().barAnimating);
        QCOMPARE(w.display.display().failureText, QStringLiteral("Transcription failed: no model"));

        w.display.showTranscriptionStart(DecodingTask::transcribe, false);
        QCOMPARE(w.display.display().phaseText, QStringLiteral("Transcribing…"));
        QCOMPARE(w.display.display().failureText, QString());
        w.display.endTranscriptionProgress(true);
        QVERIFY(!w.display.display().containerVisible);
        QVERIFY(!w.display.display().barAnimating);
        QCOMPARE(w.shown.size(), 7);
    }

    void indicatorHiddenOnlyForItsRecording()
    {
        RecordingIndicator& indicator = RecordingIndicator::shared();
        TranscriptionProgressDisplay display;
        VoiceRecordingPtr older = recording();
        VoiceRecordingPtr newer = recording();

        // A newer recording runs: the end of the older job leaves it up.
        indicator.show();
        display.capsuleRecordingId = older->id;
        display.hideTranscriptionProgress(older);
        QVERIFY(indicator.state().hasPanel());
        QVERIFY(!display.capsuleRecordingId);

        indicator.showTranscribing();
        display.capsuleRecordingId = newer->id;
        display.hideTranscriptionProgress(older);
        QVERIFY(indicator.state().hasPanel());
        QCOMPARE(display.capsuleRecordingId, std::optional<QUuid>(newer->id));

        display.hideTranscriptionProgress(newer);
        QVERIFY(!indicator.state().hasPanel());
        QVERIFY(!display.capsuleRecordingId);
    }
};

ZX_TEST_MAIN(TestTranscriptionProgressDisplay)
#include "TestTranscriptionProgressDisplay.moc"
