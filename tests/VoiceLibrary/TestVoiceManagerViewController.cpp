// The Voice tab as one whole, offscreen: the real page over the
// application's database (a fresh SQLite file in the test's private
// folder), the microphone of a private sound server, the on-device
// recogniser with its packaged model, and the voice hot key of a real
// application delegate.

#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Kit/FullAreaButton.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/Permissions.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "Kit/SpinningProgressIndicator.h"
#include "VoiceLibrary/VoiceCellView.h"
#include "VoiceLibrary/VoiceListModel.h"
#include "VoiceLibrary/VoiceManagerViewController.h"
#include "AudioFixtures.h"
#include "PulseAudioDaemon.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "SpeechFixtures.h"
#include "TestMain.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextEdit>
#include <QToolButton>

using namespace SpeechFixtures;

class TestVoiceManagerViewController : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QString m_sentence;
    QByteArray m_tone;
    std::unique_ptr<VoiceManagerViewController> m_page;

    static DatabasePool& pool() { return DatabaseManager::shared().dbPool(); }

    static std::vector<EventRecord> voiceEvents()
    {
        return pool().read([](Database& db) {
            return Records::fetchAll<EventRecord>(db, QStringLiteral("channel = 'voice.items'"));
        });
    }

    static QStringList opKinds(const QUuid& id)
    {
        QStringList kinds;
        for (const EventOpRecord& op : pool().read([&](Database& db) {
                 return Records::fetchAll<EventOpRecord>(db, QStringLiteral("eventId = ?"),
                                                         {UUIDString::string(id)}, QStringLiteral("rowid"));
             }))
            kinds << op.kind;
        return kinds;
    }

    static std::optional<QString> storedContent(const QUuid& id)
    {
        const auto event = pool().read([&](Database& db) { return EventRecord::fetchById(db, UUIDString::string(id)); });
        return event ? event->content : std::nullopt;
    }

    VoiceManagerViewController& page() { return *m_page; }

    // Free disk space of the test's choosing for the page's recordings: on
    // the machine's nearly full disk every start would put up the low-disk
    // alert, a modal dialog nobody answers here.
    static void givePlentyOfDisk(VoiceManagerViewController& voice)
    {
        voice.recordingControl.availableCapacity = [](const QString&) {
            return std::optional<qint64>(100'000'000'000);
        };
    }

    void makePage()
    {
        m_page = std::make_unique<VoiceManagerViewController>();
        givePlentyOfDisk(*m_page);
        m_page->resize(1000, 500);
        m_page->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    // Recordings with audio, listed in this order, saved through the page
    // as its own.
    QList<VoiceRecordingPtr> addRecordings(const QStringList& transcripts, std::optional<QByteArray> audio = {})
    {
        QList<VoiceRecordingPtr> made;
        for (auto transcript = transcripts.rbegin(); transcript != transcripts.rend(); ++transcript) {
            auto recording = std::make_shared<VoiceRecording>(*transcript, audio.value_or(m_tone), 0.5);
            page().voiceRecordings.insert(page().voiceRecordings.begin(), recording);
            made.prepend(recording);
        }
        page().saveVoiceRecordings();
        page().applyFilter();
        return made;
    }

    // The page's recording with that id now: a reload (the observation's
    // first delivery, say) replaces the objects.
    VoiceRecordingPtr current(const QUuid& id)
    {
        const VoiceRecordingPtr found = VoiceListModel::recordingAt(
            page().voiceRecordings, VoiceListModel::rowOfRecording(page().voiceRecordings, id));
        return found ? found : std::make_shared<VoiceRecording>(QString(), std::nullopt, 0);
    }

    QStringList shownTexts()
    {
        QStringList texts;
        for (int row = 0; row < page().listModel->rowCount(); ++row)
            texts << page().listModel->data(page().listModel->index(row, 0)).toString();
        return texts;
    }

    // Waits until the page's recording runs, lets `during` play (to its end
    // through the sound server), records at least `seconds` in all, and
    // stops through `toggle`.
    void recordThrough(VoiceManagerViewController& target, const std::function<void()>& toggle,
                       const std::function<void()>& during, double seconds)
    {
        toggle();
        QTRY_VERIFY_WITH_TIMEOUT(target.isRecording(), 30000);
        QElapsedTimer elapsed;
        elapsed.start();
        if (during)
            during();
        while (elapsed.elapsed() < qint64(seconds * 1000))
            QTest::qWait(20);
        toggle();
        QTRY_VERIFY_WITH_TIMEOUT(!target.isRecording() && !target.recordingControl.isFinishingRecording, 30000);
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_sentence = m_pulse.speech(firstSentence, QStringLiteral("first"));
        QVERIFY(!m_sentence.isEmpty());
        const QString tone = QDir::tempPath() + QStringLiteral("/tone.wav");
        QVERIFY(AudioFixtures::tone(tone, 0.5, 440));
        QFile file(tone);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_tone = file.readAll();
    }

    void init()
    {
        QVERIFY(m_pulse.reset());
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic"));
        UserDefaults::shared().set(QStringLiteral("VoiceTranscriptDelivery"), QStringLiteral("none"));
        Permissions::setMicrophoneAnswer(true);
        pool().write([](Database& db) {
            db.execute(QStringLiteral("DELETE FROM eventOp"));
            db.execute(QStringLiteral("DELETE FROM event"));
        });
    }

    void cleanup()
    {
        m_page.reset();
        RecordingIndicator::shared().hide();
        Permissions::setMicrophoneAnswer(std::nullopt);
        TestEnvironment::drainMainQueue();
    }

    // A sentence spoken into the microphone while the record button runs
    // becomes the first row's transcript, stored as a "voice.items" event
    // naming its audio file; the progress area and the indicator rest after.
    void recordedSentenceBecomesFirstRow()
    {
        makePage();
        QCOMPARE(page().statusLabel->text(), QStringLiteral("0 voice recordings"));
        recordThrough(
            page(), [this] { page().micButton->click(); },
            [this] { QVERIFY(m_pulse.playUntilHeard(m_sentence, QStringLiteral("zxmic"))); }, 1.0);
        QCOMPARE(page().voiceRecordings.size(), size_t(1));
        const VoiceRecordingPtr recording = page().voiceRecordings.front();
        QTRY_VERIFY_WITH_TIMEOUT(!recording->isTranscribing, 120000);
        QVERIFY2(heard(recording->transcription, firstWords), qPrintable(recording->transcription));
        QCOMPARE(page().filteredRecordings.front(), recording);
        QVERIFY2(heard(shownTexts().value(0), firstWords), qPrintable(shownTexts().value(0)));
        QCOMPARE(page().statusLabel->text(), QStringLiteral("1 voice recording"));

        const std::vector<EventRecord> events = voiceEvents();
        QCOMPARE(events.size(), size_t(1));
        QCOMPARE(events.front().id, UUIDString::string(recording->id));
        QCOMPARE(events.front().contentPath, std::optional(UUIDString::string(recording->id) + QStringLiteral(".m4a")));
        QCOMPARE(events.front().content, std::optional(recording->transcription));
        QVERIFY(!opKinds(recording->id).contains(QStringLiteral("delete")));

        QTRY_VERIFY(!RecordingIndicator::shared().state().hasPanel());
        QVERIFY(!page().downloadProgressContainer->isVisible());
        QVERIFY(!page().transcriptionSpinner->isVisible());
        QVERIFY(page().attachButton->isVisible());
        QVERIFY(!page().audioLevelContainer->isVisible());
    }

    // The search field narrows the list and the count as typed: any letter
    // case, regex characters as plain text, blank text showing everything.
    void searchNarrowsList_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("status");
        QTest::newRow("none") << QString() << QStringList{"Buy milk today", "Call mother", "milk (2%) and bread"}
                              << "3 voice recordings";
        QTest::newRow("any case") << "MILK" << QStringList{"Buy milk today", "milk (2%) and bread"}
                                  << "2 voice recordings";
        QTest::newRow("regex characters") << "(2%)" << QStringList{"milk (2%) and bread"} << "1 voice recording";
        QTest::newRow("nothing") << "tea" << QStringList{} << "0 voice recordings";
    }
    void searchNarrowsList()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, shown);
        QFETCH(QString, status);
        makePage();
        addRecordings({"Buy milk today", "Call mother", "milk (2%) and bread"});
        page().searchField->setFocus();
        QTest::keyClicks(page().searchField, search);
        QCOMPARE(shownTexts(), shown);
        QCOMPARE(page().statusLabel->text(), status);
        // The page made anew loads the same recordings from the store.
        m_page.reset();
        makePage();
        QCOMPARE(shownTexts().size(), 3);
    }

    // Space on the selected row makes it a favourite ("meta"), the row
    // menu's Delete removes it ("delete"), each as an operation of the log.
    void favouriteAndDeleteLeaveOperations()
    {
        makePage();
        const QList<VoiceRecordingPtr> made = addRecordings({"first note", "second note"});
        const VoiceRecordingPtr target = made.front();
        QCOMPARE(opKinds(target->id), QStringList());

        page().selectRow(0);
        page().tableView->setFocus();
        QTest::keyClick(page().tableView, Qt::Key_Space);
        QVERIFY(current(target->id)->isFavorite);
        QCOMPARE(opKinds(target->id), QStringList{QStringLiteral("meta")});
        page().showFavoritesTab();
        QCOMPARE(shownTexts(), QStringList{QStringLiteral("first note")});
        page().showRecentTab();

        std::unique_ptr<QMenu> menu(page().cellView->makeMoreMenu(page().listModel->index(0, 0), page().tableView));
        QVERIFY(menu);
        QAction* remove = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Delete"))
                remove = action;
        QVERIFY(remove);
        remove->trigger();
        QCOMPARE(opKinds(target->id), (QStringList{QStringLiteral("meta"), QStringLiteral("delete")}));
        QCOMPARE(shownTexts(), QStringList{QStringLiteral("second note")});
        QCOMPARE(page().voiceRecordings.size(), size_t(1));
        QCOMPARE(page().statusLabel->text(), QStringLiteral("1 voice recording"));
    }

    // Selecting a row shows its transcript in the preview without writing
    // anything and readies its audio for the play button; the user's edit there is stored after the save delay as a
    // "content" operation, and the row shows it.
    void previewEditSavedAfterDelay()
    {
        makePage();
        page().store.transcriptSaveIntervalMs = 50;
        const VoiceRecordingPtr target = addRecordings({"buy milk"}).front();
        const QRect row = page().tableView->visualRect(page().listModel->index(0, 0));
        QTest::mouseClick(page().tableView->viewport(), Qt::LeftButton, {}, row.center());
        QCOMPARE(page().previewTextView->toPlainText(), QStringLiteral("buy milk"));
        QVERIFY(page().playbackControlsContainer->isVisible());
        QTest::qWait(200); // longer than the save delay
        QCOMPARE(opKinds(target->id), QStringList());
        // The row's audio plays to its end from the play button.
        QTRY_VERIFY_WITH_TIMEOUT(page().voicePlayback.audioPlayer(), 30000);
        page().playButton->click();
        QCOMPARE(page().playButton->accessibleName(), QStringLiteral("Pause"));
        QVERIFY(!page().playButton->icon().isNull());
        QTRY_COMPARE_WITH_TIMEOUT(page().playButton->accessibleName(), QStringLiteral("Play"), 30000);

        page().previewTextView->setFocus();
        page().previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClicks(page().previewTextView, " and bread");
        QCOMPARE(page().previewTextView->toPlainText(), QStringLiteral("buy milk and bread"));
        QCOMPARE(current(target->id)->transcription, QStringLiteral("buy milk and bread"));
        QCOMPARE(shownTexts(), QStringList{QStringLiteral("buy milk and bread")});
        QTRY_COMPARE(opKinds(target->id), QStringList{QStringLiteral("content")});
        QCOMPARE(storedContent(target->id), std::optional(QStringLiteral("buy milk and bread")));
    }

    // The arrow keys walk the focus: search field, active list tab, list
    // (row 0 selected), preview and back; keys focused outside the page and
    // arrows with Shift are left alone.
    void arrowKeysWalkTheFocus()
    {
        makePage();
        addRecordings({"first note", "second note"});
        page().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get()));
        page().searchField->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), page().searchField);
        const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        };

        press(Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), page().searchField);
        press(Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), page().recentButton);
        press(Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget(), page().favoritesButton);
        QCOMPARE(shownTexts(), QStringList());
        press(Qt::Key_Left);
        QCOMPARE(QApplication::focusWidget(), page().recentButton);
        QCOMPARE(shownTexts().size(), 2);
        press(Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), page().tableView);
        QCOMPARE(page().selectedRecording(), page().filteredRecordings.front());
        press(Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget(), page().previewTextView);
        page().previewTextView->moveCursor(QTextCursor::Start);
        press(Qt::Key_Left);
        QCOMPARE(QApplication::focusWidget(), page().tableView);
        press(Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), page().recentButton);
        press(Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), page().searchField);
    }

    // The Transcribe tab runs the selected recording again; when that fails
    // (audio the recogniser cannot read, a language it does not know) the
    // transcript it had stays, in memory and stored; the progress area goes
    // away and the line under the search bar says what failed, until the
    // next run.
    void failedRetranscriptionKeepsTranscript_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("readableAudio");
        QTest::addColumn<QString>("reason");
        QTest::newRow("audio it cannot read") << "auto" << false << "";
        QTest::newRow("a language it does not know") << "ru" << true << "only English speech can be recognised";
    }
    void failedRetranscriptionKeepsTranscript()
    {
        QFETCH(QString, language);
        QFETCH(bool, readableAudio);
        QFETCH(QString, reason);
        UserDefaults::shared().set(QStringLiteral("WhisperLanguage"), language);
        auto restoreLanguage = qScopeGuard([] { UserDefaults::shared().remove(QStringLiteral("WhisperLanguage")); });
        makePage();
        const QByteArray audio = readableAudio ? m_tone : QByteArray("no audio in here");
        const QUuid id = addRecordings({"buy milk"}, audio).front()->id;
        page().selectRow(0);
        page().transcribeButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!current(id)->isTranscribing, 60000);
        QCOMPARE(current(id)->transcription, QStringLiteral("buy milk"));
        QCOMPARE(shownTexts(), QStringList{QStringLiteral("buy milk")});
        QVERIFY(!page().downloadProgressContainer->isVisible());
        QVERIFY(!page().transcriptionSpinner->isVisible());
        QVERIFY(page().messageLabel->isVisible());
        const QString said = page().messageLabel->text();
        QVERIFY2(said.startsWith(QStringLiteral("Transcription failed: ")) && said.contains(reason), qPrintable(said));
        QCOMPARE(storedContent(id), std::optional(QStringLiteral("buy milk")));
        QCOMPARE(opKinds(id), QStringList());

        // A next run that works takes the words back.
        if (readableAudio) {
            page().languagePopup->setCurrentIndex(0);
            emit page().languagePopup->activated(0);
            QTRY_VERIFY_WITH_TIMEOUT(!page().messageLabel->isVisible(), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(!current(id)->isTranscribing, 60000);
            QVERIFY(!page().messageLabel->isVisible());
        }
    }

    // The voice hot key of the application records on the Voice page of a
    // main window never shown: it starts, stops, and the recording is kept
    // and transcribed; the window stays hidden, the selected tab unchanged.
    void hotKeyRecordsWithoutTheTabShown()
    {
        RecordingWindowLevel levels;
        RecordingWorkspace workspace;
        RecordingPasteSynthesizer paste;
        auto delegate = std::make_unique<AppDelegate>();
        delegate->setupWindow();
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(delegate->window->contentWidget());
        QVERIFY(tabs && tabs->voiceManagerViewController);
        VoiceManagerViewController& voice = *tabs->voiceManagerViewController;
        givePlentyOfDisk(voice);
        const int selectedTab = tabs->selectedTabIndex;
        QVERIFY(!voice.isVisible());

        recordThrough(
            voice, [&] { delegate->toggleVoiceRecording(); },
            [this] { QVERIFY(m_pulse.playUntilHeard(m_sentence, QStringLiteral("zxmic"))); }, 1.0);
        QVERIFY(!delegate->window->isVisible());
        QCOMPARE(tabs->selectedTabIndex, selectedTab);
        QVERIFY(!voice.isVisible());
        QCOMPARE(voice.voiceRecordings.size(), size_t(1));
        const VoiceRecordingPtr recording = voice.voiceRecordings.front();
        QTRY_VERIFY_WITH_TIMEOUT(!recording->isTranscribing, 120000);
        QVERIFY2(heard(recording->transcription, firstWords), qPrintable(recording->transcription));
        QCOMPARE(voiceEvents().size(), size_t(1));
    }
};

ZX_TEST_MAIN(TestVoiceManagerViewController)
#include "TestVoiceManagerViewController.moc"
