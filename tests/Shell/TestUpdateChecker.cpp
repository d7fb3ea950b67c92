/*
 * Runs the process-wide update checker against a fake local service and checks what the user sees,
 * what gets stored and what goes over the wire. A test sets the feed's answer, scripts the alert's
 * answer, starts a manual or daily check, waits for the checker's finished signal, then compares
 * alerts, requests, opened addresses and defaults. The checker, the user defaults and the helper
 * link are shared singletons, so each test depends on the reset done before it. Time comes from a
 * settable clock, which lets the daily limit be tested without waiting.
 */
#include "AlertAboveMainWindow.h"
#include "FakeHelper.h"
#include "FakeService.h"
#include "LogMark.h"
#include "ModalRuns.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "ScriptedAlerts.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "HelperLink/HelperClient.h"
#include "Shell/UpdateChecker.h"
#include "Shell/UpdateInstaller.h"
#include "TestMain.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QSignalSpy>
#include <memory>

namespace {
// JSON written with single quotes, for legibility.
QByteArray J(const QByteArray& text)
{
    // Swaps every single quote, so {'version':'2.0.0'} becomes {"version":"2.0.0"}. An apostrophe
    // inside a value would become a double quote too and break the JSON. The copy is needed
    // because replace() changes its object in place.
    return QByteArray(text).replace('\'', '"');
}

// Serves three ends: the path expected after the base address, the key under which the fake
// service holds its answer, and the path a recorded request must have.
const QString feed = QStringLiteral("/updates/appcast.json");
// The version each offer is measured against: 2.0.0 is newer, 1.2 counts as equal, 1.1.9 as older.
// The expected alert texts spell out 1.2.0, so they change along with it.
const QString running = QStringLiteral("1.2.0");
// Must stay equal to the url inside offerJSON: the tests compare the opened address and the
// helper's install request with this constant.
const QString download = QStringLiteral("https://downloads.example.com/Zephraxis-2.0.0.zip");
const QByteArray offerJSON = J("{'version':'2.0.0','url':'https://downloads.example.com/Zephraxis-2.0.0.zip','notes':'Faster search.'}");
const QString couldNotCheck = QStringLiteral("Could not check for updates");
const QString upToDate = QStringLiteral("You are up to date");
// Only the start of the log line; the reason that follows differs from case to case, so the tests
// match it as a prefix.
const QString failureLog = QStringLiteral("[Update] could not check for updates: ");
// A whole number of seconds, so it converts to the stored double without rounding and can be
// compared exactly.
const QDateTime launch = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// False for an empty list, so the same call can also show that no failure was logged.
bool anyStartsWith(const QStringList& lines, const QString& prefix)
{
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            return true;
    return false;
}
} // namespace

// The slots share one checker and one clock. A test that changes the base address, the time-out,
// the time or the defaults relies on init() to put them back for the next one.
class TestUpdateChecker : public QObject {
    Q_OBJECT

    RecordingWorkspace m_workspace;
    // Made anew for each test, so its list of requests starts empty and a test can compare the
    // exact number it caused.
    std::unique_ptr<FakeService> m_service;
    // The clock provider reads this at each call, so assigning to it moves the time for the
    // checker at once.
    QDateTime m_now = launch;

    UpdateChecker& checker() { return UpdateChecker::shared(); }

    // Runs one check to its end (its alert answered, if any).
    void runCheck(const std::function<void()>& check)
    {
        // The spy has to exist before the check starts. Its wait() counts only signals that arrive
        // while it is waiting, so the check must finish from the event loop and not inside check()
        // itself. By default QVERIFY returns from this helper only: after a time-out the calling
        // slot still runs on to its own comparisons.
        QSignalSpy finished(&checker(), &UpdateChecker::checkFinished);
        check();
        QVERIFY(finished.wait(10000));
    }

private slots:
    void initTestCase()
    {
        // Set once for the whole run; a test that changes the version has to restore it, since
        // init() does not. The clock's lambda holds this object, so cleanupTestCase() has to take
        // it out again.
        QCoreApplication::setApplicationVersion(running);
        Clock::setNowProvider([this] { return m_now; });
    }

    // Clears what the last test left in the shared objects. The defaults come first to mind: a
    // leftover check time would make the daily check not due, and a leftover muted version would
    // silence its offer.
    void init()
    {
        UserDefaults::shared().resetForTesting();
        m_workspace.openedURLs.clear();
        m_workspace.activatedOwnWindows.clear();
        m_now = launch;
        m_service = std::make_unique<FakeService>();
        // Has to follow the creation of the service, since the address is that of the new
        // instance.
        checker().feedBaseURL = m_service->baseURL().toString();
        // Undoes the short time-outs of unreachableFeed and slowFeed, which would otherwise cut
        // off later checks.
        checker().requestTimeoutIntervalMs = UpdateChecker::requestTimeoutMs;
        // Offers read "Download" unless a test brings the helper link up.
        QTRY_VERIFY(!HelperClient::shared().connected());
    }

    // The provider refers to this test object, so it must not stay in place once the object is
    // gone.
    void cleanupTestCase() { Clock::reset(); }

    // ---- versions -----------------------------------------------------------

    void isNewer_data()
    {
        // The rows compare versions piece by piece between the dots. A piece that is not a whole
        // number counts as 0, and so does a missing one: "1.3b" against "1.0" is 1.0 against 1.0,
        // not newer, while "1.1" is above "1.3b" because 1 is above 0.
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        // Compared as text, "1.10" would come before "1.9"; as numbers 10 is above 9.
        QTest::newRow("1.10 > 1.9") << "1.10" << "1.9" << true;
        QTest::newRow("1.9 < 1.10") << "1.9" << "1.10" << false;
        QTest::newRow("1.2.1 > 1.2") << "1.2.1" << "1.2" << true;
        QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << false;
        QTest::newRow("1.2.0 = 1.2") << "1.2.0" << "1.2" << false;
        QTest::newRow("equal") << "3.4.5" << "3.4.5" << false;
        QTest::newRow("2.0-beta > 1.9") << "2.0-beta" << "1.9" << true;
        QTest::newRow("beta2 is 0") << "beta2" << "1" << false;
        QTest::newRow("3b is 0") << "1.3b" << "1.0" << false;
        QTest::newRow("0 < 1.3b's 1") << "1.1" << "1.3b" << true;
        QTest::newRow("empty pieces dropped") << "1..2" << "1.2" << false;
        QTest::newRow("leading and trailing dots") << ".1.2." << "1.2" << false;
        QTest::newRow("empty is 0") << "" << "0" << false;
        QTest::newRow("anything above empty") << "0.0.1" << "" << true;
        QTest::newRow("plus sign") << "+2" << "1" << true;
        QTest::newRow("minus sign") << "1.-1" << "1" << false;
        // These two differ by one at the top of the signed 64-bit range. Read as doubles both
        // would round to the same value and the answer would be false.
        QTest::newRow("64-bit piece") << "9223372036854775807" << "9223372036854775806" << true;
        // One more than a signed 64-bit number holds, so the piece counts as 0 and 1.0 is not
        // above 1.1.
        QTest::newRow("overflow is 0") << "1.9223372036854775808" << "1.1" << false;
        // Were the space skipped, this would be 1.5 and newer; the piece counts as 0 instead,
        // which makes the two equal.
        QTest::newRow("space is not a digit") << "1. 5" << "1.0" << false;
        QTest::newRow("first number decides") << "2.0" << "1.99.99" << true;
        QTest::newRow("any offer above 0") << "0.1" << "0" << true;
    }

    void isNewer()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        // The comparison is strict: equal versions give false whichever way round they are passed,
        // as the 1.2 and 1.2.0 rows show.
        QCOMPARE(UpdateChecker::isNewer(a, b), newer);
    }

    void currentVersionFallsBackToZero()
    {
        QCoreApplication::setApplicationVersion(QString());
        QCOMPARE(UpdateChecker::currentVersion(), QStringLiteral("0"));
        // Needed for the tests after this one, whose offers and alert texts assume 1.2.0.
        QCoreApplication::setApplicationVersion(running);
        QCOMPARE(UpdateChecker::currentVersion(), running);
    }

    void feedAddressIsTheServiceHost()
    {
        UpdateChecker& c = checker();
        // A copy, not a reference, so it keeps the fake service's address while the checker's own
        // field is changed. Only the address is built here; no check is started.
        const QString base = c.feedBaseURL;
        c.feedBaseURL = ServiceConstants::builtInServerURL;
        QCOMPARE(c.feedURL(), QUrl(ServiceConstants::builtInServerURL + feed));
        QCOMPARE(c.feedURL().scheme(), QStringLiteral("https"));
        c.feedBaseURL = base;
    }

    // ---- the feed, read by a manual check -----------------------------------

    void manualCheck_data()
    {
        // Three outcomes are covered: a newer version is offered, an equal or older one gives the
        // up-to-date alert, and anything unusable gives one general failure alert. The title
        // column also decides whether a failure must appear in the log.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("informative");

        const QByteArray json = "application/json";
        QTest::newRow("offer with notes") << 200 << json << offerJSON << "Version 2.0.0 is available"
                                          << "You have 1.2.0.\n\nFaster search.";
        QTest::newRow("offer without notes")
            << 200 << json << QByteArray(J("{'version':'2.0.0','url':'https://x.example/z.zip'}"))
            << "Version 2.0.0 is available" << "You have 1.2.0.";
        // Notes of the wrong type are treated as absent and the offer still stands, whereas a
        // version or url of the wrong type fails the whole check in the rows below.
        QTest::newRow("notes not text")
            << 200 << json << QByteArray(J("{'version':'2.0.0','url':'https://x.example/z.zip','notes':7}"))
            << "Version 2.0.0 is available" << "You have 1.2.0.";
        QTest::newRow("other keys ignored")
            << 200 << json << QByteArray(J("{'version':'2.0.0','url':'https://x.example/z.zip','size':9,'notes':'n'}"))
            << "Version 2.0.0 is available" << "You have 1.2.0.\n\nn";
        // The feed's 1.2 equals the running 1.2.0. The alert names the running version, not the
        // one written in the feed.
        QTest::newRow("same version")
            << 200 << json << QByteArray(J("{'version':'1.2','url':'https://x.example/z.zip'}")) << upToDate
            << "Zephraxis 1.2.0 is the newest version.";
        QTest::newRow("older version")
            << 200 << json << QByteArray(J("{'version':'1.1.9','url':'https://x.example/z.zip'}")) << upToDate
            << "Zephraxis 1.2.0 is the newest version.";

        // The same text for every failing row: the alert does not tell a bad address from a bad
        // status.
        const QString failed = QStringLiteral("The update information could not be loaded. "
                                              "Check your connection and try again later.");
        // The version is newer and the JSON is sound, so the missing https alone makes this a
        // failure.
        QTest::newRow("http url") << 200 << json
                                  << QByteArray(J("{'version':'2.0.0','url':'http://x.example/z.zip'}"))
                                  << couldNotCheck << failed;
        QTest::newRow("url without scheme") << 200 << json
                                            << QByteArray(J("{'version':'2.0.0','url':'x.example/z.zip'}"))
                                            << couldNotCheck << failed;
        QTest::newRow("url not text") << 200 << json << QByteArray(J("{'version':'2.0.0','url':5}"))
                                      << couldNotCheck << failed;
        QTest::newRow("no url") << 200 << json << QByteArray(J("{'version':'2.0.0'}")) << couldNotCheck << failed;
        QTest::newRow("no version") << 200 << json << QByteArray(J("{'url':'https://x.example/z.zip'}"))
                                    << couldNotCheck << failed;
        QTest::newRow("version a number") << 200 << json
                                          << QByteArray(J("{'version':2,'url':'https://x.example/z.zip'}"))
                                          << couldNotCheck << failed;
        // Stricter than isNewer(), which would read the x as 0: an offered version with such a
        // piece is a failed check, not an older version.
        QTest::newRow("version 1.2.x") << 200 << json
                                       << QByteArray(J("{'version':'1.2.x','url':'https://x.example/z.zip'}"))
                                       << couldNotCheck << failed;
        QTest::newRow("array") << 200 << json << QByteArray(J("[{'version':'2.0.0'}]")) << couldNotCheck << failed;
        QTest::newRow("HTML error page") << 200 << QByteArray("text/html")
                                         << QByteArray("<html><body>Bad gateway</body></html>") << couldNotCheck
                                         << failed;
        QTest::newRow("404") << 404 << QByteArray("text/plain") << QByteArray("not found") << couldNotCheck << failed;
        // The body is a valid offer in both of these rows, so the status alone decides. Even 201,
        // a success code, is not accepted in place of 200.
        QTest::newRow("500 with a feed body") << 500 << json << offerJSON << couldNotCheck << failed;
        QTest::newRow("201 with a feed body") << 201 << json << offerJSON << couldNotCheck << failed;
    }

    void manualCheck()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, title);
        QFETCH(QString, informative);
        m_service->setResponse(feed, {.status = status, .contentType = contentType, .body = body});
        // Button 1 of a manual offer is Cancel, which is why no address may have been opened by
        // the end.
        ScriptedAlerts alerts({1});
        LogMark log;

        runCheck([this] { checker().checkNow(); });

        QCOMPARE(alerts.titles(), QStringList{title});
        QCOMPARE(alerts.asked[0].informativeText, informative);
        const QList<FakeService::Request> requests = m_service->requests();
        // Exactly one request, for the failing rows as well: an error answer is not tried again.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, feed);
        // Compares two booleans, so it checks both directions: a failure must be logged, and an
        // offer or an up-to-date answer must not log one.
        QCOMPARE(anyStartsWith(log.messages(), failureLog), title == couldNotCheck);
        QVERIFY(m_workspace.openedURLs.isEmpty());
        // A manual check leaves the daily check's time alone.
        QVERIFY(!UserDefaults::shared().contains(UpdateChecker::lastCheckKey));
    }

    void unreachableFeed_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("no answer within the time-out") << false;
    }

    void unreachableFeed()
    {
        QFETCH(bool, refused);
        if (refused) {
            // The checker is pointed away from the fake service, which therefore must see no
            // request at all.
            checker().feedBaseURL = FakeService::refusingURL().toString();
        } else {
            // The service takes the request but stays silent, so only the checker's time-out can
            // end the check. At 200 ms that falls well within the 10 seconds runCheck() waits.
            m_service->setResponse(feed, {.status = 200, .contentType = {}, .body = {}, .delayMs = 0, .neverAnswer = true});
            checker().requestTimeoutIntervalMs = 200;
        }
        ScriptedAlerts alerts;
        LogMark log;

        runCheck([this] { checker().checkNow(); });

        QCOMPARE(alerts.titles(), QStringList{couldNotCheck});
        QVERIFY(anyStartsWith(log.messages(), failureLog));
        // Tells the two cases apart: a silent service has still recorded the one request, a
        // refused connection never got there.
        QCOMPARE(m_service->requests().size(), refused ? 0 : 1);
    }

    // The time-out counts silence, not a slow answer that arrives in time.
    void slowFeed_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("title");
        // Both rows serve the same valid offer and only the timing differs. The delay and the
        // time-out are far apart (50 against 5000 ms, 1000 against 100 ms), so a slow machine is
        // unlikely to change the outcome.
        QTest::newRow("answer within the time-out") << 50 << 5000 << "Version 2.0.0 is available";
        QTest::newRow("answer after the time-out") << 1000 << 100 << couldNotCheck;
    }

    void slowFeed()
    {
        QFETCH(int, delayMs);
        QFETCH(int, timeoutMs);
        QFETCH(QString, title);
        m_service->setResponse(feed, {.body = offerJSON, .delayMs = delayMs});
        checker().requestTimeoutIntervalMs = timeoutMs;
        ScriptedAlerts alerts({1});
        runCheck([this] { checker().checkNow(); });
        QCOMPARE(alerts.titles(), QStringList{title});
    }

    // The feed's answer is read afresh every time, never from a cache.
    void eachCheckAsksTheFeed()
    {
        // 1.0 is older than the running 1.2.0, so the first check ends as up to date. The second
        // must see the new answer at the same address; a cached one would give the up-to-date
        // title twice.
        m_service->setJSON(feed, J("{'version':'1.0','url':'https://x.example/z.zip'}"));
        ScriptedAlerts alerts({1});
        runCheck([this] { checker().checkNow(); });
        m_service->setJSON(feed, offerJSON);
        runCheck([this] { checker().checkNow(); });
        QCOMPARE(alerts.titles(), (QStringList{upToDate, "Version 2.0.0 is available"}));
        QCOMPARE(m_service->requests(feed).size(), 2);
    }

    // ---- answers to an offer ------------------------------------------------

    void offerAnswers_data()
    {
        // The answer column is the index of the button pressed, or the value for an alert closed
        // without one. An empty muted column means that no version may be stored as skipped.
        QTest::addColumn<bool>("manual");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("muted");
        const QStringList manualButtons{"Download", "Cancel"};
        const QStringList automaticButtons{"Download", "Skip This Version"};
        QTest::newRow("manual, Download") << true << 0 << manualButtons << true << QString();
        QTest::newRow("manual, Cancel") << true << 1 << manualButtons << false << QString();
        QTest::newRow("automatic, Download") << false << 0 << automaticButtons << true << QString();
        QTest::newRow("automatic, Skip This Version") << false << 1 << automaticButtons << false << "2.0.0";
        // Ended without a button (Escape, its window closed, a quit): no
        // choice was made, and only "Skip This Version" mutes.
        QTest::newRow("automatic, closed: only Skip This Version mutes")
            << false << int(AlertPresenter::dismissed) << automaticButtons << false << QString();
    }

    void offerAnswers()
    {
        QFETCH(bool, manual);
        QFETCH(int, answer);
        QFETCH(QStringList, buttons);
        QFETCH(bool, opened);
        QFETCH(QString, muted);
        m_service->setJSON(feed, offerJSON);
        ScriptedAlerts alerts({answer});

        // The daily check is due here because init() has removed any stored check time.
        runCheck([this, manual] { manual ? checker().checkNow() : checker().checkIfDue(); });

        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].buttons, buttons);
        // The manual alert names button 1, Cancel, as its cancel button. The automatic one names
        // none, since its button 1 is Skip This Version and closing the alert must not count as
        // that choice.
        QCOMPARE(alerts.asked[0].cancelButton, manual ? std::optional<int>(1) : std::nullopt);
        QCOMPARE(m_workspace.openedURLs, opened ? QList<QUrl>{QUrl(download)} : QList<QUrl>{});
        // A missing key is read as an empty string, which is what the rows without a skipped
        // version expect.
        QCOMPARE(UserDefaults::shared().string(UpdateChecker::mutedVersionKey).value_or(QString()), muted);
    }

    // With the helper link up, the first button installs through the helper
    // and opens nothing in the browser.
    void installAndRelaunchWhenTheHelperIsConnected_data()
    {
        QTest::addColumn<bool>("manual");
        QTest::newRow("manual") << true;
        QTest::newRow("automatic") << false;
    }

    void installAndRelaunchWhenTheHelperIsConnected()
    {
        QFETCH(bool, manual);
        FakeHelper helper;
        HelperClient& client = HelperClient::shared();
        // The port has to be set before connect(), which is what brings the link up to this test's
        // own helper.
        client.port = helper.port();
        client.reconnectDelayScale = 1000;
        client.connect();
        // The link comes up through the event loop. The check must not start before it is up,
        // since the offer's first button would then read "Download".
        QTRY_VERIFY(client.connected());
        m_service->setJSON(feed, offerJSON);
        ScriptedAlerts alerts({0});

        runCheck([this, manual] { manual ? checker().checkNow() : checker().checkIfDue(); });

        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].buttons,
                 (QStringList{"Install and Relaunch", manual ? "Cancel" : "Skip This Version"}));
        // The request travels over the link and may arrive after the check has finished, so this
        // retries instead of looking once.
        QTRY_COMPARE(helper.framesOfType("install_update").size(), 1);
        const QJsonObject request = helper.framesOfType("install_update").first();
        // The helper is given the version and address from the feed, unchanged.
        QCOMPARE(request["version"].toString(), QStringLiteral("2.0.0"));
        QCOMPARE(request["url"].toString(), download);
        QVERIFY(m_workspace.openedURLs.isEmpty());
        QVERIFY(!UserDefaults::shared().contains(UpdateChecker::mutedVersionKey));

        // Back to idle, quietly, before the helper goes.
        UpdateInstaller::shared().fail(QStringLiteral("test over"));
    }

    // ---- the daily check ----------------------------------------------------

    void checkIfDue_data()
    {
        // An invalid QVariant stands for no stored time at all; the other rows are written to the
        // defaults before the check.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("due");
        const double now = double(launch.toSecsSinceEpoch());
        QTest::newRow("never checked") << QVariant() << true;
        // More than 86400 seconds must have passed: exactly 86400 is not yet due, 86401 is.
        QTest::newRow("exactly a day ago") << QVariant(now - 86400) << false;
        QTest::newRow("a day and a second ago") << QVariant(now - 86401) << true;
        QTest::newRow("an hour ago") << QVariant(now - 3600) << false;
        QTest::newRow("a day ago, as an integer") << QVariant(qint64(now) - 86400) << false;
        // The time passed comes to -500 seconds, which is less than a day, so a stored time ahead
        // of the clock holds the check back.
        QTest::newRow("in the future") << QVariant(now + 500) << false;
        QTest::newRow("text counts as never") << QVariant(QStringLiteral("yesterday")) << true;
    }

    void checkIfDue()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, due);
        if (stored.isValid())
            UserDefaults::shared().set(UpdateChecker::lastCheckKey, stored);
        m_service->setJSON(feed, offerJSON);
        ScriptedAlerts alerts({1});
        // runCheck() does not fit here, because it needs a check to finish and the rows that are
        // not due must show that none does.
        QSignalSpy finished(&checker(), &UpdateChecker::checkFinished);

        checker().checkIfDue();

        // Read straight after the call, before the event loop runs, so it shows what was stored at
        // the start and not after the feed's answer.
        const std::optional<QVariant> after = UserDefaults::shared().object(UpdateChecker::lastCheckKey);
        if (!due) {
            // A check that is not due leaves the stored time untouched; moving it forward at each
            // call would put the next check off again and again.
            QCOMPARE(after, std::optional<QVariant>(stored));
            // Lets work already queued run first, so that a check started by mistake has a chance
            // to show up in the two counts below.
            TestEnvironment::drainMainQueue();
            QVERIFY(m_service->requests().isEmpty());
            QCOMPARE(finished.count(), 0);
            return;
        }
        // Stored as the check starts, so a failing check counts as done.
        QCOMPARE(UserDefaults::shared().doubleValue(UpdateChecker::lastCheckKey), double(launch.toSecsSinceEpoch()));
        QVERIFY(finished.wait(10000));
        QCOMPARE(m_service->requests(feed).size(), 1);
        QCOMPARE(alerts.titles(), QStringList{"Version 2.0.0 is available"});
    }

    void failedDailyCheckIsSilentAndCountsAsDone_data()
    {
        // In each of these cases a manual check would show an alert: the first two as failures,
        // the last as up to date. The daily check must show none.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("404") << QByteArray("gone") << 404;
        QTest::newRow("http url") << QByteArray(J("{'version':'2.0.0','url':'http://x.example/z.zip'}")) << 200;
        QTest::newRow("not newer") << QByteArray(J("{'version':'1.2.0','url':'https://x.example/z.zip'}")) << 200;
    }

    void failedDailyCheckIsSilentAndCountsAsDone()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        m_service->setJSON(feed, body, status);
        ScriptedAlerts alerts;
        runCheck([this] { checker().checkIfDue(); });
        QVERIFY(alerts.asked.isEmpty());
        QVERIFY(UserDefaults::shared().contains(UpdateChecker::lastCheckKey));

        // Not again the same day.
        m_now = launch.addSecs(86400);
        // Exactly 86400 seconds after the first check, the last moment at which a new one is not
        // due. The count of requests must therefore stay at one.
        checker().checkIfDue();
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_service->requests().size(), 1);
    }

    // A skipped version stays silent in the daily check, is still shown by
    // the menu command, and a newer one is offered again.
    void skippedVersion()
    {
        m_service->setJSON(feed, offerJSON);
        // Puts the defaults in the state that answering "Skip This Version" leaves, without
        // running that alert first.
        UserDefaults::shared().set(UpdateChecker::mutedVersionKey, QStringLiteral("2.0.0"));
        ScriptedAlerts alerts({1});

        runCheck([this] { checker().checkIfDue(); });
        QVERIFY(alerts.asked.isEmpty());

        // Runs at the same clock time as the daily check just made: the manual check is held back
        // neither by the daily limit nor by the skipped version.
        runCheck([this] { checker().checkNow(); });
        QCOMPARE(alerts.titles(), QStringList{"Version 2.0.0 is available"});
        QCOMPARE(alerts.asked[0].buttons, (QStringList{"Download", "Cancel"}));

        // The same version written differently is a different one.
        for (const QByteArray version : {"2.0.0.0", "2.0.1"}) {
            m_now = m_now.addSecs(86401);
            m_service->setJSON(feed, J("{'version':'" + version + "','url':'https://x.example/z.zip'}"));
            runCheck([this] { checker().checkIfDue(); });
        }
        // The titles add up over the whole test: one from the manual check and one from each
        // round, with nothing from the first, silenced daily check.
        QCOMPARE(alerts.titles(), (QStringList{"Version 2.0.0 is available", "Version 2.0.0.0 is available",
                                               "Version 2.0.1 is available"}));
    }

    // ---- the alert's window -------------------------------------------------

    // The alert comes up above the floating main window, with the
    // application activated on it.
    void alertIsLiftedAboveTheMainWindow()
    {
        // Set up before the check, as the alert it observes opens and closes while the check is
        // running. The feed offers 1.0, older than the running version, so that alert is the
        // up-to-date one.
        AlertAboveMainWindow alert(m_workspace);
        m_service->setJSON(feed, J("{'version':'1.0','url':'https://x.example/z.zip'}"));
        runCheck([this] { checker().checkNow(); });
        QCOMPARE(alert.text, upToDate);
        // One level above floating is the least that puts the alert over a main window at the
        // floating level.
        QCOMPARE(alert.level, WindowLevel::floating + 1);
        QVERIFY(alert.activated);
    }
};

// The moc include below has to stay: the Q_OBJECT class is defined in this source file and not in
// a header, so its generated code is compiled in here.
ZX_TEST_MAIN(TestUpdateChecker)

#include "TestUpdateChecker.moc"
