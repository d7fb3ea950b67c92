// Recording where no sound server runs: whichever way a recording is asked
// for, the record button or the voice hot key, nothing records and the
// Voice tab says why; the hot key brings the window up on the Voice tab to
// say it. The set-up window's Microphone row says it too.

#include "LogMark.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/UserDefaults.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Shell/PermissionsViewController.h"
#include "Kit/KeyableWindow.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceLibrary/VoiceManagerViewController.h"
#include "WholeText.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

namespace {
const QString reason = QStringLiteral("No sound server answered, so there is no microphone to record from");
const QString why =
    QStringLiteral("Cannot start the recording: no sound server answered, so there is no microphone to record from");
} // namespace

class TestRecordingWithoutSoundServer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    static void verifyNothingRecords(const VoiceManagerViewController& page)
    {
        QVERIFY(!page.isRecording());
        QVERIFY(page.voiceRecordings.empty());
        QVERIFY(!RecordingIndicator::shared().state().hasPanel());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Nothing answers there, and no server of the machine is asked.
        qputenv("PULSE_SERVER", ("unix:" + m_dir.filePath("nobody-here")).toUtf8());
    }

    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        UserDefaults::shared().set(QStringLiteral("RecordingMode"), QStringLiteral("mic"));
    }

    void cleanup()
    {
        RecordingIndicator::shared().hide();
        TestEnvironment::drainMainQueue();
    }

    // The record button: the reason under the search bar, whole; pressed
    // again, the same.
    void theRecordButtonSaysWhy()
    {
        LogMark log;
        VoiceManagerViewController page;
        page.resize(600, 420);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(!page.messageLabel->isVisible());

        for (int press = 0; press < 2; ++press) {
            page.micButton->click();
            QTRY_VERIFY(page.messageLabel->isVisible());
            QCOMPARE(page.messageLabel->text(), why);
            QTRY_VERIFY(showsWholeText(page.messageLabel));
            QCOMPARE(visiblePart(page.messageLabel), page.messageLabel->rect());
            verifyNothingRecords(page);
        }
        QVERIFY(log.messages().contains(reason));
    }

    // The voice hot key with the window hidden: the window comes up on the
    // Voice tab, which says why.
    void theVoiceHotKeyShowsTheVoiceTabSayingWhy()
    {
        RecordingWindowLevel levels;
        RecordingWorkspace workspace;
        RecordingPasteSynthesizer paste;
        AppDelegate delegate;
        delegate.setupWindow();
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(delegate.window->contentWidget());
        QVERIFY(tabs && tabs->voiceManagerViewController);
        VoiceManagerViewController& voice = *tabs->voiceManagerViewController;
        QVERIFY(!delegate.window->isVisible());

        QCOMPARE(delegate.carbonHotKeyHandler(AppDelegate::hotKeySignature, 3), HotKeyCenter::noErr);
        QTRY_VERIFY(delegate.window->isVisible());
        QTRY_VERIFY(voice.isVisible());
        QCOMPARE(tabs->selectedPage(), &voice);
        QVERIFY(voice.messageLabel->isVisible());
        QCOMPARE(voice.messageLabel->text(), why);
        verifyNothingRecords(voice);
    }

    // The set-up window's Microphone row: its Request says why in the row.
    void theMicrophoneRequestSaysWhy()
    {
        PermissionsViewController page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const PermissionsViewController::RowView& row = page.rows().at(1);
        QVERIFY(!row.note->isVisible());
        row.button->click();
        QTRY_VERIFY(row.note->isVisible());
        QCOMPARE(row.note->text(), reason);
        QCOMPARE(row.statusSymbol->text(), QStringLiteral("○"));
        QTRY_VERIFY(showsWholeText(row.note));
    }
};

ZX_TEST_MAIN(TestRecordingWithoutSoundServer)
#include "TestRecordingWithoutSoundServer.moc"
