#include "FakeService.h"
#include "Keys/E2EEManager.h"
#include "Keys/PresenceEvaluator.h"
#include "Keys/PresenceGate.h"
#include "Keys/SessionKeychain.h"
#include "LogMark.h"
#include "PageEvaluation.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Service/AuthManager.h"
#include "ServiceTestSetup.h"
#include "SettingsPages/CloudSyncStatus.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "Sync/SyncService.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineView>
#include <memory>

// The account page in a real web view against the fake service, driven from
// the keyboard: a sign-in shows the user and the sync status; a failed one
// shows the service's error body as text, quotes, backslashes, line breaks
// and markup included; an owner check that is declined answers the fixed
// reply and changes nothing; a confirmed sign-out shows the form again; a
// request that is no request is logged without its values.
namespace {

constexpr int kWaitMs = 30'000;
const QString kLogin = QStringLiteral("/api/auth/login/");
const QString kAccount = QStringLiteral("/api/auth/account/");
const QString kUser = QStringLiteral("ann");
// Typed on the page; never to appear in the log.
const QString kPassword = QStringLiteral("pa's\\word");

// Answers the owner check at once, as scripted.
class ScriptedPresence : public PresenceEvaluator {
public:
    bool confirms = true;
    int asked = 0;

    bool canEvaluate() override { return true; }
    void evaluate(const QString&, int, Reply reply) override
    {
        ++asked;
        reply(confirms, std::nullopt);
    }
};

// Records every reply the page hears, in order, as [function, arguments…].
const char* const kRecorder = R"(
(function () {
  window.__heard = [];
  ["authResult", "authStateReceived", "syncConfigReceived", "syncStatusReceived", "statsReceived",
   "syncActionResult", "logoutCancelled", "deleteAccountResult", "restoreKeyResult"].forEach(function (name) {
    var original = window[name];
    window[name] = function () {
      window.__heard.push([name].concat(Array.prototype.slice.call(arguments)));
      return original.apply(this, arguments);
    };
  });
  return true;
})()
)";

} // namespace

class TestCloudSyncPage : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::shared_ptr<ScriptedPresence> m_presence = std::make_shared<ScriptedPresence>();
    std::unique_ptr<CloudSyncViewController> m_page;

    WebHost& host() { return *m_page->webView(); }
    QVariant js(const QString& script) { return evaluateInPage(host(), script); }
    QString text(const QString& id)
    {
        return js(QStringLiteral("document.getElementById(%1).textContent").arg(ScriptText::string(id))).toString();
    }
    bool hidden(const QString& id)
    {
        return js(QStringLiteral("document.getElementById(%1).hidden").arg(ScriptText::string(id))).toBool();
    }
    QString value(const QString& id)
    {
        return js(QStringLiteral("document.getElementById(%1).value").arg(ScriptText::string(id))).toString();
    }
    QJsonArray heard()
    {
        return QJsonDocument::fromJson(js(QStringLiteral("JSON.stringify(window.__heard)")).toString().toUtf8()).array();
    }
    QStringList heardNames()
    {
        QStringList names;
        for (const QJsonValue& call : heard())
            names << call.toArray().first().toString();
        return names;
    }

    // Gives the field the focus and types into it as a person would.
    void type(const QString& id, const QString& typed)
    {
        QVERIFY(js(QStringLiteral("document.getElementById(%1).focus(); document.activeElement.id")
                       .arg(ScriptText::string(id)))
                    .toString()
                == id);
        QTest::keyClicks(host().view()->focusProxy(), typed);
        QTRY_COMPARE_WITH_TIMEOUT(value(id), typed, kWaitMs);
    }
    // Focuses the control and presses Return on it.
    void press(const QString& id)
    {
        QCOMPARE(js(QStringLiteral("document.getElementById(%1).focus(); document.activeElement.id")
                        .arg(ScriptText::string(id)))
                     .toString(),
                 id);
        QTest::keyClick(host().view()->focusProxy(), Qt::Key_Return);
    }
    void clearHeard() { js(QStringLiteral("window.__heard = []; document.getElementById('status').textContent = ''")); }

    void signIn()
    {
        if (AuthManager::shared().accessToken())
            return;
        type(QStringLiteral("signin-username"), kUser);
        type(QStringLiteral("signin-password"), kPassword);
        press(QStringLiteral("signin-password"));
        QTRY_VERIFY_WITH_TIMEOUT(hidden(QStringLiteral("signin")), kWaitMs);
    }

private slots:
    void initTestCase()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        ServiceTestSetup::installSigningKey();
        E2EEManager::shared().pbkdf2Iterations = 1000;
        SessionKeychain::install();
        PresenceGate::setEvaluatorFactory([presence = m_presence] { return presence; });
        m_service = ServiceTestSetup::startService();
        m_service->addAccount(kUser, kPassword, 7);

        m_page = std::make_unique<CloudSyncViewController>();
        m_page->resize(900, 700);
        m_page->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
        m_page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get()));
        QTRY_VERIFY_WITH_TIMEOUT(host().hasView(), kWaitMs);
        // The page asks for its reports on load: the server comes back.
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("signin-server")), m_service->baseURL().toString(), kWaitMs);
        QCOMPARE(js(QString::fromLatin1(kRecorder)).toBool(), true);
    }

    void cleanupTestCase()
    {
        m_page.reset();
        PresenceGate::setEvaluatorFactory({});
        ServiceTestSetup::stopService(m_service);
    }

    // A refused sign-in shows the service's body as text: its quotes,
    // backslashes and line breaks arrive as they are, its markup is not
    // made into elements and its script does not run. The address typed is
    // kept.
    void failedSignInShowsTheBodyAsText()
    {
        const QByteArray body = "it's a \\ \"bad\" answer\nline 2 \xe2\x80\xa8</script><img src=x onerror=\"window.__ran=1\">";
        m_service->queueResponse(kLogin, {.status = 400, .contentType = "text/plain", .body = body});
        clearHeard();
        type(QStringLiteral("signin-username"), QStringLiteral("bob"));
        type(QStringLiteral("signin-password"), QStringLiteral("x"));
        press(QStringLiteral("login-button"));

        const QString shown = QStringLiteral("Server error 400: ") + QString::fromUtf8(body);
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("signin-error")), shown, kWaitMs);
        QCOMPARE(heardNames(), QStringList{QStringLiteral("authResult")});
        QCOMPARE(heard().first().toArray(), (QJsonArray{QStringLiteral("authResult"), false, shown}));
        QCOMPARE(js(QStringLiteral("document.querySelectorAll('#signin-error *').length")).toInt(), 0);
        QCOMPARE(js(QStringLiteral("typeof window.__ran")).toString(), QStringLiteral("undefined"));
        // The password field is empty again, the button usable.
        QCOMPARE(value(QStringLiteral("signin-password")), QString());
        QCOMPARE(js(QStringLiteral("document.getElementById('login-button').disabled")).toBool(), false);
        QVERIFY(!AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("SyncServerURL")), m_service->baseURL().toString());
        js(QStringLiteral("document.getElementById('signin-username').value = ''"));
    }

    // Signing in shows the user and the engine's sync status; the page
    // heard the result, then the state, then the status; the password never
    // reached the log.
    void signInShowsTheUserAndSyncStatus()
    {
        clearHeard();
        LogMark log;
        type(QStringLiteral("signin-username"), kUser);
        type(QStringLiteral("signin-password"), kPassword);
        press(QStringLiteral("signin-password"));

        QTRY_VERIFY_WITH_TIMEOUT(!hidden(QStringLiteral("account")), kWaitMs);
        QVERIFY(hidden(QStringLiteral("signin")));
        QCOMPARE(text(QStringLiteral("username")), kUser);
        QVERIFY(AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), kUser);
        const QStringList names = heardNames();
        const qsizetype result = names.indexOf(QStringLiteral("authResult"));
        QVERIFY2(result >= 0 && names.mid(result, 3)
                                    == (QStringList{QStringLiteral("authResult"), QStringLiteral("authStateReceived"),
                                                    QStringLiteral("syncStatusReceived")}),
                 qPrintable(names.join(u' ')));
        QCOMPARE(heard().at(result).toArray(), (QJsonArray{QStringLiteral("authResult"), true, QJsonValue::Null}));

        // The status shown is the engine's, whatever it has reached by now.
        const auto expected = [] {
            const SyncService& engine = SyncService::shared();
            return CloudSyncStatus::of(engine.state(), engine.syncProgress(), true).label;
        };
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("sync-label")), expected(), kWaitMs);
        QVERIFY(!text(QStringLiteral("sync-label")).isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(QStringLiteral("[CloudSync] Login success")), kWaitMs);
        QVERIFY(log.messages().contains(QStringLiteral("[CloudSync] Login attempt: ann @ ")
                                        + m_service->baseURL().toString()));
        for (const QString& message : log.messages())
            QVERIFY2(!message.contains(kPassword), qPrintable(message));
    }

    // A declined owner check answers the fixed reply and changes nothing:
    // still signed in, the account still on the service, no request sent.
    void declinedCheckChangesNothing()
    {
        signIn();
        m_presence->confirms = false;
        const int asked = m_presence->asked;
        const qsizetype accountRequests = m_service->requests(kAccount).size();
        clearHeard();

        press(QStringLiteral("logout-button"));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("status")), QStringLiteral("Sign-out was not confirmed."), kWaitMs);
        QCOMPARE(heard(), (QJsonArray{QJsonArray{QStringLiteral("logoutCancelled")}}));

        clearHeard();
        type(QStringLiteral("delete-password"), kPassword);
        press(QStringLiteral("delete-password"));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("status")), QStringLiteral("Account deletion was not confirmed."),
                                  kWaitMs);
        QCOMPARE(heard(), (QJsonArray{QJsonArray{QStringLiteral("deleteAccountResult"), false, QStringLiteral("cancelled")}}));
        QCOMPARE(value(QStringLiteral("delete-password")), QString());

        QCOMPARE(m_presence->asked, asked + 2);
        QVERIFY(AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), kUser);
        QVERIFY(m_service->account(kUser));
        QCOMPARE(m_service->requests(kAccount).size(), accountRequests);
        QVERIFY(!hidden(QStringLiteral("account")));
        m_presence->confirms = true;
    }

    // Requests that are none are logged by kind and keys, never by value,
    // and answered with nothing; a name in another case is only logged.
    void invalidRequestsAreLoggedWithoutValues()
    {
        clearHeard();
        LogMark log;
        js(QStringLiteral("var h = window.webkit.messageHandlers.cloudsync;"
                          "h.postMessage({action: 7, password: 's3cret'});"
                          "h.postMessage('s3cret');"
                          "h.postMessage({action: 'LOGIN', password: 's3cret'});"
                          "h.postMessage({action: 'getSyncConfig'});"));
        QTRY_VERIFY_WITH_TIMEOUT(heardNames().contains(QStringLiteral("syncConfigReceived")), kWaitMs);
        QCOMPARE(heardNames(), QStringList{QStringLiteral("syncConfigReceived")});
        const QStringList messages = log.messages();
        QVERIFY2(messages.contains(QStringLiteral("[CloudSync] Invalid message: an object with the keys action, password")),
                 qPrintable(messages.join(u'\n')));
        QVERIFY(messages.contains(QStringLiteral("[CloudSync] Invalid message: a text")));
        QVERIFY(messages.contains(QStringLiteral("[CloudSync] Action: LOGIN")));
        for (const QString& message : messages)
            QVERIFY2(!message.contains(u"s3cret"), qPrintable(message));
    }

    // A confirmed sign-out forgets the session and shows the form again
    // with the status of nobody signed in.
    void confirmedSignOutShowsTheFormAgain()
    {
        signIn();
        m_presence->confirms = true;
        clearHeard();
        press(QStringLiteral("logout-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!hidden(QStringLiteral("signin")), kWaitMs);
        QVERIFY(hidden(QStringLiteral("account")));
        QVERIFY(!AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), std::nullopt);
        const QJsonArray calls = heard();
        QVERIFY(calls.contains(QJsonArray{QStringLiteral("authStateReceived"),
                                          QJsonObject{{"isLoggedIn", false}, {"username", ""}}}));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("sync-label")), QStringLiteral("No Sync"), kWaitMs);
    }
};

ZX_TEST_MAIN(TestCloudSyncPage)
#include "TestCloudSyncPage.moc"
