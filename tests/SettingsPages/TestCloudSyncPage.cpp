/*
 * Drives the account page by keyboard or by messages posted to its cloudsync handler, then
 * compares the recorded replies, the page's text and fields, the log, and what UserDefaults,
 * AuthManager, E2EEManager and the fake service hold. Replies arrive asynchronously, so a test
 * usually clears the record, acts, waits for a reply or a text, and then checks the rest. The
 * slots share one page, one service and one session, and Qt Test runs them in the order they are
 * declared. That order matters: registrationAcceptedButSignInRefused needs the signed-out state
 * left before it, and deleteAccountConfirmed needs the session made by
 * aGonePageStillStartsTheEngine. Moving or removing a slot can therefore break a later one.
 */
#include "CloudSyncPageFixture.h"
#include "FakeService.h"
#include "Keys/E2EEManager.h"
#include "Keys/SessionKeychain.h"
#include "LogMark.h"
#include "Platform/AlertPresenter.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "ScriptedAlerts.h"
#include "ServiceTestSetup.h"
#include "SettingsPages/CloudSyncStatus.h"
#include "Sync/SyncService.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <memory>

// The account page in a real web view against the fake service, driven from
// the keyboard: a sign-in shows the user and the sync status; a failed one
// shows the service's error body as text, quotes, backslashes, line breaks
// and markup included; an owner check that is declined answers the fixed
// reply and changes nothing; a confirmed sign-out shows the form again; a
// request that is no request is logged without its values.
namespace {

// Upper bound of a single wait, 30 seconds. The QTRY macros poll and go on as soon as their
// condition holds, so the full time is spent only when a test fails.
constexpr int kWaitMs = 30'000;
const QString kLogin = QStringLiteral("/api/auth/login/");
const QString kAccount = QStringLiteral("/api/auth/account/");
const QString kUser = QStringLiteral("ann");
// Typed on the page; never to appear in the log.
const QString kPassword = QStringLiteral("pa's\\word");

// Records every reply the page hears, in order, as [function, arguments…].
const char* const kRecorder = R"(
(function () {
  window.__heard = [];
  ["authResult", "authStateReceived", "syncConfigReceived", "syncStatusReceived", "statsReceived",
   "syncActionResult", "logoutCancelled", "deleteAccountResult", "restoreKeyResult", "rotateKeyResult"].forEach(function (name) {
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
    CloudSyncPageFixture m_fixture;
    // Bound once, while the members are initialised in declaration order, so m_fixture has to stay
    // above this line. Tests set the answer of the owner check through confirms and read what was
    // asked from reasons.
    ScriptedPresence& m_presence = *m_fixture.presence;

    WebHost& host() { return m_fixture.host(); }
    QVariant js(const QString& script) { return m_fixture.js(script); }
    QString text(const QString& id) { return m_fixture.text(id); }
    bool hidden(const QString& id) { return m_fixture.hidden(id); }
    QString value(const QString& id) { return m_fixture.value(id); }
    void type(const QString& id, const QString& typed) { m_fixture.type(id, typed); }
    // Return works on buttons and in text fields alike: signIn() presses it in the password field,
    // the failed sign-in on the login button. The sync switch needs Space, so its test passes that
    // key.
    void press(const QString& id, Qt::Key key = Qt::Key_Return) { m_fixture.press(id, key); }
    QJsonArray heard()
    {
        // The record crosses over as JSON text, so arguments keep their types: authResult(true,
        // null) comes back as ["authResult", true, null]. JSON writes an undefined array element
        // as null too, so the two can't be told apart here.
        return QJsonDocument::fromJson(js(QStringLiteral("JSON.stringify(window.__heard)")).toString().toUtf8()).array();
    }
    // The calls of one function only (the sync status may come at any time).
    QJsonArray heard(const QString& function)
    {
        // Keeps whole calls, in order: asked for authResult, [["syncStatusReceived", {}],
        // ["authResult", true, null]] gives [["authResult", true, null]]. With no such call the
        // result is an empty array, which tests compare with QJsonArray() to show that a reply did
        // not come.
        QJsonArray calls;
        for (const QJsonValue& call : heard())
            if (call.toArray().first().toString() == function)
                calls.append(call);
        return calls;
    }
    QStringList heardNames()
    {
        // Order and repeats are kept, so a test can compare the exact sequence. Where a sync
        // status may slip in between, the test first removes that name from the list.
        QStringList names;
        for (const QJsonValue& call : heard())
            names << call.toArray().first().toString();
        return names;
    }

    // The recorder looks up window.__heard at each call, so a new array takes effect at once. The
    // status text is emptied as well, because several tests wait for a sentence there, and one
    // left from an earlier action would end the wait too soon.
    void clearHeard() { js(QStringLiteral("window.__heard = []; document.getElementById('status').textContent = ''")); }

    // Gives a slot a session whether or not an earlier one left it signed in; with a token present
    // it returns at once. A failed wait leaves only this function, since the macro just returns,
    // so the calling slot still runs on to its own checks.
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
    // Stored state is reset first, so nothing from an earlier run signs the page in. The service
    // has to run, with its account in place, before the page opens, because the page asks for the
    // server address while loading.
    void initTestCase()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        ServiceTestSetup::installSigningKey();
        // The cost of PBKDF2 grows with its iteration count, so this low count keeps key
        // derivation short in the tests.
        E2EEManager::shared().pbkdf2Iterations = 1000;
        SessionKeychain::install();
        m_service = ServiceTestSetup::startService();
        m_service->addAccount(kUser, kPassword, 7);
        m_fixture.open(QSize(900, 700));
        // A check that fails inside open() can leave only open() itself, so the failure is asked
        // for again here. When initTestCase fails, Qt Test runs none of the test slots.
        QVERIFY(!QTest::currentTestFailed());
        // The page asks for its reports on load: the server comes back.
        QTRY_COMPARE_WITH_TIMEOUT(value(QStringLiteral("signin-server")), m_service->baseURL().toString(), kWaitMs);
        // Goes in after the load has been answered, since the recorder wraps the functions it
        // finds on window at that moment; one not yet defined would leave it nothing to call on
        // to. Replies to the load itself are therefore not recorded. The script ends in true, so
        // an error in it shows up here.
        QCOMPARE(js(QString::fromLatin1(kRecorder)).toBool(), true);
    }

    void cleanupTestCase()
    {
        // The page goes first, so it is closed before the service it talks to stops.
        m_fixture.close();
        ServiceTestSetup::stopService(m_service);
    }

    // The sign-in form is reached with Tab alone, in reading order, and the
    // focused control shows a visible outline.
    void signInFormIsReachedByTab()
    {
        // With nothing focused, document.activeElement is the body, so the walk does not begin on
        // one of the controls listed below.
        js(QStringLiteral("document.activeElement && document.activeElement.blur()"));
        const auto focused = [this] {
            return js(QStringLiteral("document.activeElement ? document.activeElement.id : ''")).toString();
        };
        QStringList reached;
        // Five presses for the five ids expected below. Neighbouring controls have different ids,
        // so a changed id shows that the key has arrived; sending the next Tab earlier could
        // record the same control twice.
        for (int tabs = 0; tabs < 5; ++tabs) {
            const QString before = focused();
            // The key is sent to the view's focus proxy, the widget that takes keyboard input on
            // the view's behalf.
            QTest::keyClick(host().view()->focusProxy(), Qt::Key_Tab);
            // Key events reach the page on their own way; wait for this one.
            QTRY_VERIFY_WITH_TIMEOUT(focused() != before, kWaitMs);
            reached << focused();
        }
        QCOMPARE(reached, (QStringList{QStringLiteral("signin-server"), QStringLiteral("signin-username"),
                                       QStringLiteral("signin-password"), QStringLiteral("login-button"),
                                       QStringLiteral("register-button")}));
        // After the fifth Tab the active element is the register button, so its outline is the one
        // measured.
        QCOMPARE(js(QStringLiteral("getComputedStyle(document.activeElement).outlineStyle")).toString(),
                 QStringLiteral("solid"));
        QCOMPARE(js(QStringLiteral("document.querySelector('label[for=signin-password]').textContent")).toString(),
                 QStringLiteral("Password"));
    }

    // A refused sign-in shows the service's body as text: its quotes,
    // backslashes and line breaks arrive as they are, its markup is not
    // made into elements and its script does not run. The address typed is
    // kept.
    void failedSignInShowsTheBodyAsText()
    {
        // Each part breaks a different careless way of passing text on. The quotes, the backslash
        // and the newline would end or change a script string; the three escaped bytes are UTF-8
        // for U+2028, a line separator that older JavaScript did not allow in a string literal.
        // The image is there because a script element set through innerHTML does not run, while an
        // onerror handler does, and it would set window.__ran.
        const QByteArray body = "it's a \\ \"bad\" answer\nline 2 \xe2\x80\xa8</script><img src=x onerror=\"window.__ran=1\">";
        m_service->queueResponse(kLogin, {.status = 400, .contentType = "text/plain", .body = body});
        clearHeard();
        type(QStringLiteral("signin-username"), QStringLiteral("bob"));
        type(QStringLiteral("signin-password"), QStringLiteral("x"));
        press(QStringLiteral("login-button"));

        const QString shown = QStringLiteral("Server error 400: ") + QString::fromUtf8(body);
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("signin-error")), shown, kWaitMs);
        // Exactly one reply: a refused sign-in sends neither a sign-in state nor a sync status.
        // This also makes first() below the right call.
        QCOMPARE(heardNames(), QStringList{QStringLiteral("authResult")});
        QCOMPARE(heard().first().toArray(), (QJsonArray{QStringLiteral("authResult"), false, shown}));
        QCOMPARE(js(QStringLiteral("document.querySelectorAll('#signin-error *').length")).toInt(), 0);
        QCOMPARE(js(QStringLiteral("typeof window.__ran")).toString(), QStringLiteral("undefined"));
        // The password field is empty again, the button usable.
        QCOMPARE(value(QStringLiteral("signin-password")), QString());
        QCOMPARE(js(QStringLiteral("document.getElementById('login-button').disabled")).toBool(), false);
        QVERIFY(!AuthManager::shared().accessToken());
        // This test never types into the server field; it still holds the address the page
        // received on load, and signing in stores that even when refused.
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("SyncServerURL")), m_service->baseURL().toString());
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
        // A status may come before the result, so the three names are taken from the first
        // authResult on. With syncStatusReceived, authResult, authStateReceived,
        // syncStatusReceived the index is 1 and mid(1, 3) gives the expected three. If authResult
        // is absent the index is -1 and the first condition fails.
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
        // QTRY_COMPARE evaluates both sides at each try, so expected() follows the engine while it
        // moves on. A label computed once before the wait could be out of date by the time the
        // page shows the next one.
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("sync-label")), expected(), kWaitMs);
        QVERIFY(!text(QStringLiteral("sync-label")).isEmpty());

        // The success line is waited for; the attempt was logged before it, so the next check
        // needs no wait.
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
        // Shared by the slots, so it is set back to true at the end. A failed check returns before
        // that line, which is why the slots that need a confirmation set confirms themselves.
        m_presence.confirms = false;
        // The reasons and the service's requests add up over the whole run, so both counts are
        // taken beforehand. If two reasons were there already, mid(2) below gives just the ones
        // asked in this slot.
        const qsizetype asked = m_presence.reasons.size();
        const qsizetype accountRequests = m_service->requests(kAccount).size();
        clearHeard();

        press(QStringLiteral("logout-button"));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("status")), QStringLiteral("Sign-out was not confirmed."), kWaitMs);
        QCOMPARE(heard(QStringLiteral("logoutCancelled")), (QJsonArray{QJsonArray{QStringLiteral("logoutCancelled")}}));
        QCOMPARE(heard(QStringLiteral("authStateReceived")), QJsonArray());

        clearHeard();
        type(QStringLiteral("delete-password"), kPassword);
        press(QStringLiteral("delete-password"));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("status")), QStringLiteral("Account deletion was not confirmed."),
                                  kWaitMs);
        // The reply carries the fixed word "cancelled", while the status line shows a whole
        // sentence. A test of the reply and a test of the page text therefore need different
        // strings.
        QCOMPARE(heard(QStringLiteral("deleteAccountResult")),
                 (QJsonArray{QJsonArray{QStringLiteral("deleteAccountResult"), false, QStringLiteral("cancelled")}}));
        QCOMPARE(heard(QStringLiteral("authStateReceived")), QJsonArray());
        // The password field is emptied even though nothing was deleted.
        QCOMPARE(value(QStringLiteral("delete-password")), QString());

        QCOMPARE(m_presence.reasons.mid(asked), (QStringList{PresenceGate::reasonText(PresenceGate::Action::logout),
                                                             PresenceGate::reasonText(PresenceGate::Action::deleteAccount)}));
        QVERIFY(AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), kUser);
        QVERIFY(m_service->account(kUser));
        // An unchanged count shows that the owner check comes before the request, not that the
        // service refused it.
        QCOMPARE(m_service->requests(kAccount).size(), accountRequests);
        QVERIFY(!hidden(QStringLiteral("account")));
        m_presence.confirms = true;
    }

    // Requests that are none are logged by kind and keys, never by value,
    // and answered with nothing; a name in another case is only logged.
    void invalidRequestsAreLoggedWithoutValues()
    {
        clearHeard();
        LogMark log;
        // The number 7 is no action name and a bare text is no object, so both are invalid.
        // 'LOGIN' is a text and passes that check, so its name is logged, but it matches no action
        // and no sign-in starts. The valid getSyncConfig comes last as a marker: once its reply is
        // heard, the three before it have been handled, and the absence of other replies can be
        // checked without a fixed delay.
        js(QStringLiteral("var h = window.webkit.messageHandlers.cloudsync;"
                          "h.postMessage({action: 7, password: 's3cret'});"
                          "h.postMessage('s3cret');"
                          "h.postMessage({action: 'LOGIN', password: 's3cret'});"
                          "h.postMessage({action: 'getSyncConfig'});"));
        QTRY_VERIFY_WITH_TIMEOUT(heardNames().contains(QStringLiteral("syncConfigReceived")), kWaitMs);
        QStringList names = heardNames();
        // A sync status may arrive at any time and says nothing about these messages.
        names.removeAll(QStringLiteral("syncStatusReceived"));
        QCOMPARE(names, QStringList{QStringLiteral("syncConfigReceived")});
        const QStringList messages = log.messages();
        QVERIFY2(messages.contains(QStringLiteral("[CloudSync] Invalid message: an object with the keys action, password")),
                 qPrintable(messages.join(u'\n')));
        QVERIFY(messages.contains(QStringLiteral("[CloudSync] Invalid message: a text")));
        QVERIFY(messages.contains(QStringLiteral("[CloudSync] Action: LOGIN")));
        for (const QString& message : messages)
            QVERIFY2(!message.contains(u"s3cret"), qPrintable(message));
    }

    // "login" without a password: logged, nothing stored, no reply.
    void signInWithAMissingFieldIsOnlyLogged()
    {
        // The message below names a different server, so a stored address would show as a
        // difference from this one. Its password is the number 7, which counts as a missing field
        // because it is not text.
        const std::optional<QString> server = UserDefaults::shared().string(QStringLiteral("SyncServerURL"));
        clearHeard();
        LogMark log;
        js(QStringLiteral("window.webkit.messageHandlers.cloudsync.postMessage("
                          "{action: 'login', server: 'http://elsewhere.invalid', username: 'ann', password: 7});"
                          "window.webkit.messageHandlers.cloudsync.postMessage({action: 'getSyncStatus'});"));
        QTRY_VERIFY_WITH_TIMEOUT(heardNames().contains(QStringLiteral("syncStatusReceived")), kWaitMs);
        QCOMPARE(heard(QStringLiteral("authResult")), QJsonArray());
        QVERIFY(log.messages().contains(QStringLiteral("[CloudSync] handleLogin: missing fields")));
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("SyncServerURL")), server);
    }

    // The sync switch and the server are stored with their types; a value
    // of the wrong type stores nothing.
    void syncSettingsAreStoredByType()
    {
        signIn();
        const QString server = m_service->baseURL().toString();
        // Written straight to the defaults, which the page does not notice, so getSyncConfig is
        // posted to bring the switch up to date. It has to be on before Space is pressed, or the
        // key would turn it on instead of off.
        UserDefaults::shared().set(AuthManager::syncEnabledKey, true);
        js(QStringLiteral("window.webkit.messageHandlers.cloudsync.postMessage({action: 'getSyncConfig'})"));
        QTRY_COMPARE_WITH_TIMEOUT(js(QStringLiteral("document.getElementById('sync-enabled').checked")).toBool(), true,
                                  kWaitMs);
        // Space on the focused switch turns it off.
        press(QStringLiteral("sync-enabled"), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().object(AuthManager::syncEnabledKey), QVariant(false), kWaitMs);
        // QVariant compares numbers across types, so a stored 0 would equal false as well. The
        // type id shows that a real bool was stored.
        QCOMPARE(UserDefaults::shared().object(AuthManager::syncEnabledKey)->typeId(), QMetaType::Bool);

        // Each refused value would be visible if it were taken: the text 'true' could turn the
        // switch back on, false would replace the address, and 'Other' would appear as a new key.
        js(QStringLiteral("var h = window.webkit.messageHandlers.cloudsync;"
                          "h.postMessage({action: 'setSyncConfig', key: 'SyncEnabled', value: 'true'});"
                          "h.postMessage({action: 'setSyncConfig', key: 'SyncServerURL', value: false});"
                          "h.postMessage({action: 'setSyncConfig', key: 'Other', value: 'x'});"
                          "h.postMessage({action: 'getSyncConfig'});"));
        // The first getSyncConfig may be answered before or after this line. Either reply serves
        // the wait below, because both requests were posted after the three refused messages.
        clearHeard();
        js(QStringLiteral("window.webkit.messageHandlers.cloudsync.postMessage({action: 'getSyncConfig'})"));
        QTRY_VERIFY_WITH_TIMEOUT(heardNames().contains(QStringLiteral("syncConfigReceived")), kWaitMs);
        QCOMPARE(UserDefaults::shared().object(AuthManager::syncEnabledKey), QVariant(false));
        QCOMPARE(UserDefaults::shared().string(QStringLiteral("SyncServerURL")), server);
        QVERIFY(!UserDefaults::shared().contains(QStringLiteral("Other")));

        // The server typed and saved is stored as typed (here: the same).
        type(QStringLiteral("server-url"), server + QStringLiteral("/"));
        press(QStringLiteral("server-save"));
        QTRY_COMPARE_WITH_TIMEOUT(UserDefaults::shared().string(QStringLiteral("SyncServerURL")),
                                  std::optional<QString>(server + QStringLiteral("/")), kWaitMs);
        // Puts the address back for the slots that follow.
        UserDefaults::shared().set(QStringLiteral("SyncServerURL"), server);
    }

    // The wipe asks first: cancelled, nothing is sent; confirmed, the
    // server's items are cleared and the page hears success; a refusal
    // shows the service's text.
    void wipeAsksFirst()
    {
        signIn();
        const QString clear = QStringLiteral("/api/items/clear/");
        {
            // The number is the index of the button the script chooses. The buttons are "Nuke &
            // Re-sync" and "Cancel", so 1 cancels and 0 goes ahead.
            ScriptedAlerts alerts({1});
            clearHeard();
            press(QStringLiteral("nuke-button"));
            QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("syncActionResult")), (QJsonArray{QJsonArray{QStringLiteral("syncActionResult"), false,
                                                                      QStringLiteral("Cancelled")}}),
                                      kWaitMs);
            QCOMPARE(alerts.asked.size(), 1);
            QCOMPARE(alerts.asked.first().title, QStringLiteral("Nuke & Re-sync"));
            QCOMPARE(alerts.asked.first().informativeText,
                     QStringLiteral("This will DELETE ALL items on the server and re-upload everything from this computer. "
                                    "Continue?"));
            QCOMPARE(alerts.asked.first().style, AlertPresenter::Style::Critical);
            QCOMPARE(alerts.asked.first().buttons,
                     (QStringList{QStringLiteral("Nuke & Re-sync"), QStringLiteral("Cancel")}));
            // Looks at the requests of the whole run, so no earlier slot may have cleared the
            // items.
            QVERIFY(m_service->requests(clear).isEmpty());
        }
        {
            // Goes ahead in both wipes of this block. The block has its own ScriptedAlerts, so the
            // cancelling one above is gone by now.
            ScriptedAlerts alerts({0});
            clearHeard();
            press(QStringLiteral("nuke-button"));
            QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("syncActionResult")), (QJsonArray{QJsonArray{QStringLiteral("syncActionResult"), true,
                                                                      QJsonValue::Null}}),
                                      kWaitMs);
            QCOMPARE(m_service->account(kUser)->itemClears, 1);
            QCOMPARE(m_service->requests(clear).first().method, QByteArray("DELETE"));

            // The queued answer takes the place of the real clearing, so itemClears stays at 1
            // below. Unlike a refused sign-in, the reply does not carry the body: the page hears
            // "Delete failed" after the status code, not "down 'x'".
            m_service->queueResponse(clear, {.status = 500, .contentType = "text/plain", .body = "down 'x'\n"});
            clearHeard();
            press(QStringLiteral("nuke-button"));
            QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("syncActionResult")), (QJsonArray{QJsonArray{QStringLiteral("syncActionResult"), false,
                                                                      QStringLiteral("Server error 500: Delete failed")}}),
                                      kWaitMs);
            QCOMPARE(m_service->account(kUser)->itemClears, 1);
        }
    }

    // A code that is no key is not applied; a key's code is, and the engine
    // starts again.
    void restoreKeyFromARecoveryCode()
    {
        signIn();
        clearHeard();
        type(QStringLiteral("restore-code"), QStringLiteral("not a key"));
        // Return in the field here and the button further down, so both ways of sending the code
        // are used.
        press(QStringLiteral("restore-code"));
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("restoreKeyResult")),
                                  (QJsonArray{QJsonArray{QStringLiteral("restoreKeyResult"), false, QString()}}),
                                  kWaitMs);
        QCOMPARE(value(QStringLiteral("restore-code")), QString());

        // A recovery code is the Base64 text of the key: 32 bytes become 44 characters. The log is
        // searched for that text at the end, since the code alone is enough to restore the key.
        const QByteArray key = QByteArray(32, '\x42');
        clearHeard();
        LogMark log;
        type(QStringLiteral("restore-code"), QString::fromLatin1(key.toBase64()));
        press(QStringLiteral("restore-button"));
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("restoreKeyResult")),
                                  (QJsonArray{QJsonArray{QStringLiteral("restoreKeyResult"), true, QString()}}),
                                  kWaitMs);
        QCOMPARE(E2EEManager::shared().loadContentKey()->view(), QByteArrayView(key));
        QVERIFY(log.messages().contains(QStringLiteral("SyncService: starting...")));
        for (const QString& message : log.messages())
            QVERIFY2(!message.contains(QString::fromLatin1(key.toBase64())), qPrintable(message));
    }

    // Rotation is not built: the engine refuses, the page says why, the
    // refusal is not logged (only the dispatcher's action line) and the key
    // stays.
    void rotationIsRefusedWithItsReason()
    {
        signIn();
        clearHeard();
        // May be empty, as when this slot runs without the ones before it. The checks at the end
        // therefore compare first whether there is a key, and its bytes only if there was one.
        const std::optional<SecureBytes> before = E2EEManager::shared().loadContentKey();
        LogMark log;
        press(QStringLiteral("rotate-button"));
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("rotateKeyResult")),
                                  (QJsonArray{QJsonArray{QStringLiteral("rotateKeyResult"), false,
                                                         QStringLiteral("Key rotation is not available in this build."),
                                                         QJsonValue()}}),
                                  kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("status")),
                                  QStringLiteral("Key rotation is not available in this build."), kWaitMs);
        // The part "rotat" in either case matches "rotateKey" as well as "Key rotation", so a
        // logged refusal would add a second line to the list.
        QCOMPARE(log.messages().filter(QStringLiteral("rotat"), Qt::CaseInsensitive),
                 QStringList{QStringLiteral("[CloudSync] Action: rotateKey")});
        QCOMPARE(E2EEManager::shared().loadContentKey().has_value(), before.has_value());
        if (before)
            QCOMPARE(E2EEManager::shared().loadContentKey()->view(), before->view());
    }

    // A confirmed sign-out forgets the session and shows the form again
    // with the status of nobody signed in.
    void confirmedSignOutShowsTheFormAgain()
    {
        signIn();
        m_presence.confirms = true;
        clearHeard();
        press(QStringLiteral("logout-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!hidden(QStringLiteral("signin")), kWaitMs);
        QVERIFY(hidden(QStringLiteral("account")));
        QVERIFY(!AuthManager::shared().accessToken());
        // The stored name is removed, not set to an empty text, although the page is told an empty
        // username.
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), std::nullopt);
        const QJsonArray calls = heard();
        QVERIFY(calls.contains(QJsonArray{QStringLiteral("authStateReceived"),
                                          QJsonObject{{"isLoggedIn", false}, {"username", ""}}}));
        QTRY_COMPARE_WITH_TIMEOUT(text(QStringLiteral("sync-label")), QStringLiteral("No Sync"), kWaitMs);
    }

    // Registration makes the account; its sign-in can still fail, and the
    // page hears that failure. A name taken is refused by the service.
    void registrationAcceptedButSignInRefused()
    {
        // Relies on the sign-out just before; signIn() is of no use here because the form has to
        // be showing.
        QVERIFY(!AuthManager::shared().accessToken());
        // Answers the sign-in that follows the registration. The registration goes to another
        // address and gets the service's normal answer.
        m_service->queueResponse(kLogin, {.status = 503, .contentType = "text/plain", .body = "maintenance"});
        clearHeard();
        type(QStringLiteral("signin-username"), QStringLiteral("cleo"));
        type(QStringLiteral("signin-password"), QStringLiteral("cleo's"));
        press(QStringLiteral("register-button"));
        const QString refused = QStringLiteral("Server error 503: maintenance");
        // Exactly one authResult for two requests: the accepted registration is not reported by
        // itself, and the page hears the outcome of the sign-in.
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("authResult")),
                                  (QJsonArray{QJsonArray{QStringLiteral("authResult"), false, refused}}),
                                  kWaitMs);
        QVERIFY(m_service->account(QStringLiteral("cleo")));
        QCOMPARE(m_service->account(QStringLiteral("cleo"))->password, QStringLiteral("cleo's"));
        QVERIFY(!AuthManager::shared().accessToken());
        QCOMPARE(text(QStringLiteral("signin-error")), refused);

        clearHeard();
        type(QStringLiteral("signin-username"), kUser);
        type(QStringLiteral("signin-password"), QStringLiteral("other"));
        press(QStringLiteral("register-button"));
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("authResult")).size(), 1, kWaitMs);
        // Element 0 of a call is the function's name and 1 the success flag, so the error text is
        // at 2.
        const QString taken = heard(QStringLiteral("authResult")).first().toArray().at(2).toString();
        QVERIFY2(taken.startsWith(QStringLiteral("Server error 400: ")) && taken.contains(u"already exists"),
                 qPrintable(taken));
        // The refused registration used the password "other"; the existing account keeps its own.
        QCOMPARE(m_service->account(kUser)->password, kPassword);
    }

    // A page gone before the service answers drops the replies, but the
    // sign-in it started still starts the engine.
    void aGonePageStillStartsTheEngine()
    {
        QVERIFY(!AuthManager::shared().accessToken());
        // The prepared answer replaces the service's own sign-in, so the tokens have to be issued
        // first and copied into the body. The 7 is the number the account was added with.
        m_service->issueTokens(7);
        // The answer waits 1000 ms, which leaves time to destroy the controller while its request
        // is still under way. Without the delay the reply could arrive before reset() and the test
        // would show nothing.
        m_service->setResponse(kLogin, {.body = QJsonDocument(QJsonObject{{"access", m_service->accessToken()},
                                                                           {"refresh", m_service->refreshTokenValue()}})
                                                    .toJson(QJsonDocument::Compact),
                                        .delayMs = 1000});
        LogMark log;
        // A controller of its own, not the fixture's, and the message is handed to it directly.
        // The open page therefore hears nothing of this sign-in and still shows the form
        // afterwards.
        auto gone = std::make_unique<CloudSyncViewController>();
        gone->userContentController(QJsonObject{{"action", "login"},
                                                {"server", m_service->baseURL().toString()},
                                                {"username", kUser},
                                                {"password", kPassword}});
        gone.reset();
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(QStringLiteral("SyncService: starting...")), kWaitMs);
        const QStringList messages = log.messages();
        QVERIFY(messages.indexOf(QStringLiteral("[CloudSync] Login success"))
                < messages.indexOf(QStringLiteral("SyncService: starting...")));
        QVERIFY(AuthManager::shared().accessToken());
        // Takes the prepared sign-in answer away again, so it does not reach later requests.
        m_service->clearResponses();
    }

    // Deleting the account: a wrong password is refused with the service's
    // text and the session stays; the right one removes the account and
    // signs out.
    void deleteAccountConfirmed()
    {
        // The session comes from the slot before, made without the page's knowledge. Asking for
        // the state lets the page catch up and show the account, whose fields are needed below.
        QVERIFY(AuthManager::shared().accessToken());
        js(QStringLiteral("window.webkit.messageHandlers.cloudsync.postMessage({action: 'getAuthState'})"));
        QTRY_VERIFY_WITH_TIMEOUT(!hidden(QStringLiteral("account")), kWaitMs);
        m_presence.confirms = true;

        clearHeard();
        type(QStringLiteral("delete-password"), QStringLiteral("wrong"));
        press(QStringLiteral("delete-password"));
        QTRY_COMPARE_WITH_TIMEOUT(heard(QStringLiteral("deleteAccountResult")).size(), 1, kWaitMs);
        const QJsonArray refused = heard(QStringLiteral("deleteAccountResult")).first().toArray();
        QCOMPARE(refused.at(1).toBool(), false);
        // Just the start is fixed here, because the rest is the service's own wording.
        QVERIFY2(refused.at(2).toString().startsWith(QStringLiteral("Server error 400")), qPrintable(refused.at(2).toString()));
        QVERIFY(AuthManager::shared().accessToken());
        QVERIFY(m_service->account(kUser));

        clearHeard();
        type(QStringLiteral("delete-password"), kPassword);
        press(QStringLiteral("delete-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!hidden(QStringLiteral("signin")), kWaitMs);
        QStringList names = heardNames();
        names.removeAll(QStringLiteral("syncStatusReceived"));
        // The result comes before the new state, so the page learns that the deletion worked
        // before it goes back to the form.
        QCOMPARE(names, (QStringList{QStringLiteral("deleteAccountResult"), QStringLiteral("authStateReceived")}));
        QCOMPARE(heard(QStringLiteral("deleteAccountResult")).first().toArray(),
                 (QJsonArray{QStringLiteral("deleteAccountResult"), true, QString()}));
        QCOMPARE(heard(QStringLiteral("authStateReceived")).first().toArray(),
                 (QJsonArray{QStringLiteral("authStateReceived"), QJsonObject{{"isLoggedIn", false}, {"username", ""}}}));
        QVERIFY(!m_service->account(kUser));
        QVERIFY(!AuthManager::shared().accessToken());
        QCOMPARE(UserDefaults::shared().object(AuthManager::syncEnabledKey), QVariant(false));
        // Two deletions went to this address, the first with the wrong password, so the last is
        // the one that succeeded. Its body holds the password and nothing else.
        const FakeService::Request request = m_service->requests(kAccount).last();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(QJsonDocument::fromJson(request.body).object(), (QJsonObject{{"password", kPassword}}));
    }
};

// The moc file included next has to come after the class, because a class with Q_OBJECT declared
// in a .cpp needs its generated members in the same file.
ZX_TEST_MAIN(TestCloudSyncPage)
#include "TestCloudSyncPage.moc"
