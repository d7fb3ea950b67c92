// The Clipboard tab's voice memo on the real page: the microphone of a
// private sound server, the on-device recogniser with its packaged model,
// the real clipboard manager and store.

#include "ClipboardViewFixture.h"

#include "../support/FakeModelHub.h"
#include "../support/HeldMove.h"
#include "../support/LogMark.h"
#include "../support/PulseAudioDaemon.h"
#include "../support/RecordingProgress.h"
#include "../support/SpeechFixtures.h"
#include "../support/TestMain.h"

#include "ClipboardView/ClipboardListModel.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/AppPaths.h"
#include "Platform/Permissions.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/ClipboardVoiceMemo.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace SpeechFixtures;

class TestClipboardVoiceMemo : public QObject, public ClipboardViewFixture {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QString m_sentence;

    ClipboardVoiceMemo& memo() { return *page->voiceMemo; }

    // Records while `during` runs (at least `seconds`), then stops. From
    // the click on: `sinceStart`, for `during` to see how far it got.
    QElapsedTimer sinceStart;
    void record(const std::function<void()>& during, double seconds)
    {
        sinceStart.start();
        memo().micButtonClicked();
        QVERIFY(memo().isVoiceRecording());
        QElapsedTimer elapsed;
        elapsed.start();
        if (during)
            during();
        while (elapsed.elapsed() < qint64(seconds * 1000))
            QTest::qWait(20);
        memo().micButtonClicked();
        QVERIFY(!memo().isVoiceRecording());
    }

    void waitForTranscriptions()
    {
        QTRY_COMPARE_WITH_TIMEOUT(memo().transcriptionsRunning(), 0, 120000);
        settlePage();
    }

    std::vector<EventRecord> voiceEvents()
    {
        return pool->read([](Database& db) {
            return Records::fetchAll<EventRecord>(db, QStringLiteral("channel = 'voice.items'"));
        });
    }

    QStringList historyTexts()
    {
        QStringList texts;
        for (const ClipboardItemPtr& item : m_manager->historySnapshot())
            texts << item->content().toString();
        return texts;
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_sentence = m_pulse.speech(firstSentence, QStringLiteral("first"));
        QVERIFY(!m_sentence.isEmpty());
    }

    void init()
    {
        QVERIFY(m_pulse.reset());
        startPage();
        Permissions::setMicrophoneAnswer(true);
        makePage();
    }

    void cleanup()
    {
        endPage();
        Permissions::setMicrophoneAnswer(std::nullopt);
    }

    // A spoken sentence becomes the first clipboard item, in place of its
    // placeholder, and a voice recording whose file holds the WAV bytes.
    void sentenceBecomesFirstItemAndVoiceRecording()
    {
        LogMark log;
        record(
            [&] {
                QVERIFY(m_pulse.play(m_sentence, QStringLiteral("zxmic")));
                // The tail of the sentence is in the file before the stop.
                QVERIFY(memo().recordingURL());
                QVERIFY(RecordingProgress::covers(*memo().recordingURL(), sinceStart, 300));
            },
            1.0);
        QCOMPARE(historyTexts().value(0), QStringLiteral("Transcribing..."));
        const QUuid placeholder = m_manager->historySnapshot().front()->id;
        QVERIFY2(QStringList({QStringLiteral("Transcribing..."), QStringLiteral("Downloading model...")})
                     .contains(page->statusLabel->text()),
                 qPrintable(page->statusLabel->text()));
        waitForTranscriptions();
        QCOMPARE(page->statusLabel->text(), page->listModel->statusText());

        const ClipboardItemPtr first = m_manager->historySnapshot().front();
        QCOMPARE(first->id, placeholder);
        QVERIFY2(heard(first->content().toString(), firstWords), qPrintable(first->content().toString()));
        QCOMPARE(page->selectedRow(), 0);

        const std::vector<EventRecord> events = voiceEvents();
        QCOMPARE(events.size(), size_t(1));
        QCOMPARE(events.front().content, first->content().toString());
        QCOMPARE(events.front().contentPath, std::optional(events.front().id + QStringLiteral(".m4a")));
        QFile audio(VoicePersistence::audioDirectory() + u'/' + *events.front().contentPath);
        QVERIFY(audio.open(QIODevice::ReadOnly));
        QCOMPARE(audio.read(4), QByteArray("RIFF"));
        QVERIFY(log.messages().contains(QStringLiteral("Clipboard: started voice recording")));
        // Nothing of the memo is left in the temporary folder.
        QVERIFY(!memo().recordingURL());
        QCOMPARE(QDir(AppPaths::temporaryDirectory()).entryList({QStringLiteral("*clip*.wav")}), QStringList());
    }

    // A memo whose transcript arrives while the database moves to another
    // file: its recording is stored once the move is over, and listed.
    void memoEndingDuringAMoveIsStoredAfterIt()
    {
        const QByteArray audio = QByteArray("RIFF") + QByteArray(400, '\0');
        {
            HeldMove move(*pool);
            QVERIFY(move.waitUntilHeld());
            memo().applyTranscription(QStringLiteral("said during a move"), nullptr, audio, 1.5);
            move.release();
            QVERIFY(!move.releasedByWatchdog());
        }
        settlePage();
        QTRY_COMPARE(voiceEvents().size(), size_t(1));
        const std::vector<EventRecord> listed =
            pool->read([](Database& db) { return EventRecord::fetchVoiceItems(db, false); });
        QCOMPARE(listed.size(), size_t(1));
        QCOMPARE(listed.front().content, std::optional<QString>(QStringLiteral("said during a move")));
        QFile file(VoicePersistence::audioDirectory() + u'/' + listed.front().contentPath.value_or(QString()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), audio);
        QCOMPARE(historyTexts().value(0), QStringLiteral("said during a move"));
    }

    // Start and stop within half a second: nothing is added.
    void shortMemoAddsNothing()
    {
        LogMark log;
        record({}, 0.1);
        settlePage();
        QVERIFY(log.messages().contains(QStringLiteral("Clipboard: recording too short, discarding")));
        QCOMPARE(historyTexts(), QStringList());
        QCOMPARE(memo().transcriptionsRunning(), 0);
    }

    // The user had copied the placeholder's very text: the memo's add folds
    // into that item, so the memo has no placeholder of its own and never
    // deletes or overwrites the user's item.
    void equalItemIsNeverTakenForThePlaceholder()
    {
        addText(QStringLiteral("Transcribing..."));
        const QUuid users = m_manager->historySnapshot().front()->id;
        record({}, 1.0); // silence: no speech
        waitForTranscriptions();
        QCOMPARE(historyTexts(), QStringList{QStringLiteral("Transcribing...")});
        QCOMPARE(m_manager->historySnapshot().front()->id, users);
        QCOMPARE(voiceEvents().size(), size_t(0));
    }

    // A model that cannot be made ready: the placeholder goes, the status
    // reads the failure, then the item count again.
    void failureRemovesPlaceholderAndShowsStatus()
    {
        FakeModelHub hub; // publishes nothing
        WhisperModelService::shared().clearPipe();
        WhisperModelService::shared().setHubAddress(hub.address());
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), QStringLiteral("large-v3-turbo"));
        memo().failureStatusMs = 300;
        LogMark log;
        record({}, 0.8);
        QTRY_COMPARE_WITH_TIMEOUT(page->statusLabel->text(), QStringLiteral("Transcription failed"), 60000);
        QCOMPARE(historyTexts(), QStringList());
        QTRY_VERIFY(page->statusLabel->text() != QStringLiteral("Transcription failed"));
        QVERIFY(log.messages().filter(QStringLiteral("Clipboard: transcription failed: ")).size() == 1);
        WhisperModelService::shared().setHubAddress(QUrl());
        UserDefaults::shared().remove(QStringLiteral("WhisperModel"));
        waitForTranscriptions();
    }

    void decodingOptionsFollowOnlyTheLanguage_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("language");
        QTest::newRow("unset") << QVariant() << QString();
        QTest::newRow("auto") << QVariant(QStringLiteral("auto")) << QString();
        QTest::newRow("german") << QVariant(QStringLiteral("de")) << QStringLiteral("de");
    }

    void decodingOptionsFollowOnlyTheLanguage()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, language);
        UserDefaults::shared().set(QStringLiteral("WhisperTemperature"), 0.9);
        if (setting.isValid())
            UserDefaults::shared().set(QStringLiteral("WhisperLanguage"), setting);
        const DecodingOptions options = ClipboardVoiceMemo::decodingOptions();
        QCOMPARE(options.language.value_or(QString()), language);
        QCOMPARE(options.detectLanguage, language.isEmpty());
        QCOMPARE(options.temperature, 0.0f);
        QCOMPARE(options.task, DecodingTask::transcribe);
        QVERIFY(!options.suppressBlank);
        QVERIFY(!options.wordTimestamps);
        QCOMPARE(options.noSpeechThreshold, std::optional(0.6f));
    }

    void meterLevelsAndBars()
    {
        QCOMPARE(ClipboardVoiceMemo::levelFromPower(-160), 0.0);
        QCOMPARE(ClipboardVoiceMemo::levelFromPower(-50), 0.0);
        QCOMPARE(ClipboardVoiceMemo::levelFromPower(-25), 0.5);
        QCOMPARE(ClipboardVoiceMemo::levelFromPower(0), 1.0);
        QCOMPARE(ClipboardVoiceMemo::levelFromPower(std::nanf("")), 0.0);
        QCOMPARE(ClipboardVoiceMemo::barHeight(2, 1.0, 1.0), 20.0);
        QCOMPARE(ClipboardVoiceMemo::barHeight(0, 1.0, 1.0), 12.0);
        QCOMPARE(ClipboardVoiceMemo::barHeight(7, 1.0, 1.0), 14.0);
        QCOMPARE(ClipboardVoiceMemo::barHeight(2, 0.0, 1.0), 3.0);
    }
};

ZX_TEST_MAIN(TestClipboardVoiceMemo)
#include "TestClipboardVoiceMemo.moc"
