/*
 * Drives the permissions page and the model behind it with the system's answers set by the test:
 * paste support, microphone, the link to the helper and the helper's bundle folder. Results are
 * read as row states, the status line, whether the poll runs, the depth of the dialog guard and
 * the log. A request typically opens a bracket on the shared guard and starts a poll, and the poll
 * then carries later changes into the rows. Some of this passes through the main queue, which
 * tests drain before they read the guard. The fixture restores the shared answers before each
 * test.
 */
#include "FakeHelper.h"
#include "LogMark.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWorkspace.h"
#include "TestEnvironment.h"
#include "TestMain.h"
#include "WholeText.h"

#include "HelperLink/HelperPermissions.h"
#include "Kit/SystemDialogGuard.h"
#include "Platform/AlertPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Permissions.h"
#include "Platform/UserDefaults.h"
#include "Shell/PermissionsViewController.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <memory>

using Status = PermissionsOnboarding::PermissionStatus;

namespace {
const QString notRunning = QStringLiteral("[Permissions] Helper not running; cannot probe file access");
// Only the start of the message: tests append the address of the pane they expect, so the log
// shows which one was asked for.
const QString notOpening = QStringLiteral("[Permissions] No System Settings here; not opening ");
// Full disk access alone is enough to grant the helper's row; no folder is listed.
const QString fullDiskAccessAnswer =
    QStringLiteral(R"({"type":"permissions_probe_result","results":{"full_disk_access":true}})");
// The %1 takes the desktop's answer as a bare true or false, so that one folder can be refused
// while the other three are readable.
const QString foldersAnswer = QStringLiteral(
    R"({"type":"permissions_probe_result","interactive":true,)"
    R"("results":{"app_container":true,"documents":true,"downloads":true,"desktop":%1}})");
} // namespace

// Rows are addressed by index throughout: 0 is Accessibility, 1 Microphone, 2 Helper File Access
// and 3 App Management. The App Store variant has only the first two.
class TestPermissionsOnboarding : public QObject {
    Q_OBJECT

    RecordingPasteSynthesizer m_synthesizer;
    RecordingWorkspace m_workspace;
    QTemporaryDir m_bundles;
    // Read by the installed link check each time it is asked, so changing it takes effect at the
    // model's next check without installing anything again.
    bool m_connected = false;
    // What the model sent towards the helper, in order. The tests with a real link replace the
    // function that fills it.
    QStringList m_frames;
    int m_setupCompletePosts = 0;
    LogMark m_log;

    SystemDialogGuard& guard() { return SystemDialogGuard::shared(); }

    // A page with the answers installed, its poll and delays shortened.
    std::unique_ptr<PermissionsOnboarding> makeOnboarding(bool appStore = false)
    {
        // Starts from a bundle that does not exist, so App Management is not granted at first. A
        // test that wants it granted sets the other path and lets the model check again.
        auto onboarding = std::make_unique<PermissionsOnboarding>(appStore);
        onboarding->helperBundlePath = helperBundle(false);
        onboarding->pollIntervalMs = 5;
        onboarding->helperRevealIntervalMs = 5;
        // Much longer than the other two delays, so that the request's own bracket on the guard is
        // still open when the reveal adds its one.
        onboarding->helperPromptsIntervalMs = 500;
        onboarding->setupPermissions();
        onboarding->checkAllPermissions();
        return onboarding;
    }

    // A helper bundle with or without the Contents folder.
    QString helperBundle(bool installed)
    {
        // The two paths differ, so a folder made for one test cannot make the helper look
        // installed in another that wants it absent. Making the folder again when it is already
        // there does no harm.
        const QString path = m_bundles.path() + (installed ? "/installed.app" : "/absent.app");
        if (installed)
            QDir().mkpath(path + "/Contents");
        return path;
    }

    static QList<Status> statuses(const PermissionsOnboarding& onboarding)
    {
        QList<Status> found;
        for (const auto& item : onboarding.permissions())
            found << item.status;
        return found;
    }

    // Where Tab goes from `widget`.
    static QWidget* nextTabStop(QWidget* widget)
    {
        // The focus chain is a ring that also holds labels and containers, so widgets that do not
        // take Tab are passed over. If no other widget takes it, the walk comes back to where it
        // started and returns that widget instead of looping forever.
        QWidget* next = widget->nextInFocusChain();
        while (next != widget && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        return next;
    }

    void answerHelper(const QString& frame)
    {
        // Hands the frame over as if it had come through the link, then drains the queue so that
        // the answer is in place when the next check reads it.
        HelperPermissions::shared().helperDidReceiveMessage(frame);
        TestEnvironment::drainMainQueue();
    }

private slots:
    void initTestCase()
    {
        // Before anything asks for the session bus: none, rather than the
        // desktop's, whose file manager would answer the reveal.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName("unix:path=" + TestEnvironment::root() + "/no-bus"));
        // Counted rather than flagged, so that the completion test can tell one post from two.
        NotificationCenter::shared().addObserver(QStringLiteral("SetupComplete"),
                                                 [this](const QVariantMap&) { ++m_setupCompletePosts; });
        // The helper's own offer is not what these tests look at.
        AlertPresenter::setResponder([](const AlertPresenter::Alert&) { return 1; });
        // Both functions go through the fixture's members, so a test steers them by setting
        // m_connected and reads the result from m_frames.
        HelperPermissions::shared().isLinkConnected = [this] { return m_connected; };
        HelperPermissions::shared().sendFrame = [this](const QString& text) { m_frames << text; };
    }

    // Qt Test calls this before each test function and again before each data row, so rows do not
    // inherit answers from one another either.
    void init()
    {
        // Drops what the helper answered in an earlier test. Otherwise a row that is only
        // connected would count as granted.
        HelperPermissions::shared().reset();
        m_synthesizer.available = false;
        Permissions::setMicrophoneAnswer(false);
        m_connected = false;
        m_frames.clear();
        m_setupCompletePosts = 0;
        // Removed rather than set to false, so that a true found by the completion test was
        // written during that test.
        UserDefaults::shared().remove(QStringLiteral("SetupComplete"));
        // The guard is put back first, then the queue is drained, and only then is the log marked.
        // Messages from work left over by the last test thus fall before the mark, and the tests
        // that expect an empty log or a guard depth of 0 start clean.
        guard().forceRestore(QStringLiteral("test"));
        TestEnvironment::drainMainQueue();
        m_log.mark();
    }

    void rows_data()
    {
        QTest::addColumn<bool>("appStore");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("direct download") << false
                                         << QStringList{"Accessibility", "Microphone", "Helper File Access",
                                                        "App Management"};
        QTest::newRow("App Store") << true << QStringList{"Accessibility", "Microphone"};
    }

    void rows()
    {
        QFETCH(bool, appStore);
        QFETCH(QStringList, names);
        auto onboarding = makeOnboarding(appStore);
        // Lists all four rows; the App Store variant compares only the first two, since the loop
        // runs over the names.
        const QStringList descriptions{
            "Recommended: Enables paste simulation when selecting items",
            "Optional: Voice recording in Voice tab",
            "Checks which app data and folders the Helper can read. It reads what your user account may read; the "
            "check runs when you press this.",
            "Optional: Allows updating companion apps (Helper)",
        };
        const QStringList icons{"⌨", "◉", "▤", "▦"};
        // Compared before the loop, so a list that is too short fails here and is not read past
        // its end.
        QCOMPARE(onboarding->permissions().size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            const auto& item = onboarding->permissions().at(i);
            QCOMPARE(item.name, names[i]);
            QCOMPARE(item.description, descriptions[i]);
            QCOMPARE(item.icon, icons[i]);
        }
    }

    void states_data()
    {
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("helperAnswer");
        QTest::addColumn<bool>("helperInstalled");
        QTest::addColumn<QList<Status>>("expected");
        QTest::addColumn<QString>("statusLine");

        const Status g = Status::granted;
        const Status n = Status::notChecked;
        // Without Accessibility the line is this recommendation, whatever else is granted, with
        // "Nothing granted yet." before it when no row is. With Accessibility granted, the line
        // names the rows still missing, in row order.
        const QString recommended = "Accessibility is optional but recommended for paste simulation";
        const QString allGranted = "All permissions granted!";
        // The line follows the rows: green only when every row is ticked.
        QTest::newRow("nothing") << false << false << false << QString() << false << QList<Status>{n, n, n, n}
                                 << "Nothing granted yet. " + recommended;
        // The helper's row knows nothing while it is away, whatever an
        // earlier answer said.
        QTest::newRow("helper away after a full answer")
            << true << true << false << fullDiskAccessAnswer << true << QList<Status>{g, g, n, g}
            << "Not granted yet: Helper File Access";
        QTest::newRow("helper connected, no answer yet")
            << false << true << true << QString() << false << QList<Status>{n, g, n, n} << recommended;
        QTest::newRow("helper with full disk access")
            << false << false << true << fullDiskAccessAnswer << false << QList<Status>{n, n, g, n} << recommended;
        QTest::newRow("helper with all four folders")
            << true << false << true << foldersAnswer.arg("true") << false << QList<Status>{g, n, g, n}
            << "Not granted yet: Microphone, App Management";
        // Three readable folders out of four are not enough: the row stays unticked and is named
        // in the line.
        QTest::newRow("helper without the desktop")
            << true << false << true << foldersAnswer.arg("false") << true << QList<Status>{g, n, n, g}
            << "Not granted yet: Microphone, Helper File Access";
        // The only row with four ticks, and therefore the only one for which the line may read as
        // positive.
        QTest::newRow("everything") << true << true << true << fullDiskAccessAnswer << true
                                    << QList<Status>{g, g, g, g} << allGranted;
    }

    void states()
    {
        QFETCH(bool, accessibility);
        QFETCH(bool, microphone);
        QFETCH(bool, connected);
        QFETCH(QString, helperAnswer);
        QFETCH(bool, helperInstalled);
        QFETCH(QList<Status>, expected);
        QFETCH(QString, statusLine);

        m_synthesizer.available = accessibility;
        Permissions::setMicrophoneAnswer(microphone);
        // Delivered while the link still counts as down; the link state follows afterwards. In the
        // "helper away" row it stays down, which shows that a stored answer does not count without
        // a link.
        if (!helperAnswer.isEmpty())
            answerHelper(helperAnswer);
        m_connected = connected;
        auto onboarding = makeOnboarding();
        // The page was first checked with the absent bundle. The path is now the row's own, and
        // only the second check can bring it into the states.
        onboarding->helperBundlePath = helperBundle(helperInstalled);
        onboarding->checkAllPermissions();
        QCOMPARE(statuses(*onboarding), expected);
        QCOMPARE(onboarding->statusText(), statusLine);
        QCOMPARE(onboarding->statusIsPositive(), statusLine == QStringLiteral("All permissions granted!"));
        // Holds for each row, even with nothing granted: no permission is a condition for going
        // on.
        QVERIFY(onboarding->continueEnabled());
        // The probe file is created and removed by the check.
        QVERIFY(!QFileInfo::exists(helperBundle(true) + "/Contents/.korvinta_appmgmt_probe"));
    }

    // The helper row follows a real link to a helper on loopback: unknown
    // until the helper answers, granted by its answer, unknown again once the
    // helper has gone.
    void helperRowFollowsTheLink()
    {
        FakeHelper fake;
        HelperClient& client = HelperClient::shared();
        client.port = fake.port();
        client.addDelegate(&HelperPermissions::shared());
        // For this test the model asks the real client instead of the fixture's members, so the
        // row depends on an actual connection.
        HelperPermissions::shared().isLinkConnected = [] { return HelperClient::shared().connected(); };
        HelperPermissions::shared().sendFrame = [](const QString& text) { HelperClient::shared().sendRaw(text); };
        // Runs on every way out, including the early return of a failed check, so later tests get
        // the fixture's own functions back.
        auto restoreSeams = qScopeGuard([this] {
            HelperPermissions::shared().isLinkConnected = [this] { return m_connected; };
            HelperPermissions::shared().sendFrame = [this](const QString& text) { m_frames << text; };
        });

        auto onboarding = makeOnboarding();
        QCOMPARE(statuses(*onboarding).at(2), Status::notChecked);
        client.connect();
        QTRY_VERIFY(client.connected());
        onboarding->checkAllPermissions();
        // A connection alone does not tick the row; the helper has not yet been asked anything.
        QCOMPARE(statuses(*onboarding).at(2), Status::notChecked);

        // Its bracket closes at once, so nothing of it reaches later tests.
        onboarding->helperPromptsIntervalMs = 0;
        // The request has to reach the other end as exactly one probe before the fake helper
        // replies to it.
        onboarding->grantPermissionClicked(2);
        QTRY_COMPARE(fake.framesOfType("permissions_probe").size(), 1);
        fake.sendProbeResult(QJsonObject{{"app_container", true}, {"documents", true}, {"downloads", true},
                                         {"desktop", true}},
                             true);
        // The poll started by the request picks the answer up.
        QTRY_COMPARE(statuses(*onboarding).at(2), Status::granted);

        fake.close();
        // No check is asked for here. Accessibility is not granted, so the poll is still running
        // and notices the lost link by itself.
        QTRY_COMPARE(statuses(*onboarding).at(2), Status::notChecked);
    }

    void helperRequestWhileAway()
    {
        auto onboarding = makeOnboarding();
        onboarding->grantPermissionClicked(2);
        // Drained before the guard is read, so that a bracket still waiting in the queue could not
        // hide behind a depth of 0.
        TestEnvironment::drainMainQueue();
        // The message appears once and nothing else happens: no bracket, no frame and no poll that
        // would wait for an answer nobody was asked for.
        QCOMPARE(m_log.messages().count(notRunning), 1);
        QCOMPARE(guard().depth(), 0);
        QVERIFY(m_frames.isEmpty());
        QVERIFY(!onboarding->isPolling());
        QCOMPARE(statuses(*onboarding).at(2), Status::notChecked);
    }

    void helperRequestWhileConnected()
    {
        m_connected = true;
        // A folder that really exists, reported by the helper as its bundle, so that there is
        // something for the reveal to open.
        QTemporaryDir bundle;
        answerHelper(QStringLiteral(R"({"type":"permissions_probe_result","results":{"full_disk_access":true},)"
                                    R"("bundle_path":"%1"})")
                         .arg(bundle.path()));
        auto onboarding = makeOnboarding();
        onboarding->grantPermissionClicked(2);
        QCOMPARE(m_frames.size(), 1);
        // The probe is marked as interactive, which tells it apart from a silent check.
        QCOMPARE(QJsonDocument::fromJson(m_frames.first().toUtf8()).object().value("interactive"), QJsonValue(true));
        QVERIFY(m_log.messages().contains(notOpening + HelperPermissions::fullDiskAccessSettingsURL));
        QVERIFY(onboarding->isPolling());
        // Its own bracket and the settings pane's, then the reveal's; its
        // own ends after its delay, the other two stay open.
        QTRY_COMPARE(m_workspace.openedURLs.size(), 1);
        // The reveal comes after 5 ms and the request's own bracket ends after 500, so a depth of
        // 3 lasts long enough to be seen before it falls to 2.
        QTRY_COMPARE(guard().depth(), 3);
        QTRY_COMPARE(guard().depth(), 2);
        // The recorder lives as long as the fixture and is not emptied between tests, so the
        // opened address is removed here.
        m_workspace.openedURLs.clear();
    }

    void appManagementRequest()
    {
        auto onboarding = makeOnboarding();
        // Set after the page's first check, so the row is still unticked when the request is made.
        onboarding->helperBundlePath = helperBundle(true);
        onboarding->grantPermissionClicked(3);
        QVERIFY(m_log.messages().contains(notOpening + PermissionsOnboarding::appManagementSettingsURL));
        // The request tries the folder with a probe file of its own and must not leave it in the
        // bundle.
        QVERIFY(!QFileInfo::exists(helperBundle(true) + "/Contents/.korvinta_appmgmt_probe"));
        QVERIFY(onboarding->isPolling());
        TestEnvironment::drainMainQueue();
        QCOMPARE(guard().depth(), 1);
        // No further check is called here; the tick arrives through the poll that the request
        // started.
        QTRY_COMPARE(statuses(*onboarding).at(3), Status::granted);
    }

    void accessibilityRequest_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("trusted") << true;
        QTest::newRow("not trusted") << false;
    }

    void accessibilityRequest()
    {
        QFETCH(bool, trusted);
        auto onboarding = makeOnboarding();
        // Changed after the page was made, so the page still holds the old answer and the request
        // itself has to look again.
        m_synthesizer.available = trusted;
        onboarding->grantPermissionClicked(0);
        // Read without waiting. When paste support is there, the request ticks the row at once,
        // starts no poll and does not turn to the settings pane; when it is missing, all three are
        // the other way round.
        QCOMPARE(statuses(*onboarding).at(0), trusted ? Status::granted : Status::notChecked);
        QCOMPARE(onboarding->isPolling(), !trusted);
        QCOMPARE(m_log.messages().contains(notOpening + PermissionsOnboarding::accessibilitySettingsURL), !trusted);
        TestEnvironment::drainMainQueue();
        // No end follows: the guard's restore brings the window back.
        QCOMPARE(guard().depth(), 1);
    }

    // A refused request says why in the row; the grant showing up later
    // takes the words away.
    void microphoneRequest()
    {
        auto onboarding = makeOnboarding();
        QCOMPARE(onboarding->permissions().at(1).note, QString());
        onboarding->grantPermissionClicked(1);
        // The answer does not come within the call, so the poll cannot be running yet. This also
        // shows that the wait below sees a real change.
        QVERIFY(!onboarding->isPolling());
        // Begin, then the answer's end and the poll.
        QTRY_VERIFY(onboarding->isPolling());
        TestEnvironment::drainMainQueue();
        // The answer has closed the bracket that the request opened, unlike the Accessibility
        // request, whose bracket stays open.
        QCOMPARE(guard().depth(), 0);
        QCOMPARE(onboarding->permissions().at(1).note,
                 QStringLiteral("No microphone: the sound server has no input device"));

        Permissions::setMicrophoneAnswer(true);
        QTRY_COMPARE(statuses(*onboarding).at(1), Status::granted);
        QCOMPARE(onboarding->permissions().at(1).note, QString());
    }

    void tagsBeyondTheRowsDoNothing_data()
    {
        QTest::addColumn<bool>("appStore");
        QTest::addColumn<int>("tag");
        // Tags count from 0, so 4 is the first one past four rows. In the App Store variant 2 is
        // already out of range, although it names the helper's row in the other one.
        QTest::newRow("four rows, tag 4") << false << 4;
        QTest::newRow("two rows, tag 2") << true << 2;
        QTest::newRow("negative") << false << -1;
    }

    void tagsBeyondTheRowsDoNothing()
    {
        QFETCH(bool, appStore);
        QFETCH(int, tag);
        auto onboarding = makeOnboarding(appStore);
        onboarding->grantPermissionClicked(tag);
        TestEnvironment::drainMainQueue();
        QCOMPARE(guard().depth(), 0);
        QVERIFY(!onboarding->isPolling());
        // Not even a message is logged, so the tag is turned away before any request begins.
        QVERIFY(m_log.messages().isEmpty());
    }

    void pollFollowsChanges()
    {
        auto onboarding = makeOnboarding();
        int reloads = 0;
        // Counts how often the page would be told to redraw; the poll may only send this when a
        // state differs from the last one.
        connect(onboarding.get(), &PermissionsOnboarding::permissionsChanged, [&reloads] { ++reloads; });
        onboarding->startPermissionPolling();
        // No change: ticks leave everything as it is.
        QTest::qWait(4 * onboarding->pollIntervalMs);
        QCOMPARE(reloads, 0);
        QVERIFY(onboarding->isPolling());

        // A change without Accessibility refreshes the list and polls on.
        Permissions::setMicrophoneAnswer(true);
        QTRY_COMPARE(statuses(*onboarding).at(1), Status::granted);
        // Still one, although the poll kept ticking: a change is announced once and not repeated
        // at each tick.
        QCOMPARE(reloads, 1);
        QVERIFY(onboarding->isPolling());

        // Accessibility showing up ends the poll.
        m_synthesizer.available = true;
        QTRY_COMPARE(statuses(*onboarding).at(0), Status::granted);
        QVERIFY(!onboarding->isPolling());
        // One announcement for the microphone and one for Accessibility. The tick that ends the
        // poll still announces its change.
        QCOMPARE(reloads, 2);
    }

    void pageShowsRowStates()
    {
        // Set before the page is built, because the page already checks while it is being made and
        // shows the first row ticked without being visible.
        m_synthesizer.available = true;
        PermissionsViewController page;
        page.onboarding().pollIntervalMs = 5;
        QCOMPARE(page.size(), QSize(600, 500));
        QCOMPARE(page.rows().size(), 4);
        const QStringList symbols{"✓", "○", "○", "○"};
        // A granted row offers to look again, the others offer to ask.
        const QStringList buttons{"Re-check", "Request", "Request", "Request"};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(page.rows()[i].statusSymbol->text(), symbols[i]);
            QCOMPARE(page.rows()[i].button->text(), buttons[i]);
        }
        QVERIFY(page.continueButton->isEnabled());
        // Three rows unticked: the line says which, not that all is granted.
        QCOMPARE(page.statusLabel->text(), QStringLiteral("Not granted yet: Microphone, Helper File Access, App Management"));

        // Appearing checks again and polls.
        Permissions::setMicrophoneAnswer(true);
        // Read directly after show(), without a wait, so the check has to happen as the page
        // appears and not at the first tick of the poll.
        page.show();
        QCOMPARE(page.rows()[1].statusSymbol->text(), QStringLiteral("✓"));
        QVERIFY(page.onboarding().isPolling());

        // The keyboard reaches every button: rows, then Continue and Skip.
        QWidget* expected[] = {page.rows()[0].button, page.rows()[1].button, page.rows()[2].button,
                               page.rows()[3].button, page.continueButton, page.skipButton};
        // Six stops make five steps, from each one to the next. The step from Skip back to the top
        // is not checked.
        for (int i = 0; i + 1 < 6; ++i)
            QCOMPARE(nextTabStop(expected[i]), expected[i + 1]);
    }

    // Each row's name and description show whole, inside the row and the
    // list's visible part of the fixed 600 x 500 window; a description that
    // wraps onto a second line makes its row grow.
    void rowTextsShowWhole()
    {
        PermissionsViewController page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page, ZX_TRY_TIMEOUT_MS));
        const QList<PermissionsOnboarding::PermissionItem>& items = page.onboarding().permissions();
        QCOMPARE(page.rows().size(), 4);
        for (int i = 0; i < 4; ++i) {
            QStringList shown;
            for (QLabel* label : page.rows()[i].view->findChildren<QLabel*>()) {
                // A row also has labels for its icon and its state; these are passed over, as only
                // the name and the description are of interest here.
                if (label->text() != items[i].name && label->text() != items[i].description)
                    continue;
                shown << label->text();
                // Retried, because wrapping and row heights settle as the layout is worked out.
                QTRY_VERIFY2(showsWholeText(label), qPrintable(label->text()));
                // The visible part has to be the label's whole rectangle, so a label cut off by
                // its row or by the list's edge fails even if its own size is sufficient.
                QVERIFY2(visiblePart(label) == label->rect(), qPrintable(label->text()));
            }
            // Both texts must have been found. Without this a row that lacks one of them, or shows
            // a changed wording, would pass with nothing checked.
            QCOMPARE(shown.size(), 2);
        }
    }

    void completion_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Continue") << "Continue";
        QTest::newRow("Skip") << "Skip";
        QTest::newRow("Return key") << "Return";
    }

    void completion()
    {
        QFETCH(QString, how);
        // The page sits inside another window, so that the last check shows the surrounding window
        // going away and not just the page.
        QWidget window;
        auto* page = new PermissionsViewController(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, ZX_TRY_TIMEOUT_MS));
        if (how == "Continue")
            page->continueButton->click();
        else if (how == "Skip")
            page->skipButton->click();
        else
            QTest::keyClick(page->rows()[1].button, Qt::Key_Return);
        // Compared as an optional, so a setting that was never written is told apart from one
        // written as false.
        QCOMPARE(UserDefaults::shared().optionalBool(QStringLiteral("SetupComplete")), std::optional<bool>(true));
        QCOMPARE(m_setupCompletePosts, 1);
        QVERIFY(!window.isVisible());
    }
};

ZX_TEST_MAIN(TestPermissionsOnboarding)
#include "TestPermissionsOnboarding.moc"
