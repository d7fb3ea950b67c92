/*
 * Plays the helper's side of an update install and checks what the installer does with it. A fake
 * helper sends progress frames over a real client link, and the tests read back the panel text,
 * the pending deadline, the alerts, the log and the URLs opened. Installer and client are shared
 * objects that outlive each test, so init() restores the long deadlines and empties the records,
 * while cleanup() ends an install still under way. A test calls start() first and then feeds
 * frames that carry the current request id.
 */
#include "AlertAboveMainWindow.h"
#include "FakeHelper.h"
#include "LogMark.h"
#include "ModalRuns.h"
#include "Platform/UUIDString.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "ScriptedAlerts.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "Shell/UpdateInstaller.h"
#include "Shell/UpdateProgressPanel.h"
#include "TestMain.h"

#include <QAbstractButton>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>

namespace {
// Distinct and long enough never to fire unless a test shortens one; a
// pending deadline's interval tells which stage armed it.
constexpr int firstNever = 3'600'001;
constexpr int downloadingNever = 3'600'002;
constexpr int verifyingNever = 3'600'003;
// Given only to the deadline a test wants to pass; it runs out well within the time a QTRY check
// waits.
constexpr int shortMs = 20;

const UpdateChecker::Available offer{"2.0.0", QUrl("https://downloads.example.com/Zephraxis-2.0.0.zip"), "notes"};
const QString downloadingText = QStringLiteral("Downloading Zephraxis 2.0.0...");
const QString verifyingText = QStringLiteral("Checking the new version...");
const QString readyText = QStringLiteral("Installing. Zephraxis will reopen in a moment.");
// Title of the failure alert, whatever the reason.
const QString notInstalled = QStringLiteral("The update was not installed");
const QString silent = QStringLiteral("the Helper did not answer; it may be an older version that cannot install updates");
// Begins with the full stop because the reasons have none: the alert shows reason + browserTail,
// while the log line holds the bare reason.
const QString browserTail = QStringLiteral(".\n\nThe download will open in your browser instead.");

// Builds the frame the helper would send. A null error leaves the key out, which is how the tests
// say "failed without a reason"; an empty but non-null one would be sent as "".
QString progress(const QString& requestId, const QString& stage, const QString& error = {})
{
    QJsonObject message{{"type", "update_progress"}, {"requestId", requestId}, {"stage", stage}};
    if (!error.isNull())
        message.insert("error", error);
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}
} // namespace

// Another receiver of the helper link: once it has a frame, so has the
// installer.
class FrameLog : public QObject, public HelperClientDelegate {
    Q_OBJECT
public:
    void helperDidReceiveMessage(const QString& text) override { texts << text; }
    // Only ever counts up, so a test notes the value before it drops the link and waits for one
    // more.
    void helperDidDisconnect() override { ++disconnects; }
    QStringList texts;
    // The link comes back within a millisecond: a loss is seen here, not
    // by polling connected().
    int disconnects = 0;
};

class TestUpdateInstaller : public QObject {
    Q_OBJECT

    RecordingWorkspace m_workspace;
    // Lives from initTestCase() to the end of the run. A test may close it, and cleanup() then
    // makes the same object listen again.
    std::unique_ptr<FakeHelper> m_helper;
    FrameLog m_frames;

    UpdateInstaller& installer() { return UpdateInstaller::shared(); }
    // Empty while idle, so a test that needs the id of an install after it ended must keep a copy
    // beforehand.
    QString id() const { return UpdateInstaller::shared().requestId().value_or(QString()); }
    // The panel is made by the first start(); before that this gives an empty text rather than
    // reaching through null.
    QString panelText() { return installer().panel() ? installer().panel()->text() : QString(); }

    HelperClient& client() { return HelperClient::shared(); }

    // One frame from the helper over the link, handled once it arrived.
    void receive(const QString& text)
    {
        // Only frames after this point count. The stages "downloading", "verifying", "downloading"
        // send the same text twice, and a search of the whole log would take the first copy for
        // the second.
        const qsizetype before = m_frames.texts.size();
        m_helper->sendText(text);
        // Other frames may come in between (the hello answer of a link
        // that just reopened).
        QTRY_VERIFY(m_frames.texts.mid(before).contains(text));
        // The frame has arrived, but work it queued on the main thread may still be waiting; the
        // callers check the outcome right after this returns.
        TestEnvironment::drainMainQueue();
    }

    // Call this before start(), which arms the first deadline at once.
    void setDeadlines(int first, int downloading, int verifying)
    {
        installer().firstAnswerDeadlineIntervalMs = first;
        installer().downloadingDeadlineIntervalMs = downloading;
        installer().verifyingDeadlineIntervalMs = verifying;
    }

private slots:
    void initTestCase()
    {
        m_helper = std::make_unique<FakeHelper>();
        // Written before connect(), so that the token is in place when the link is opened.
        m_helper->writeTokenFile(QStringLiteral("secret"));
        client().port = m_helper->port();
        // An hour, so that no ping falls into a test.
        client().pingIntervalMs = 3'600'000;
        // Reconnect delays shrink to a thousandth, which lets the tests that drop the link have it
        // back almost at once.
        client().reconnectDelayScale = 0.001;
        // The installer listens from its creation on.
        installer();
        // Added before the link opens, so that the log misses no frame and no loss.
        client().addDelegate(&m_frames);
        client().connect();
        QTRY_VERIFY(client().connected());
    }

    void init()
    {
        // The test before may have dropped the link or closed the helper. The frames are cleared
        // only once it is back, so that what reconnecting sent is cleared too.
        QTRY_VERIFY(client().connected());
        m_helper->clearFrames();
        setDeadlines(firstNever, downloadingNever, verifyingNever);
        m_workspace.openedURLs.clear();
        // The panel is the same object from test to test, so an entry left by an earlier one would
        // pass for an activation by this start().
        m_workspace.activatedOwnWindows.clear();
    }

    void cleanup()
    {
        // Undoes startWhileTheLinkIsDown(). With its scale of 1000 the client would not come back
        // by itself in time, so the scale is reset and connect() called directly; init() of the
        // next test waits for the link.
        if (!m_helper->isListening()) {
            QVERIFY(m_helper->listen());
            client().reconnectDelayScale = 0.001;
            client().connect();
        }
        // Back to idle without an alert of its own.
        if (installer().requestId()) {
            // fail() asks with an alert; the scripted one answers it, so that no real one holds up
            // the run.
            ScriptedAlerts quiet;
            installer().fail(QStringLiteral("test over"));
        }
        // Ending the install through fail() also opened the offer's URL.
        m_workspace.openedURLs.clear();
    }

    void startShowsThePanelAndWaitsForTheFirstAnswer()
    {
        installer().start(offer);
        const QString first = id();
        QVERIFY(UUIDString::parse(first));
        // The case matters: a message whose id differs only in case is ignored, as the "request id
        // in lower case" row shows.
        QCOMPARE(first, first.toUpper());
        QCOMPARE(installer().offered(), std::optional(offer));
        QCOMPARE(panelText(), downloadingText);
        QVERIFY(m_workspace.activatedOwnWindows.contains(installer().panel()));
        QCOMPARE(installer().pendingDeadlineMs(), firstNever);
        QTRY_COMPARE(m_helper->framesOfType("install_update").size(), 1);
        const QJsonObject request = m_helper->framesOfType("install_update").first();
        // keys() comes sorted and is compared whole, so an extra field in the request fails here
        // as well as a missing one.
        QCOMPARE(request.keys(), (QStringList{"appPath", "pid", "requestId", "type", "url", "version"}));
        QCOMPARE(request["requestId"].toString(), first);
        QCOMPARE(request["url"].toString(), offer.url.toString());
        QCOMPARE(request["version"].toString(), offer.version);
        QCOMPARE(request["appPath"].toString(), QCoreApplication::applicationFilePath());
        // Must be a JSON number; toInteger() alone would only show a text as 0.
        QVERIFY(request["pid"].isDouble());
        QCOMPARE(request["pid"].toInteger(), QCoreApplication::applicationPid());

        // A second start replaces the first: its messages no longer match.
        installer().start(offer);
        QVERIFY(id() != first);
        // "verifying" would change both the text and the deadline if it were accepted, so both
        // checks below can tell; "downloading" would leave the text as it is.
        receive(progress(first, "verifying"));
        QCOMPARE(panelText(), downloadingText);
        QCOMPARE(installer().pendingDeadlineMs(), firstNever);
    }

    void panelLayout()
    {
        installer().start(offer);
        UpdateProgressPanel* panel = installer().panel();
        QVERIFY(panel);
        QCOMPARE(panel->windowTitle(), QStringLiteral("Zephraxis Update"));
        QCOMPARE(panel->size(), QSize(360, 72));
        // Margins of 20 at the sides leave 360 - 2 * 20 = 320 for the width. A height of 24 with
        // 24 below it puts the top at 72 - 24 - 24 = 24, so the line sits in the middle.
        QCOMPARE(panel->label()->geometry(), QRect(20, 72 - 24 - 24, 320, 24));
        QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        const Qt::WindowFlags flags = panel->windowFlags();
        QVERIFY(flags & Qt::WindowTitleHint);
        // The title bar offers no way to close or hide the panel while an install runs.
        QVERIFY(!(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // Made once, then reused.
        installer().start(offer);
        QCOMPARE(installer().panel(), panel);
    }

    // Each stage shows its text and arms the deadline its row names; the
    // helper may skip stages or repeat one.
    void stages_data()
    {
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("deadline");
        QTest::newRow("request sent") << QStringList{} << downloadingText << firstNever;
        QTest::newRow("downloading") << QStringList{"downloading"} << downloadingText << downloadingNever;
        QTest::newRow("verifying") << QStringList{"downloading", "verifying"} << verifyingText << verifyingNever;
        QTest::newRow("verifying without downloading") << QStringList{"verifying"} << verifyingText << verifyingNever;
        // Text and deadline part ways here: the text stays at the later stage, but the deadline
        // goes back to the one for downloading.
        QTest::newRow("downloading again") << QStringList{"downloading", "verifying", "downloading"} << verifyingText
                                           << downloadingNever;
        // A stage the installer does not know is no sign of progress: it neither replaces the
        // first deadline nor fails the install.
        QTest::newRow("unknown stage keeps the deadline") << QStringList{"unpacking"} << downloadingText << firstNever;
        QTest::newRow("unknown after verifying") << QStringList{"verifying", "unpacking"} << verifyingText
                                                 << verifyingNever;
        QTest::newRow("stages are case-sensitive") << QStringList{"Downloading", "VERIFYING"} << downloadingText
                                                   << firstNever;
    }

    void stages()
    {
        QFETCH(QStringList, stages);
        QFETCH(QString, text);
        QFETCH(int, deadline);
        // In place before start(), so that an unexpected failure is recorded here instead of
        // opening a real alert.
        ScriptedAlerts alerts;
        installer().start(offer);
        for (const QString& stage : stages)
            receive(progress(id(), stage));
        QCOMPARE(panelText(), text);
        QCOMPARE(installer().pendingDeadlineMs(), deadline);
        QVERIFY(alerts.asked.isEmpty());
        QVERIFY(installer().requestId());
    }

    // Whichever stage armed it, a deadline that passes ends the install.
    void deadlines_data()
    {
        // Each row shortens one deadline only. If the installer armed the wrong one, nothing would
        // fire for an hour and the wait for the alert would time out.
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("downloading");
        QTest::addColumn<int>("verifying");
        QTest::newRow("no first answer") << QStringList{} << shortMs << downloadingNever << verifyingNever;
        QTest::newRow("downloading, then nothing") << QStringList{"downloading"} << firstNever << shortMs
                                                   << verifyingNever;
        // The first two deadlines, about an hour each, are replaced in turn as the stages arrive;
        // the 20 ms one armed by "verifying" is what ends the install.
        QTest::newRow("verifying, then nothing") << QStringList{"downloading", "verifying"} << firstNever
                                                 << downloadingNever << shortMs;
        QTest::newRow("unknown stage leaves the first deadline") << QStringList{"unpacking"} << shortMs
                                                                 << downloadingNever << verifyingNever;
    }

    void deadlines()
    {
        QFETCH(QStringList, stages);
        QFETCH(int, first);
        QFETCH(int, downloading);
        QFETCH(int, verifying);
        ScriptedAlerts alerts;
        LogMark log;
        setDeadlines(first, downloading, verifying);
        installer().start(offer);
        for (const QString& stage : stages)
            receive(progress(id(), stage));

        QTRY_COMPARE(alerts.titles(), QStringList{notInstalled});
        QCOMPARE(alerts.asked[0].informativeText, silent + browserTail);
        QCOMPARE(m_workspace.openedURLs, QList<QUrl>{offer.url});
        QVERIFY(!installer().requestId());
        // -1 means that no deadline is pending.
        QCOMPARE(installer().pendingDeadlineMs(), -1);
        QVERIFY(log.messages().contains("[Update] install failed: " + silent));
    }

    void failedStage_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("with error") << "the download's signature did not match"
                                    << "the download's signature did not match";
        // The null error leaves the key out of the frame, so the installer has to supply the
        // reason itself.
        QTest::newRow("without error") << QString() << "the update could not be installed";
    }

    void failedStage()
    {
        QFETCH(QString, error);
        QFETCH(QString, reason);
        installer().start(offer);
        receive(progress(id(), "downloading"));
        // Makes sure the panel is visible beforehand; otherwise the check inside the alert could
        // pass without anything having been hidden.
        installer().panel()->show();
        ScriptedAlerts alerts;
        // Runs while the alert is up, in the middle of the failure path, and so pins the order:
        // panel hidden, alert answered, then the URL opened.
        alerts.onAlert = [this](const AlertPresenter::Alert&) {
            // The download opens only after the alert; the panel is gone.
            QVERIFY(m_workspace.openedURLs.isEmpty());
            QVERIFY(!installer().panel()->isVisible());
        };
        receive(progress(id(), "failed", error));
        QCOMPARE(alerts.titles(), QStringList{notInstalled});
        QCOMPARE(alerts.asked[0].informativeText, reason + browserTail);
        QCOMPARE(m_workspace.openedURLs, QList<QUrl>{offer.url});
        QCOMPARE(installer().pendingDeadlineMs(), -1);
    }

    void errorNotTextCountsAsNone()
    {
        installer().start(offer);
        ScriptedAlerts alerts;
        // A number where text is expected is not turned into "42"; the failure itself still
        // counts.
        QJsonObject message{{"type", "update_progress"}, {"requestId", id()}, {"stage", "failed"}, {"error", 42}};
        receive(QString::fromUtf8(QJsonDocument(message).toJson()));
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].informativeText, "the update could not be installed" + browserTail);
    }

    // Frames that are not a progress message of the install under way
    // change nothing.
    void ignoredMessages_data()
    {
        QTest::addColumn<QString>("frame");
        // The stage is "failed" because, if the frame were taken, it would raise an alert and end
        // the install, which the checks would see.
        QTest::newRow("other request id") << progress(UUIDString::newString(), "failed");
        // The words in capitals are marks. These frames need the id of the running install, which
        // exists only after start(), so ignoredMessages() builds them there.
        QTest::newRow("request id in lower case") << QString("LOWER");
        QTest::newRow("no request id") << QString("{\"type\":\"update_progress\",\"stage\":\"failed\"}");
        QTest::newRow("request id not text") << QString("{\"type\":\"update_progress\",\"requestId\":7,\"stage\":\"failed\"}");
        QTest::newRow("other type") << QString("OTHERTYPE");
        QTest::newRow("no type") << QString("NOTYPE");
        QTest::newRow("stage not text") << QString("STAGENUMBER");
        QTest::newRow("no stage") << QString("NOSTAGE");
        QTest::newRow("empty object") << QString("{}");
        QTest::newRow("array") << QString("[{\"type\":\"update_progress\"}]");
        QTest::newRow("not JSON") << QString("update_progress failed");
        QTest::newRow("empty frame") << QString();
    }

    void ignoredMessages()
    {
        QFETCH(QString, frame);
        ScriptedAlerts alerts;
        installer().start(offer);
        const QString current = id();
        // A frame that would end the install as it stands. Each branch below spoils one thing in
        // it, so that one thing must be why it is ignored.
        QJsonObject message{{"type", "update_progress"}, {"requestId", current}, {"stage", "failed"}};
        if (frame == "LOWER") {
            // The same UUID by value, so this shows that ids are compared as text.
            frame = progress(current.toLower(), "failed");
        } else if (frame == "OTHERTYPE") {
            message["type"] = "scan_progress";
            frame = QString::fromUtf8(QJsonDocument(message).toJson());
        } else if (frame == "NOTYPE") {
            message.remove("type");
            frame = QString::fromUtf8(QJsonDocument(message).toJson());
        } else if (frame == "STAGENUMBER") {
            message["stage"] = 3;
            frame = QString::fromUtf8(QJsonDocument(message).toJson());
        } else if (frame == "NOSTAGE") {
            message.remove("stage");
            frame = QString::fromUtf8(QJsonDocument(message).toJson());
        }
        receive(frame);
        QVERIFY(alerts.asked.isEmpty());
        QCOMPARE(id(), current);
        QCOMPARE(installer().pendingDeadlineMs(), firstNever);
        QCOMPARE(panelText(), downloadingText);
    }

    // After the failure path no message of the old install counts, and
    // neither does any while idle.
    void progressWhileIdleIsIgnored()
    {
        installer().start(offer);
        const QString old = id();
        {
            // The inner block ends these scripted alerts before the next ones begin, so the list
            // checked below starts without the alert of fail().
            ScriptedAlerts alerts;
            installer().fail("first");
        }
        ScriptedAlerts alerts;
        // "ready" is among them: taken while idle, it would quit the application in the middle of
        // the run.
        for (const char* stage : {"downloading", "verifying", "failed", "ready"})
            receive(progress(old, stage));
        QVERIFY(alerts.asked.isEmpty());
        QCOMPARE(installer().pendingDeadlineMs(), -1);
        QVERIFY(!installer().requestId());
    }

    void lossOfTheHelperLink()
    {
        ScriptedAlerts alerts;
        // Idle: nothing.
        const int lost = m_frames.disconnects;
        m_helper->dropConnection();
        QTRY_COMPARE(m_frames.disconnects, lost + 1);
        TestEnvironment::drainMainQueue();
        QVERIFY(alerts.asked.isEmpty());
        // The link must be back before start(), since a request made while it is down is dropped.
        QTRY_VERIFY(client().connected());

        installer().start(offer);
        receive(progress(id(), "downloading"));
        // All deadlines are still the long ones, so the alert can come only from the loss of the
        // link.
        m_helper->dropConnection();
        QTRY_COMPARE(alerts.titles(), QStringList{notInstalled});
        QCOMPARE(alerts.asked[0].informativeText,
                 QStringLiteral("the Helper went away before the update was installed") + browserTail);
        QCOMPARE(m_workspace.openedURLs, QList<QUrl>{offer.url});
        QVERIFY(!installer().requestId());
    }

    // A request dropped because the link is down ends by the first deadline.
    void startWhileTheLinkIsDown()
    {
        // No reconnect attempt (and so no further loss) within the test.
        client().reconnectDelayScale = 1000;
        m_helper->close();
        QTRY_VERIFY(!client().connected());
        // Lets the handling of this loss finish while idle; the install started next must end by
        // its deadline, not by the loss.
        TestEnvironment::drainMainQueue();
        ScriptedAlerts alerts;
        setDeadlines(shortMs, downloadingNever, verifyingNever);
        installer().start(offer);
        QTRY_COMPARE(alerts.titles(), QStringList{notInstalled});
        // The reason is the missing answer, not the Helper going away, because the link was down
        // before the install began.
        QCOMPARE(alerts.asked[0].informativeText, silent + browserTail);
        QVERIFY(m_helper->framesOfType("install_update").isEmpty());
    }

    // The failure alert comes up above the floating main window with the
    // application activated on it; the download opens once it is answered.
    void failureAlertIsLifted()
    {
        AlertAboveMainWindow alert(m_workspace);
        // Starts as true so that the test fails if the alert never comes up and whenUp never runs.
        bool openedBefore = true;
        alert.whenUp = [&] { openedBefore = !m_workspace.openedURLs.isEmpty(); };
        installer().start(offer);
        // The panel too stands one level above the floating main window, so that the window cannot
        // cover it.
        QCOMPARE(alert.levels.level(installer().panel()), WindowLevel::floating + 1);

        installer().fail(QStringLiteral("broken"));

        QCOMPARE(alert.text, notInstalled);
        QCOMPARE(alert.level, WindowLevel::floating + 1);
        QVERIFY(alert.activated);
        QVERIFY(!openedBefore);
        QCOMPARE(m_workspace.openedURLs, QList<QUrl>{offer.url});
    }

    // ---- "ready" quits the application ------------------------------------
    // These run the application's loop to its end, so they come last.

    void readyQuits_data()
    {
        QTest::addColumn<bool>("alertOpen");
        QTest::newRow("nothing open") << false;
        QTest::newRow("an alert open") << true;
    }

    void readyQuits()
    {
        QFETCH(bool, alertOpen);
        // Removes any scripted answer, so that the second row opens a real alert with a loop of
        // its own.
        AlertPresenter::setResponder({});
        AppDelegate delegate;
        QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);
        LogMark log;
        installer().start(offer);
        receive(progress(id(), "downloading"));
        bool alertReturned = false;
        int alertAnswer = 0;
        // Runs only once runUntilQuit() below turns the loop, since "ready" must arrive while the
        // application is running.
        QTimer::singleShot(0, qApp, [&] {
            if (!alertOpen) {
                receive(progress(id(), "ready"));
                return;
            }
            // Set up before runModal(), which does not return until the alert ends; the frame is
            // then received inside the alert's own loop.
            onceModal(qApp, [&](QWidget*) { receive(progress(id(), "ready")); });
            alertAnswer = AlertPresenter::runModal({.title = "Clear Clipboard History?",
                                                    .informativeText = {},
                                                    .style = AlertPresenter::Style::Warning,
                                                    .buttons = {"Cancel", "Clear History"}});
            // Reached only if quitting ended the alert's loop and let runModal() return, rather
            // than leaving it standing.
            alertReturned = true;
        });

        QCOMPARE(runUntilQuit(), 0);
        // Exactly one quit, also when it had to close an alert on the way.
        QCOMPARE(aboutToQuit.count(), 1);
        QCOMPARE(panelText(), readyText);
        QCOMPARE(installer().pendingDeadlineMs(), -1);
        QVERIFY(log.messages().contains("[Update] the Helper is ready to replace the app; quitting"));
        QCOMPARE(alertReturned, alertOpen);
        if (alertOpen)
            QCOMPARE(alertAnswer, int(AlertPresenter::dismissed));
    }
};

ZX_TEST_MAIN(TestUpdateInstaller)

#include "TestUpdateInstaller.moc"
