/*
 * Drives the one shared HelperPermissions instance with hand-written answer frames and checks the
 * state, log lines, alerts and probe frames that come out of it. The link state and the outgoing
 * frames are stood in for by lambdas over m_connected and m_frames, so only the test that talks to
 * a FakeHelper needs a socket. Alerts go to a responder that records them and answers with
 * m_choice. Because the instance outlives each test, init() must reset it, put the lambdas back
 * and empty the recordings first. Most tests then call receive(), which hands over a frame and
 * drains the main queue before anything is compared.
 */
#include "FakeHelper.h"
#include "LogMark.h"
#include "RecordingWorkspace.h"
#include "TestEnvironment.h"
#include "TestMain.h"

#include "HelperLink/HelperPermissions.h"
#include "Kit/SystemDialogGuard.h"
#include "Platform/AlertPresenter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using State = HelperPermissions::State;

namespace {
const QString everything = QStringLiteral("[Permissions] Helper can read everything it needs");
// A prefix, not a whole line: the rows append the missing names, joined by a comma and a space in
// the order missingItems() gives them.
const QString missing = QStringLiteral("[Permissions] Helper is missing: ");
const QString declined = QStringLiteral("[Permissions] User declined the Full Disk Access offer");

// Pastes results in as raw JSON, so a row can also pass something that is no object, such as
// [true]. The extra text lands just before the closing brace and has to bring its own leading
// comma: {} with ,"interactive":true gives
// {"type":"permissions_probe_result","results":{},"interactive":true}.
QString answer(const QString& results, const QString& extra = {})
{
    // Passing both strings to one arg() call fills both places in a single pass, so a percent sign
    // and digit inside results would not be taken for a place marker.
    return QStringLiteral(R"({"type":"permissions_probe_result","results":%1%2})").arg(results, extra);
}
} // namespace

class TestHelperPermissions : public QObject {
    Q_OBJECT

    RecordingWorkspace m_workspace;
    // What the instance is told when it asks whether the link is up.
    bool m_connected = true;
    QStringList m_frames;
    QList<AlertPresenter::Alert> m_alerts;
    // Index of the button the responder picks: 0 is Show Helper, 1 is Not Now.
    // AlertPresenter::dismissed stands for closing the alert without a button.
    int m_choice = 1;
    // Counts HelperPermissionsDidChange notifications, which are expected once for each answer
    // taken in.
    int m_changes = 0;
    LogMark m_log;

    HelperPermissions& helper() { return HelperPermissions::shared(); }

    // Hands one frame to the instance and lets the main queue run dry, so
    // an answer taken in has been applied.
    void receive(const QString& text)
    {
        helper().helperDidReceiveMessage(text);
        // An alert that the answer brings has been shown and answered by the time this returns,
        // which is why tests compare m_alerts straight after receive().
        TestEnvironment::drainMainQueue();
    }

    // Parses the recorded frames in sending order. Text that is not a JSON object becomes an empty
    // object, so positions still match m_frames and the key checks fail on it.
    QList<QJsonObject> probes() const
    {
        QList<QJsonObject> sent;
        for (const QString& frame : m_frames)
            sent << QJsonDocument::fromJson(frame.toUtf8()).object();
        return sent;
    }

    // Keeps the lines about what the Helper can read and the declined line; other [Permissions]
    // lines, such as the one about System Settings, are left out.
    QStringList permissionLines() const
    {
        QStringList lines;
        for (const QString& line : m_log.messages())
            if (line.startsWith(QLatin1String("[Permissions] Helper")) || line == declined)
                lines << line;
        return lines;
    }

private slots:
    void initTestCase()
    {
        // Before anything asks for the session bus: none, rather than the
        // desktop's, whose file manager would answer the reveal.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QFile::encodeName("unix:path=" + TestEnvironment::root() + "/no-bus"));
        // The observer and the responder are installed once for the whole run; they only touch
        // members that init() sets back.
        NotificationCenter::shared().addObserver(QStringLiteral("HelperPermissionsDidChange"),
                                                 [this](const QVariantMap&) { ++m_changes; });
        AlertPresenter::setResponder([this](const AlertPresenter::Alert& alert) {
            m_alerts << alert;
            return m_choice;
        });
    }

    void init()
    {
        // Clears the permissions state and the record that the offer was made; without it, only
        // the first test to bring the offer would see an alert.
        helper().reset();
        // Set again before each test because some tests put their own lambdas here and in
        // sendFrame.
        helper().isLinkConnected = [this] { return m_connected; };
        helper().sendFrame = [this](const QString& text) { m_frames << text; };
        helper().connectProbeIntervalMs = 10;
        helper().revealIntervalMs = 10;
        helper().followUpProbeIntervalMs = 5;
        m_connected = true;
        m_frames.clear();
        m_alerts.clear();
        m_choice = 1;
        m_changes = 0;
        m_workspace.openedURLs.clear();
        // An accepted offer or a reveal leaves brackets open at the end of its test, and later
        // tests compare the depth with exact numbers.
        SystemDialogGuard::shared().forceRestore(QStringLiteral("test"));
        TestEnvironment::drainMainQueue();
        // Marked after the drain, so that lines logged by work left over from the test before are
        // not counted in this one.
        m_log.mark();
    }

    void probeFramesCarryTypeFreshIdAndKind()
    {
        helper().requestProbe(true);
        helper().requestProbe(false);
        const QList<QJsonObject> sent = probes();
        QCOMPARE(sent.size(), 2);
        // QJsonObject returns its keys sorted, so the expected list is alphabetical, and an
        // additional key in the frame would fail here.
        QCOMPARE(sent[0].keys(), (QStringList{"interactive", "requestId", "type"}));
        for (const QJsonObject& probe : sent) {
            QCOMPARE(probe.value("type").toString(), QStringLiteral("permissions_probe"));
            const QString id = probe.value("requestId").toString();
            QVERIFY(UUIDString::parse(id).has_value());
            QCOMPARE(id, id.toUpper());
        }
        QVERIFY(sent[0].value("requestId") != sent[1].value("requestId"));
        QCOMPARE(sent[0].value("interactive"), QJsonValue(true));
        QCOMPARE(sent[1].value("interactive"), QJsonValue(false));
    }

    void noProbeWhileTheLinkIsDown()
    {
        m_connected = false;
        helper().requestProbe(true);
        helper().helperDidConnect();
        TestEnvironment::drainMainQueue();
        // Three times the connect delay, 30 ms, so a probe that was merely postponed would have
        // shown up in m_frames.
        QTest::qWait(3 * helper().connectProbeIntervalMs);
        QVERIFY(m_frames.isEmpty());
    }

    void everyConnectBringsOneBackgroundProbe()
    {
        helper().helperDidConnect();
        // The probe is delayed by connectProbeIntervalMs and must not leave from inside
        // helperDidConnect() itself.
        QVERIFY(m_frames.isEmpty());
        QTRY_COMPARE(m_frames.size(), 1);
        QCOMPARE(probes().first().value("interactive"), QJsonValue(false));
        helper().helperDidConnect();
        QTRY_COMPARE(m_frames.size(), 2);
    }

    // The same probe and answer over a real link to a helper on loopback.
    void probeAndAnswerOverTheLink()
    {
        FakeHelper fake;
        HelperClient& client = HelperClient::shared();
        client.port = fake.port();
        // Registered before connect(), since the probe is started by the helperDidConnect() call
        // that the opening link makes.
        client.addDelegate(&helper());
        helper().isLinkConnected = [] { return HelperClient::shared().connected(); };
        helper().sendFrame = [](const QString& text) { HelperClient::shared().sendRaw(text); };

        // The link coming up brings a background probe.
        client.connect();
        QTRY_COMPARE(fake.framesOfType("permissions_probe").size(), 1);
        QCOMPARE(fake.framesOfType("permissions_probe").first().value("interactive"), QJsonValue(false));

        helper().requestProbe(true);
        QTRY_COMPARE(fake.framesOfType("permissions_probe").size(), 2);
        const QJsonObject interactive = fake.framesOfType("permissions_probe").last();
        QCOMPARE(interactive.value("interactive"), QJsonValue(true));
        QVERIFY(UUIDString::parse(interactive.value("requestId").toString()).has_value());

        QTemporaryDir bundle;
        fake.sendProbeResult(QJsonObject{{"app_container", true},
                                         {"documents", true},
                                         {"downloads", false},
                                         {"desktop", true},
                                         {"full_disk_access", true}},
                             true, bundle.path());
        QTRY_VERIFY(helper().state().fullDiskAccess);
        QVERIFY(helper().state().foldersChecked);
        QVERIFY(!helper().state().downloads);
        QCOMPARE(helper().state().helperBundlePath, std::optional<QString>(bundle.path()));
        QCOMPARE(m_changes, 1);
        // Downloads was reported unreadable, yet no offer comes: Full Disk Access alone is enough
        // to hold it back.
        QVERIFY(m_alerts.isEmpty());

        // A lost link sends nothing and keeps the state.
        fake.close();
        QTRY_VERIFY(!client.connected());
        // Emptied after the loss, so the check at the end sees only what the refused request might
        // have sent.
        fake.clearFrames();
        helper().requestProbe(true);
        QVERIFY(helper().state().fullDiskAccess);
        QVERIFY(fake.texts().isEmpty());
    }

    void missingItems_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<bool>("everything");

        // With foldersChecked false the folders are unknown rather than missing, so only Full Disk
        // Access is listed.
        QTest::newRow("nothing known") << State{} << QStringList{"Full Disk Access"} << false;
        State folders;
        folders.foldersChecked = true;
        QTest::newRow("folders checked, none readable")
            << folders << QStringList{"Full Disk Access", "app data folder", "Documents", "Downloads", "Desktop"}
            << false;
        // The first four values are the folders and the fifth is Full Disk Access; foldersChecked
        // is not among them and is set separately.
        State allFolders{true, true, true, true, false};
        allFolders.foldersChecked = true;
        QTest::newRow("all four folders") << allFolders << QStringList{"Full Disk Access"} << true;
        // foldersChecked decides what missingItems() lists, but canReadEverything() goes by the
        // folder flags alone and is true here too.
        State unchecked{true, true, true, true, false};
        QTest::newRow("folders true but never checked") << unchecked << QStringList{"Full Disk Access"} << true;
        State fda{false, false, false, false, true};
        fda.foldersChecked = true;
        // The two results are not opposites: Full Disk Access makes everything readable while the
        // four folders are still listed as missing.
        QTest::newRow("full disk access alone")
            << fda << QStringList{"app data folder", "Documents", "Downloads", "Desktop"} << true;
    }

    void missingItems()
    {
        QFETCH(State, state);
        // This local and the next hide the log text constants of the same names for the rest of
        // the function.
        QFETCH(QStringList, missing);
        QFETCH(bool, everything);
        QCOMPARE(state.missingItems(), missing);
        QCOMPARE(state.canReadEverything(), everything);
    }

    // Each row: answers in order, then the state they leave, the log lines
    // and how many were taken in.
    void answers_data()
    {
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QList<bool>>("folders"); // appContainer, documents, downloads, desktop
        QTest::addColumn<bool>("fullDiskAccess");
        QTest::addColumn<bool>("foldersChecked");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("takenIn");

        const QString mixedInteractive = answer(
            R"({"app_container":true,"documents":false,"downloads":true,"desktop":true,"full_disk_access":false})",
            R"(,"interactive":true)");
        // The interactive answer stores the folders with Documents false. The background answer
        // then changes only Full Disk Access, which is enough for the second log line although
        // Documents stays false.
        QTest::newRow("background full disk access keeps the folders")
            << QStringList{mixedInteractive, answer(R"({"full_disk_access":true})")}
            << QList<bool>{true, false, true, true} << true << true
            << QStringList{missing + "Full Disk Access, Documents", everything} << 2;
        // The answer claims all four folders, but without interactive it stores none of them and
        // leaves foldersChecked false, so the log names Full Disk Access only.
        QTest::newRow("background answer never sets folders")
            << QStringList{answer(R"({"app_container":true,"documents":true,"downloads":true,"desktop":true})")}
            << QList<bool>{false, false, false, false} << false << false << QStringList{missing + "Full Disk Access"}
            << 1;
        // Empty results still count as an answer. Documents is named again in the second line
        // because the earlier interactive check remains in force.
        QTest::newRow("folders checked stays for background answers")
            << QStringList{mixedInteractive, answer(R"({})")} << QList<bool>{true, false, true, true} << false << true
            << QStringList{missing + "Full Disk Access, Documents", missing + "Full Disk Access, Documents"} << 2;
        QTest::newRow("interactive that is not a bool is background")
            << QStringList{answer(R"({"documents":true})", R"(,"interactive":"yes")")}
            << QList<bool>{false, false, false, false} << false << false << QStringList{missing + "Full Disk Access"}
            << 1;
        // An interactive answer marks the folders as checked even when it names none of them, so
        // all four are then reported missing.
        QTest::newRow("interactive with keys missing reads false")
            << QStringList{answer(R"({"full_disk_access":false})", R"(,"interactive":true)")}
            << QList<bool>{false, false, false, false} << false << true
            << QStringList{missing + "Full Disk Access, app data folder, Documents, Downloads, Desktop"} << 1;
        // One value that is not a bool, here documents as 1, voids the whole answer including the
        // valid full_disk_access beside it. The others fail on results that are an array or
        // absent, on another type, on text that is not JSON and on JSON that is not an object.
        QTest::newRow("ignored whole")
            << QStringList{answer(R"({"full_disk_access":true,"documents":1})", R"(,"interactive":true)"),
                           answer(R"([true])"), QStringLiteral(R"({"type":"permissions_probe_result"})"),
                           QStringLiteral(R"({"type":"pong","results":{"full_disk_access":true}})"),
                           QStringLiteral("not json"), QStringLiteral("[1,2]")}
            << QList<bool>{false, false, false, false} << false << false << QStringList{} << 0;
    }

    void answers()
    {
        QFETCH(QStringList, frames);
        QFETCH(QList<bool>, folders);
        QFETCH(bool, fullDiskAccess);
        QFETCH(bool, foldersChecked);
        QFETCH(QStringList, lines);
        QFETCH(int, takenIn);

        for (const QString& frame : frames)
            receive(frame);
        const State& state = helper().state();
        QCOMPARE((QList<bool>{state.appContainer, state.documents, state.downloads, state.desktop}), folders);
        QCOMPARE(state.fullDiskAccess, fullDiskAccess);
        QCOMPARE(state.foldersChecked, foldersChecked);
        QCOMPARE(state.lastChecked.has_value(), takenIn > 0);
        // Rows without Full Disk Access also bring the offer, which m_choice declines; the filter
        // drops that line and keeps those about the Helper.
        QCOMPARE(permissionLines().filter("[Permissions] Helper"), lines);
        // Notifications follow answers, not differences: a second answer that leaves every flag as
        // it was still counts.
        QCOMPARE(m_changes, takenIn);
    }

    void bundlePathIsReplacedByEveryAnswer()
    {
        receive(answer(R"({"full_disk_access":true})", R"(,"bundle_path":"/opt/Helper.app")"));
        QCOMPARE(helper().state().helperBundlePath, std::optional<QString>("/opt/Helper.app"));
        // A bundle_path of the wrong type does not void the answer as a wrong value in results
        // does; it clears the path stored before.
        receive(answer(R"({"full_disk_access":true})", R"(,"bundle_path":7)"));
        QCOMPARE(helper().state().helperBundlePath, std::nullopt);
    }

    void oneOfferPerRun_data()
    {
        QTest::addColumn<int>("choice");
        QTest::newRow("Not Now") << 1;
        // Closing the alert without a button has to act like Not Now, down to the declined log
        // line.
        QTest::newRow("dismissed") << AlertPresenter::dismissed;
    }

    void oneOfferPerRun()
    {
        QFETCH(int, choice);
        m_choice = choice;
        // An answer with Full Disk Access brings no offer and does not use up the one offer of the
        // run.
        receive(answer(R"({"full_disk_access":true})"));
        QVERIFY(m_alerts.isEmpty());
        QVERIFY(!helper().hasOfferedSetup());

        // Folders all readable still brings the offer: only Full Disk Access
        // covers everything the helper previews.
        receive(answer(R"({"app_container":true,"documents":true,"downloads":true,"desktop":true})",
                       R"(,"interactive":true)"));
        QCOMPARE(m_alerts.size(), 1);
        const AlertPresenter::Alert& alert = m_alerts.first();
        QCOMPARE(alert.title, QStringLiteral("Let the Helper read your files?"));
        QCOMPARE(alert.informativeText,
                 QStringLiteral("File search and previews cover only the folders the Helper can read. Everything "
                                "else already works: plugin backends, sync, and any folder it can already read.\n\n"
                                "The Helper reads what your user account may read. Show Helper opens its folder in "
                                "the file manager and checks its access again for a minute."));
        QCOMPARE(alert.buttons, (QStringList{"Show Helper", "Not Now"}));
        QCOMPARE(alert.style, AlertPresenter::Style::Informational);
        QCOMPARE(m_log.messages().count(declined), 1);

        receive(answer(R"({})"));
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY(helper().hasOfferedSetup());
        // The offer's bracket was closed; nothing else opened one.
        QCOMPARE(SystemDialogGuard::shared().depth(), 0);
        // Long enough for follow-up probes to appear, had declining the offer started them.
        QTest::qWait(3 * helper().followUpProbeIntervalMs);
        QVERIFY(m_frames.isEmpty());
    }

    void acceptedOfferProbesTwelveTimes()
    {
        QTemporaryDir bundle;
        m_choice = 0;
        receive(answer(R"({})", QStringLiteral(R"(,"bundle_path":"%1")").arg(bundle.path())));
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY(!m_log.messages().contains(declined));
        QVERIFY(m_log.messages().contains(
            "[Permissions] No System Settings here; not opening " + HelperPermissions::fullDiskAccessSettingsURL));
        // The first follow-up waits one interval after the alert closed:
        // each probe goes out only after the wait its count paid for.
        QCOMPARE(m_frames.size(), HelperPermissions::followUpProbeLimit - 1 - helper().pollsRemaining());

        // The reveal shows the bundle's folder when no file manager is on
        // the bus, under a bracket of its own.
        QTRY_COMPARE(m_workspace.openedURLs, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(bundle.path()).absolutePath())});

        QTRY_COMPARE(m_frames.size(), HelperPermissions::followUpProbeLimit);
        // Five more intervals, so a probe beyond the limit would be noticed.
        QTest::qWait(5 * helper().followUpProbeIntervalMs);
        QCOMPARE(m_frames.size(), HelperPermissions::followUpProbeLimit);
        QCOMPARE(helper().pollsRemaining(), 0);
        for (const QJsonObject& probe : probes())
            QCOMPARE(probe.value("interactive"), QJsonValue(false));
        // Offer bracket closed; the settings pane and the reveal keep theirs.
        QTRY_COMPARE(SystemDialogGuard::shared().depth(), 2);
    }

    void followUpsStopAtFullDiskAccess()
    {
        m_choice = 0;
        // The helper answers the second follow-up with Full Disk Access; the
        // answer is taken in before the next follow-up is due.
        helper().sendFrame = [this](const QString& text) {
            m_frames << text;
            // Checked after the append, so a size of 2 means the second follow-up. Answering from
            // inside the send puts the answer in before the next wait can run out.
            if (m_frames.size() == 2)
                helper().helperDidReceiveMessage(answer(R"({"full_disk_access":true})"));
        };
        receive(answer(R"({})"));
        QTRY_VERIFY(helper().state().fullDiskAccess);
        QTest::qWait(5 * helper().followUpProbeIntervalMs);
        QCOMPARE(m_frames.size(), 2);
        // Three were scheduled; the third found Full Disk Access and sent nothing.
        QCOMPARE(helper().pollsRemaining(), HelperPermissions::followUpProbeLimit - 3);
        QCOMPARE(m_alerts.size(), 1);
    }

    void revealNeedsTheBundle_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("reported path exists") << true;
        QTest::newRow("default path, absent here") << false;
    }

    void revealNeedsTheBundle()
    {
        QFETCH(bool, exists);
        QTemporaryDir bundle;
        // Full Disk Access is reported true so that only the path is stored and no offer appears,
        // whose own handling could disturb the bracket count.
        if (exists)
            receive(answer(R"({"full_disk_access":true})", QStringLiteral(R"(,"bundle_path":"%1")").arg(bundle.path())));
        // A precondition of the second row: with a bundle at the default path, the reveal would
        // find something to show.
        QVERIFY(!QFileInfo::exists(HelperPermissions::defaultHelperBundlePath));
        helper().revealHelperInFinder();
        TestEnvironment::drainMainQueue();
        // The bracket opens only when there is a bundle to reveal. It is already open after the
        // drain, while the folder itself may open later.
        QCOMPARE(SystemDialogGuard::shared().depth(), exists ? 1 : 0);
        if (exists)
            QTRY_COMPARE(m_workspace.openedURLs.size(), 1);
        else
            QVERIFY(m_workspace.openedURLs.isEmpty());
    }
};

ZX_TEST_MAIN(TestHelperPermissions)
#include "TestHelperPermissions.moc"
