/*
 * Drives the shared session and API client through logins, logouts and single account calls, then
 * compares three views of the result: what the keychains and defaults hold, which requests the
 * fake service recorded, and what was logged. A test usually fills the storage, makes a key
 * manager over it, programs the service's replies and then calls login. The session and client are
 * process-wide, so hooks installed by one test would reach into the next one; cleanup takes them
 * back before the objects behind them die. Part of a login's work goes to a thread pool, so tests
 * wait for the pool before they look at the stored key state.
 */
#include "FakeService.h"
#include "FutureWait.h"
#include "ServiceTestSetup.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/KeychainKeyStore.h"
#include "Keys/SessionKeychain.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/Dispatch.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthError.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <memory>
#include <atomic>
#include <thread>

// Signing in and out against the fake service on loopback, over the real
// content key manager on the in-memory keychains: who may sign in on a
// machine holding another account's key, what a sign-in stores and derives
// (checked against Python's derivation), what a sign-out forgets, and the
// typed account calls with the headers each carries.
namespace {

using Signature = FakeService::Signature;

const QString kLogin = QStringLiteral("/api/auth/login/");
const QString kSalt = QStringLiteral("/api/auth/e2ee-salt/");
const QString kRefresh = QStringLiteral("/api/auth/refresh/");
const QString kRegister = QStringLiteral("/api/auth/register/");
const QString kChangePassword = QStringLiteral("/api/auth/change-password/");
// Spelled out here because the tests write this default before a key manager exists and read it
// again after a sign-out. It has to match the key the manager itself uses, or the version rows
// would set up nothing.
const QString kKeyVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");
const QString kForeignText =
    QStringLiteral("This computer holds the encryption key of another account. Sign in with that account.");
// Python runs 600000 PBKDF2 rounds in its own process, so the limit is generous; reaching it
// yields a text that fails the comparison.
constexpr int kPythonTimeoutMs = 120'000;

// A separate reader on the key manager's items. It shows what is really stored, where the manager
// could answer from a copy in memory.
KeychainItemStore keyItems()
{
    return KeychainItemStore(E2EEManager::keychainService);
}

KeychainItemStore tokenItems()
{
    return KeychainItemStore(AuthManager::tokenService);
}

// The expected bytes of the stored key state. QJsonObject writes its keys sorted, so version 1 and
// owner 7 give {"keyVersion":1,"owner":7}. Without an owner the field is left out, not written as
// null: {"keyVersion":1}.
QByteArray keyStateJSON(qint64 version, std::optional<qint64> owner)
{
    QJsonObject state{{"keyVersion", version}};
    if (owner)
        state.insert("owner", *owner);
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

// The failure of a sign-in as the account page would show it.
QString signInFailure(const QFuture<void>& future)
{
    // An empty result means the sign-in succeeded, which is why the tests compare with QString().
    // A future that does not finish in time gets a text of its own and so cannot pass for a
    // success.
    if (!finish(future))
        return QStringLiteral("unfinished");
    try {
        // waitForFinished rethrows the exception stored in the future. It is not a const method,
        // hence the copy, which shares its state with the original.
        QFuture<void>(future).waitForFinished();
    } catch (const AuthError& error) {
        return error.errorDescription();
    } catch (...) {
        // Errors of other types, such as a server error from the client, are put into words by the
        // general helper.
        return failureOf(future);
    }
    return {};
}

QString hex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

// Python's own PBKDF2-HMAC-SHA256 and RFC 5869 HKDF-SHA256 (no salt, the
// label every device uses) over the password and salt given in hex.
QString pythonDerivedKey(const QByteArray& password, const QByteArray& salt)
{
    // With no salt, HKDF's extract step is keyed with 32 zero bytes. One expand block, marked by
    // the counter byte 1, is enough because the 32 bytes wanted are just one SHA-256 output. The
    // 600000 rounds are fixed here, so a comparison holds only for a key manager set to the same
    // count.
    static const char script[] = R"(import hashlib, hmac, sys
password, salt = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
material = hashlib.pbkdf2_hmac("sha256", password, salt, 600000, 32)
prk = hmac.new(b"\0" * 32, material, hashlib.sha256).digest()
print(hmac.new(prk, b"zephraxis-dek-v1" + b"\x01", hashlib.sha256).hexdigest())
)";
    // A missing interpreter is returned as text instead of skipping the test: the comparison fails
    // and prints the reason.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return QStringLiteral("python3 not found");
    QProcess process;
    // With both channels merged, a Python traceback ends up in the returned string and shows in
    // the failed comparison.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Password and salt travel as hex, so neither quoting nor the locale's encoding can change
    // their bytes on the way.
    process.start(python, {QStringLiteral("-c"), QString::fromLatin1(script), hex(password), hex(salt)});
    if (!process.waitForFinished(kPythonTimeoutMs))
        return QStringLiteral("python3 did not finish");
    return QString::fromUtf8(process.readAll()).trimmed();
}

// Everything a sign-out may touch: the items of both keychains and the
// session's and key manager's defaults.
QStringList accountState()
{
    // One line per value, sorted, so two snapshots can be compared whatever order the keychains
    // list their items in. Values are in hex because keys are raw bytes.
    QStringList state;
    for (MemoryRawKeychain* keychain : {&TestKeychains::login(), &TestKeychains::vault()}) {
        for (const VaultItem& item : keychain->storedItems())
            state << item.service + u'/' + item.account + u'=' + hex(keychain->stored(item).value_or(QByteArray()));
    }
    // A missing default is written as "absent" instead of being left out, so a snapshot tells a
    // removed setting from one that holds an empty text.
    for (const QString& key : {AuthManager::usernameKey, AuthManager::syncEnabledKey, AuthManager::ownerUserIdKey,
                               kKeyVersionDefault})
        state << key + u'=' + UserDefaults::shared().object(key).value_or(QVariant(QStringLiteral("absent"))).toString();
    state.sort();
    return state;
}

} // namespace

// Qt Test runs the private slots as tests, with init and cleanup around each one and around each
// row of a data-driven one. A slot named with _data supplies the rows for the slot of the same
// name.
class TestSignIn : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // Owned here but handed to the session by reference, so it has to outlive the hooks that the
    // session holds.
    std::unique_ptr<E2EEManager> m_keys;
    AuthManager& session = AuthManager::shared();
    APIClient& client = APIClient::shared();
    // Counts how often the session asked for the sync engine to stop.
    int m_engineStops = 0;
    // Counts session-ended notices; sign-out has to leave it at zero.
    int m_sessionEnds = 0;

    // The content key manager as the launch would make it, over the
    // keychain as it stands now, installed into the session.
    void makeKeyManager(quint32 iterations = 1000)
    {
        // Whatever the keychains and defaults should hold at launch has to be written before this
        // call.
        m_keys = std::make_unique<E2EEManager>(std::make_unique<KeychainKeyStore>(VaultRouter(E2EEManager::keychainService)),
                                               UserDefaults::shared());
        // The low default keeps the many logins quick. The count has to be set before a login
        // derives a key; the comparison with Python passes 600000.
        m_keys->pbkdf2Iterations = iterations;
        SessionKeychain::installKeyManager(session, *m_keys);
    }

    // The service's login answers with a token pair of `userID` (whatever
    // the credentials), and its salt call, guarded by that token, with `salt`.
    void serveAccount(qint64 userID, const QByteArray& salt = QByteArrayLiteral("0123456789abcdef"))
    {
        // Tokens are issued first because the login reply is built from them. A test that wants
        // another salt reply sets it after this call, or it would be overwritten.
        m_service->issueTokens(userID);
        serveTokens(m_service->accessToken(), m_service->refreshTokenValue(), salt);
        m_service->requireToken(kSalt);
    }
    // The login answers these tokens, the salt call (unguarded) the salt.
    void serveTokens(const QString& access, const QString& refresh,
                     const QByteArray& salt = QByteArrayLiteral("0123456789abcdef"))
    {
        m_service->setJSON(kLogin, QJsonDocument(QJsonObject{{"access", access}, {"refresh", refresh}}).toJson());
        m_service->setJSON(kSalt, QJsonDocument(QJsonObject{{"salt", Base64::encode(salt)}}).toJson());
    }

    // Settles the key-state write the owner id starts on the pool.
    static void settle() { QVERIFY(Dispatch::waitForGlobalWork(10000)); }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    // Storage is emptied before the service and the token store are set up, so nothing left by the
    // previous test is picked up.
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        m_service = ServiceTestSetup::startService();
        session.installTokenStore(std::make_shared<SessionKeychain>());
        m_engineStops = 0;
        m_sessionEnds = 0;
        // The hook captures this test object, which is why cleanup replaces it with an empty one.
        session.setSyncEngineStop([this] { ++m_engineStops; });
    }
    // The order matters. Work still on the pool may use the key-state writer and the key manager,
    // so it is waited for first. Then the hooks are emptied, and only after that is the key
    // manager they point to destroyed.
    void cleanup()
    {
        settle();
        session.clearTokens();
        session.setKeyStateWriter({});
        session.setContentKeys({});
        session.setSyncEngineStop({});
        session.setOnSessionEnded({});
        m_keys.reset();
        m_service.reset();
    }

    void signInStoresTheSessionAndDerivesTheKey()
    {
        makeKeyManager();
        serveAccount(7);
        LogMark log;
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("s3cret"))), QString());
        // The owner id is written to the key state on the pool; without this wait the byte
        // comparison of the key state below could run too early.
        settle();

        QCOMPARE(session.accessToken(), m_service->accessToken());
        QCOMPARE(session.refreshToken(), m_service->refreshTokenValue());
        // Read from the keychain itself, since the two checks above could be met by the session's
        // copy in memory.
        QCOMPARE(tokenItems().read(AuthManager::accessTokenAccount).bytes(), m_service->accessToken().toUtf8());
        QCOMPARE(tokenItems().read(AuthManager::refreshTokenAccount).bytes(), m_service->refreshTokenValue().toUtf8());
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), QStringLiteral("ada"));
        QCOMPARE(UserDefaults::shared().optionalBool(AuthManager::syncEnabledKey), std::optional<bool>(true));
        QCOMPARE(session.ownerUserId(), std::optional<qint64>(7));

        QVERIFY(m_keys->isEnabled());
        QCOMPARE(m_keys->keyVersion(), qint64(1));
        // The version and the owner come from different steps of the login, and both must end up
        // in the one stored record.
        QCOMPARE(keyItems().read(QStringLiteral("keyState")).bytes(), keyStateJSON(1, 7));

        // The login went out unauthenticated with the two credentials; the
        // salt as the new session, signed.
        const auto logins = m_service->requests(kLogin);
        QCOMPARE(logins.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(logins.first().body).object(),
                 (QJsonObject{{"username", "ada"}, {"password", "s3cret"}}));
        const auto salts = m_service->requests(kSalt);
        QCOMPARE(salts.size(), 1);
        QCOMPARE(salts.first().header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        // signatureOf counts over all recorded requests, not per path, so the salt call's overall
        // position is looked up. The loop ends because exactly one salt request was just
        // confirmed.
        qsizetype saltIndex = 0;
        while (m_service->requests().at(saltIndex).path != kSalt)
            ++saltIndex;
        QCOMPARE(m_service->signatureOf(saltIndex), Signature::valid);

        const QStringList messages = log.messages();
        QVERIFY(messages.contains(QStringLiteral("Logged in as ada")));
        QVERIFY(messages.contains(QStringLiteral("E2EE: key derived and stored (v1)")));
        // Neither the access token nor the password may appear in a log line.
        for (const QString& message : messages) {
            QVERIFY2(!message.contains(m_service->accessToken()) && !message.contains(u"s3cret"),
                     qPrintable(message));
        }
    }

    void signInAtVersionOneDerivesWhatPythonDerives()
    {
        makeKeyManager(600000);
        // A random salt makes the two derivations agree on fresh input in each run, so a
        // hard-wired key could not pass.
        const QByteArray salt = *Crypto::randomBytes(16);
        serveAccount(7, salt);
        // The check mark takes three bytes in UTF-8, the ö and the ß two each. A derivation that
        // used another encoding of the password would give a different key from Python's.
        const QString password = QStringLiteral("correct horse ✓ größe");
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), password)), QString());

        const std::optional<SecureBytes> key = m_keys->loadContentKey();
        QVERIFY(key);
        QCOMPARE(hex(key->view()), pythonDerivedKey(password.toUtf8(), salt));
    }

    // Who may sign in, by what this machine holds: the key version (the
    // default and the stored key state), the owner (the preference first,
    // else the key state's), whether the content key can be read, and the
    // user id in the new token.
    void whoMaySignIn_data()
    {
        // The rows bear out one rule: a sign-in is refused when the machine's key is a device key
        // (version 2), its owner is known, the token names a user, and the two differ. If one of
        // these is missing, the sign-in goes through. Zero as the version and an empty state mean
        // that the item is not written at all.
        QTest::addColumn<qint64>("versionDefault");
        QTest::addColumn<QByteArray>("storedState");
        QTest::addColumn<std::optional<qint64>>("ownerPreference");
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<std::optional<qint64>>("tokenUser");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<std::optional<qint64>>("ownerAfter");
        QTest::addColumn<QString>("message");
        const std::optional<qint64> none;
        const std::optional<qint64> a = 7;
        const std::optional<qint64> b = 8;
        const QString refusal = QStringLiteral("Login refused: this computer holds the content key of user 7, not 8");
        const QString derived = QStringLiteral("E2EE: key derived and stored (v1)");
        const QString devicePresent = QStringLiteral("E2EE: device key present (v2), skipping password derivation");
        const QString deviceMissing = QStringLiteral(
            "E2EE: v2 account but the device key is not readable here; restore it from the recovery code or pair again");

        QTest::newRow("fresh machine") << qint64(0) << QByteArray() << none << false << b << false << b << derived;
        // The new token names nobody, so no owner is recorded, but the key is still derived.
        QTest::newRow("no user id on a fresh machine")
            << qint64(0) << QByteArray() << none << false << none << false << none << derived;
        // Nobody can be compared with user 7, so the sign-in stands. The preference stays empty,
        // while the key state goes on naming 7.
        QTest::newRow("no user id on a device key of A")
            << qint64(0) << keyStateJSON(2, a) << none << true << none << false << none << devicePresent;
        // The stored state alone is enough to refuse, even with no version default. The refusal
        // does not copy owner 7 into the preference either.
        QTest::newRow("device key state of A, no owner preference")
            << qint64(0) << keyStateJSON(2, a) << none << true << b << true << none << refusal;
        QTest::newRow("device key by the default, preference A")
            << qint64(2) << QByteArray() << a << true << b << true << a << refusal;
        // User 8 would match the owner in the key state, yet is refused because the preference
        // names 7. This row fails if the two sources are asked in the other order.
        QTest::newRow("the preference counts before the key state")
            << qint64(2) << keyStateJSON(2, b) << a << true << b << true << a << refusal;
        QTest::newRow("device key of B, B signs in")
            << qint64(2) << keyStateJSON(2, b) << b << true << b << false << b << devicePresent;
        // The right user signs in without a key: a version 2 key cannot be made from the password,
        // so the log points to the recovery code or pairing instead.
        QTest::newRow("device key of B not readable here")
            << qint64(2) << keyStateJSON(2, b) << none << false << b << false << b << deviceMissing;
        // With no owner on record there is nothing to refuse by, and user 8 is recorded as the
        // owner.
        QTest::newRow("device key without a known owner")
            << qint64(2) << QByteArray() << none << true << b << false << b << devicePresent;
        // A version 1 key comes from a password, so another user may sign in and a newly derived
        // key takes the place of the old one.
        QTest::newRow("password key of A, B signs in")
            << qint64(1) << keyStateJSON(1, a) << a << true << b << false << b << derived;
    }
    void whoMaySignIn()
    {
        QFETCH(qint64, versionDefault);
        QFETCH(QByteArray, storedState);
        QFETCH(std::optional<qint64>, ownerPreference);
        QFETCH(bool, keyStored);
        QFETCH(std::optional<qint64>, tokenUser);
        QFETCH(bool, refused);
        QFETCH(std::optional<qint64>, ownerAfter);
        QFETCH(QString, message);

        if (versionDefault)
            UserDefaults::shared().set(kKeyVersionDefault, versionDefault);
        if (!storedState.isEmpty())
            QCOMPARE(keyItems().write(storedState, QStringLiteral("keyState")), KeychainStatus::success);
        if (ownerPreference)
            UserDefaults::shared().set(AuthManager::ownerUserIdKey, *ownerPreference);
        // Kept so that the end of the test can tell a newly derived key from the one that was
        // there before.
        const QByteArray oldKey = *Crypto::randomBytes(32);
        if (keyStored)
            QCOMPARE(keyItems().write(oldKey, QStringLiteral("encryptionKey")), KeychainStatus::success);
        // Made after the storage is filled, so it meets the machine as a launch would.
        makeKeyManager();

        // The other branch serves a token with an expiry but no user id. The service did not issue
        // that token, so its salt call is left unguarded.
        if (tokenUser)
            serveAccount(*tokenUser);
        else
            serveTokens(testJWT(QJsonObject{{"exp", 1900000000}}), QStringLiteral("r"));
        // Taken after all preparation and right before the login, so any difference later is the
        // login's doing.
        const QStringList before = accountState();
        LogMark log;
        const QString failure = signInFailure(session.login(QStringLiteral("bea"), QStringLiteral("pw")));
        settle();

        QVERIFY2(log.messages().contains(message), qPrintable(log.messages().join(u'\n')));
        QCOMPARE(session.ownerUserId(), ownerAfter);
        // A refusal must leave no trace: no token in memory, no change in either keychain or the
        // defaults, and no request for the salt.
        if (refused) {
            QCOMPARE(failure, kForeignText);
            QCOMPARE(session.accessToken(), std::nullopt);
            QCOMPARE(accountState(), before);
            QVERIFY(m_service->requests(kSalt).isEmpty());
            return;
        }
        QCOMPARE(failure, QString());
        QVERIFY(session.accessToken());
        const std::optional<E2EEManager::KeyState> state = m_keys->keyState();
        if (tokenUser) {
            // The owner reaches the key state as well.
            QVERIFY(state);
            QCOMPARE(state->owner, tokenUser);
        } else {
            const std::optional<qint64> none;
            // Two rows come here. On the fresh machine no owner may appear, and on the device key
            // of user 7 that owner must survive a sign-in that names nobody.
            QCOMPARE(state ? state->owner : none, storedState.isEmpty() ? none : std::optional<qint64>(7));
        }
        // The expected log message tells which way the sign-in went: a key derived from the
        // password, or an existing version 2 left alone.
        if (message == QStringLiteral("E2EE: key derived and stored (v1)")) {
            QCOMPARE(m_keys->keyVersion(), qint64(1));
            QVERIFY(m_keys->isEnabled());
            QVERIFY(!m_keys->loadContentKey()->equals(oldKey));
        } else {
            // A device key is never replaced by a password key.
            QCOMPARE(m_keys->keyVersion(), qint64(2));
            // Also covers the unreadable key: no item may have been created in place of the
            // missing one.
            QCOMPARE(keyItems().read(QStringLiteral("encryptionKey")).isFound(), keyStored);
            QVERIFY(m_service->requests(kSalt).isEmpty());
        }
    }

    // A miss shortly before the sign-in (the keychain was locked) does not
    // hide a key that can be read now.
    void signInReadsTheKeyDespiteAnEarlierMiss()
    {
        UserDefaults::shared().set(kKeyVersionDefault, 2);
        makeKeyManager();
        // This miss starts the back-off, during which later ordinary loads give up without finding
        // the key written next.
        QVERIFY(!m_keys->loadContentKey());
        QCOMPARE(keyItems().write(*Crypto::randomBytes(32), QStringLiteral("encryptionKey")), KeychainStatus::success);
        QVERIFY(!m_keys->loadContentKey()); // still within the back-off
        // No owner is recorded on this machine, so user 8 is not refused and the outcome depends
        // on the key alone.
        serveAccount(8);
        LogMark log;
        QCOMPARE(signInFailure(session.login(QStringLiteral("bea"), QStringLiteral("pw"))), QString());
        // Had the login trusted the earlier miss, it would have logged that the device key is not
        // readable.
        QVERIFY(log.messages().contains(QStringLiteral("E2EE: device key present (v2), skipping password derivation")));
        QVERIFY(m_keys->isEnabled());
    }

    void wrongPasswordFailsWithoutRefresh()
    {
        makeKeyManager();
        // Signed in already: the refresh token would be there to use.
        m_service->issueTokens(7);
        session.storeTokens(m_service->accessToken(), m_service->refreshTokenValue());
        // The same status that makes the salt call refresh its token means wrong credentials here.
        m_service->setJSON(kLogin, R"({"detail":"No active account found with the given credentials"})", 401);
        const QStringList before = accountState();

        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("wrong"))),
                 QStringLiteral(R"(Server error 401: {"detail":"No active account found with the given credentials"})"));
        // A new token would not make the password right, so the login must not spend the refresh
        // token. The session held before stays as it was, in memory and in storage.
        QVERIFY(m_service->requests(kRefresh).isEmpty());
        QCOMPARE(session.accessToken(), m_service->accessToken());
        QCOMPARE(accountState(), before);
    }

    // The salt's road fails: logged, and the sign-in stands without a key.
    void keyDerivationFailuresLeaveTheSignIn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString prefix = QStringLiteral("E2EE key derivation failed (non-fatal): ");
        // The blank inside the text must be rejected, not skipped as a lenient decoder would.
        QTest::newRow("salt not base64") << 200 << QByteArray(R"({"salt":"c2Fsd A=="})") << prefix + "Invalid base64 salt";
        // Complete, the text would be c2FsdA==; without the two padding signs it is refused as
        // well.
        QTest::newRow("salt padding missing") << 200 << QByteArray(R"({"salt":"c2FsdA"})") << prefix + "Invalid base64 salt";
        QTest::newRow("service fails") << 500 << QByteArray("down") << prefix + "Server error 500: down";
        // Valid JSON with the wrong field fails one step earlier, when the reply is read into its
        // record.
        QTest::newRow("no salt in the reply")
            << 200 << QByteArray(R"({"pepper":"c2FsdA=="})")
            << prefix + "Decoding error: the reply does not fit the expected record";
    }
    void keyDerivationFailuresLeaveTheSignIn()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        makeKeyManager();
        serveAccount(7);
        // Set after serveAccount, whose good salt reply it replaces.
        m_service->setJSON(kSalt, body, status);
        LogMark log;
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("pw"))), QString());
        settle();
        QVERIFY2(log.messages().contains(message), qPrintable(log.messages().join(u'\n')));
        QCOMPARE(session.accessToken(), m_service->accessToken());
        // The owner is recorded even though no key could be derived.
        QCOMPARE(session.ownerUserId(), std::optional<qint64>(7));
        QVERIFY(!m_keys->isEnabled());
    }

    void keychainWriteFailureStillSignsIn()
    {
        makeKeyManager();
        serveAccount(7);
        // Both keychains refuse new items, so a write cannot succeed by landing in the other one.
        TestKeychains::login().setAddStatus(-25308);
        TestKeychains::vault().setAddStatus(-25308);
        LogMark log;
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("pw"))), QString());
        QCOMPARE(session.accessToken(), m_service->accessToken());
        QCOMPARE(session.refreshToken(), m_service->refreshTokenValue());
        QVERIFY(!tokenItems().read(AuthManager::accessTokenAccount).isFound());
        const QStringList messages = log.messages();
        // Each token is reported on its own. Only the start of the message is compared, as the
        // rest depends on the failure.
        for (const QString& account : {AuthManager::accessTokenAccount, AuthManager::refreshTokenAccount}) {
            const QString prefix = QStringLiteral("Auth: token write failed (%1): ").arg(account);
            QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(prefix); }),
                     qPrintable(messages.join(u'\n')));
        }
        // The salt went out with the token held in memory.
        QCOMPARE(m_service->requests(kSalt).size(), 1);
        // The derived key is usable in this run although the keychains take no new items.
        QVERIFY(m_keys->isEnabled());
    }

    // The password's derivation is slow on purpose: never on the GUI thread.
    void derivationRunsOffTheGUIThread()
    {
        makeKeyManager();
        // Starts as true, so a derivation that never ran fails the check at the end. Both values
        // are atomic because the hook may run on another thread.
        std::atomic<bool> onGUIThread{true};
        std::atomic<int> derivations{0};
        E2EEManager* keys = m_keys.get();
        // Replaces the hooks that makeKeyManager installed, by position: the key's owner, an
        // immediate key load, the derivation and the forgetting. Each goes on to the real key
        // manager, so the login behaves as usual while the derivation notes its thread.
        session.setContentKeys({
            [keys]() -> std::optional<qint64> {
                const std::optional<E2EEManager::KeyState> state = keys->keyState();
                return state ? state->owner : std::nullopt;
            },
            [keys] { return keys->loadContentKeyNow(); },
            [&, keys](const SecureBytes& password, QByteArrayView salt) {
                onGUIThread = QThread::currentThread() == qApp->thread();
                ++derivations;
                keys->deriveAndStoreKey(QString::fromUtf8(password.view()), salt);
            },
            [keys] { keys->forgetAccountKeys(); },
        });
        serveAccount(7);
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("pw"))), QString());
        QCOMPARE(derivations.load(), 1);
        QVERIFY(!onGUIThread);
    }

    // A caller on another thread waits as for any call of the client.
    void signInFromAnotherThread()
    {
        makeKeyManager();
        serveAccount(7);
        QString failure = QStringLiteral("not run");
        std::atomic_bool returned{false};
        std::thread caller([&] {
            try {
                // Blocks its thread until the login is done. On the test's own thread this would
                // stall the event loop that the fake service needs to answer.
                APIClient::awaitResult(session.login(QStringLiteral("ada"), QStringLiteral("pw")));
                failure.clear();
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            returned = true;
        });
        // The fake service answers on this thread's event loop.
        QVERIFY(QTest::qWaitFor([&] { return returned.load(); }, ZX_TRY_TIMEOUT_MS));
        // The failure text is a plain string written by the other thread, so it may be read only
        // after the join.
        caller.join();
        QCOMPARE(failure, QString());
        QCOMPARE(session.accessToken(), m_service->accessToken());
    }

    void signOutForgetsTheAccount()
    {
        const QByteArray ring = R"({"3":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
        // The older key and the key ring are stored before the manager is made, as left by earlier
        // use of the machine.
        QCOMPARE(keyItems().write(*Crypto::randomBytes(32), QStringLiteral("encryptionKeyLegacy")), KeychainStatus::success);
        QCOMPARE(keyItems().write(ring, QStringLiteral("keyring")), KeychainStatus::success);
        makeKeyManager();
        // Loads the older key once, so the check after the sign-out also covers a copy held in
        // memory.
        QVERIFY(m_keys->legacyKey());
        serveAccount(7);
        QCOMPARE(signInFailure(session.login(QStringLiteral("ada"), QStringLiteral("pw"))), QString());
        settle();
        // Installed after the login, so the count covers the sign-out alone.
        session.setOnSessionEnded([this] { ++m_sessionEnds; });

        LogMark log;
        session.logout();
        QCOMPARE(session.accessToken(), std::nullopt);
        QCOMPARE(session.refreshToken(), std::nullopt);
        QVERIFY(tokenItems().read(AuthManager::accessTokenAccount).isNotFound());
        QVERIFY(tokenItems().read(AuthManager::refreshTokenAccount).isNotFound());
        QVERIFY(!UserDefaults::shared().contains(AuthManager::usernameKey));
        // Sync is stored as switched off, whereas the user name is removed altogether.
        QCOMPARE(UserDefaults::shared().optionalBool(AuthManager::syncEnabledKey), std::optional<bool>(false));
        QCOMPARE(session.ownerUserId(), std::nullopt);
        QCOMPARE(m_engineStops, 1);
        // A sign-out the user asked for stops the engine but does not report an ended session.
        QCOMPARE(m_sessionEnds, 0);

        QVERIFY(!m_keys->isEnabled());
        QVERIFY(!m_keys->legacyKey());
        QVERIFY(keyItems().read(QStringLiteral("encryptionKey")).isNotFound());
        QVERIFY(keyItems().read(QStringLiteral("encryptionKeyLegacy")).isNotFound());
        // The version stays and the owner goes, leaving {"keyVersion":1}. With version 1 and no
        // owner, the next account is not refused.
        QCOMPARE(keyItems().read(QStringLiteral("keyState")).bytes(), keyStateJSON(1, std::nullopt));
        QCOMPARE(m_keys->keyState(), (E2EEManager::KeyState{1, std::nullopt}));
        QCOMPARE(UserDefaults::shared().optionalInteger(kKeyVersionDefault), std::optional<qint64>(1));
        // The key ring outlives the sign-out byte for byte.
        QCOMPARE(keyItems().read(QStringLiteral("keyring")).bytes(), ring);
        QVERIFY(log.messages().contains(QStringLiteral("E2EE: key cleared")));
        // The closing message comes last, after the key has been cleared.
        QCOMPARE(log.messages().last(), QStringLiteral("Logged out of sync"));

        // Again: the same state.
        const QStringList once = accountState();
        // A second sign-out finds nothing left to remove and must not fail or change what is
        // stored.
        session.logout();
        settle();
        QCOMPARE(accountState(), once);
        QVERIFY(!m_keys->isEnabled());
        QCOMPARE(m_keys->keyState(), (E2EEManager::KeyState{1, std::nullopt}));

        // And the next account signs in on the password key it starts over with.
        serveAccount(8);
        QCOMPARE(signInFailure(session.login(QStringLiteral("bea"), QStringLiteral("pw"))), QString());
        settle();
        QCOMPARE(session.ownerUserId(), std::optional<qint64>(8));
        QVERIFY(m_keys->isEnabled());
    }

    // The typed account calls while a token is held: registration, login
    // and refresh go without the token and the signature, the salt and the
    // password change with both.
    void accountCallHeaders_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("authenticated");
        QTest::newRow("register") << "register" << kRegister << false;
        QTest::newRow("login") << "login" << kLogin << false;
        QTest::newRow("refresh") << "refresh" << kRefresh << false;
        QTest::newRow("salt") << "salt" << kSalt << true;
        QTest::newRow("change password") << "change password" << kChangePassword << true;
    }
    void accountCallHeaders()
    {
        QFETCH(QString, call);
        QFETCH(QString, path);
        QFETCH(bool, authenticated);
        serveAccount(7, "pepper");
        // Puts a valid token in the session, so a call without an Authorization header left it out
        // on purpose and not for want of one.
        session.setTokens(m_service->accessToken(), m_service->refreshTokenValue());
        m_service->setJSON(kRegister, R"({"username":"ada","email":"ada@example.org"})", 201);
        m_service->setJSON(kChangePassword, R"({"detail":"Password changed"})");

        QString result;
        if (call == u"register") {
            // The quote and the check mark would break a body put together without JSON escaping
            // or UTF-8.
            const auto future = client.registerAccount(QStringLiteral("ada"), QStringLiteral("p\"w ✓"));
            QVERIFY(finish(future));
            QCOMPARE(future.result(), (RegisterResponse{QStringLiteral("ada"), QStringLiteral("ada@example.org")}));
            // Compared as an object, so field order does not matter. The client fills password2
            // itself, as its caller gives the password once.
            QCOMPARE(QJsonDocument::fromJson(m_service->requests(path).first().body).object(),
                     (QJsonObject{{"username", "ada"}, {"password", "p\"w ✓"}, {"password2", "p\"w ✓"}}));
        } else if (call == u"login") {
            const auto future = client.login(QStringLiteral("ada"), QStringLiteral("pw"));
            QVERIFY(finish(future));
            QCOMPARE(future.result(), (TokenPair{m_service->accessToken(), m_service->refreshTokenValue()}));
        } else if (call == u"refresh") {
            const auto future = client.attemptTokenRefresh();
            QVERIFY(finish(future));
            QVERIFY(future.result());
        } else if (call == u"salt") {
            const auto future = client.fetchSalt();
            QVERIFY(finish(future));
            QCOMPARE(future.result().salt, Base64::encode("pepper"));
        } else {
            const auto future = client.changePassword(QStringLiteral("o\"ld"), QStringLiteral("néw"));
            QVERIFY(finish(future));
            QCOMPARE(future.result(), (APIClient::StringMap{{"detail", "Password changed"}}));
            // Compared byte for byte: the quote is escaped, the é is sent as plain UTF-8, and the
            // old password comes first. A QJsonObject would have sorted new_password ahead of it.
            QCOMPARE(m_service->requests(path).first().body, QByteArray("{\"old_password\":\"o\\\"ld\",\"new_password\":\"néw\"}"));
        }

        const auto requests = m_service->requests();
        // Exactly one request, which is also why the signature can be looked up at position 0
        // below.
        QCOMPARE(requests.size(), 1);
        const FakeService::Request& request = requests.first();
        QCOMPARE(request.path, path);
        QCOMPARE(request.method, QByteArray(call == u"salt" ? "GET" : "POST"));
        // The salt call is the one GET and has no body, so it names no content type.
        QCOMPARE(request.header("Content-Type").isEmpty(), call == u"salt");
        if (authenticated) {
            QCOMPARE(request.header("Authorization"), "Token " + m_service->accessToken().toUtf8());
            QCOMPARE(m_service->signatureOf(0), Signature::valid);
        } else {
            QVERIFY(request.header("Authorization").isEmpty());
            // Header names are not case-sensitive, hence the lower-casing before the prefix is
            // compared.
            for (const auto& [name, value] : request.headers)
                QVERIFY2(!name.toLower().startsWith("x-device-"), name.constData());
        }
    }

    void accountCallFailures_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        const QString unfit = QStringLiteral("Decoding error: the reply does not fit the expected record");
        QTest::newRow("login without refresh") << "login" << 200 << QByteArray(R"({"access":"a"})") << unfit;
        QTest::newRow("login refresh not a text") << "login" << 200 << QByteArray(R"({"access":"a","refresh":1})") << unfit;
        // The two bytes are not valid UTF-8, so the message ends after the status with no body
        // text.
        QTest::newRow("login error body not UTF-8") << "login" << 500 << QByteArray("\xff\xfe", 2)
                                                    << QStringLiteral("Server error 500: ");
        QTest::newRow("register refused") << "register" << 400 << QByteArray(R"({"username":["taken"]})")
                                          << QStringLiteral(R"(Server error 400: {"username":["taken"]})");
        // A success status does not help a reply that lacks a required field.
        QTest::newRow("register without email") << "register" << 201 << QByteArray(R"({"username":"ada"})") << unfit;
        // An empty body is an error even with a success status, because the call expects a JSON
        // object.
        QTest::newRow("password change answered 204") << "change password" << 204 << QByteArray()
                                                       << QStringLiteral("Decoding error: the reply is no JSON object");
        // One number among the values rejects the whole reply; it is neither dropped nor turned
        // into text.
        QTest::newRow("password change reply not all texts")
            << "change password" << 200 << QByteArray(R"({"detail":"ok","code":3})")
            << QStringLiteral("Decoding error: the reply holds a value that is no text");
        QTest::newRow("password change refused") << "change password" << 400 << QByteArray(R"({"old_password":["wrong"]})")
                                                 << QStringLiteral(R"(Server error 400: {"old_password":["wrong"]})");
    }
    void accountCallFailures()
    {
        QFETCH(QString, call);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        m_service->issueTokens(7);
        // With a refresh token at hand, the final check shows that none of these failures sets off
        // a refresh.
        session.setTokens(m_service->accessToken(), m_service->refreshTokenValue());
        FakeService::Response response;
        response.status = status;
        response.body = body;
        if (call == u"login") {
            m_service->setResponse(kLogin, response);
            QCOMPARE(failureOf(client.login(QStringLiteral("ada"), QStringLiteral("pw"))), failure);
        } else if (call == u"register") {
            m_service->setResponse(kRegister, response);
            QCOMPARE(failureOf(client.registerAccount(QStringLiteral("ada"), QStringLiteral("pw"))), failure);
        } else {
            m_service->setResponse(kChangePassword, response);
            QCOMPARE(failureOf(client.changePassword(QStringLiteral("a"), QStringLiteral("b"))), failure);
        }
        QVERIFY(m_service->requests(kRefresh).isEmpty());
    }

    // The authenticated calls need a session and say so before sending.
    void authenticatedCallsWhileSignedOut()
    {
        QCOMPARE(failureOf(client.fetchSalt()), QStringLiteral("Authentication required"));
        QCOMPARE(failureOf(client.changePassword(QStringLiteral("a"), QStringLiteral("b"))),
                 QStringLiteral("Authentication required"));
        // Both calls fail before anything reaches the service.
        QVERIFY(m_service->requests().isEmpty());
    }

    // The salt answered 401 once: one refresh, and the retry carries the new
    // token with a fresh signature.
    void saltAfterARejectedToken()
    {
        serveAccount(7, "pepper");
        // The access token is not the one the service issued, so the guarded salt call rejects it,
        // while the refresh token is good.
        session.setTokens(FakeService::makeJWT(7, 1), m_service->refreshTokenValue());
        const auto future = client.fetchSalt();
        QVERIFY(finish(future));
        QCOMPARE(future.result().salt, Base64::encode("pepper"));
        QCOMPARE(m_service->requests(kRefresh).size(), 1);
        const auto salts = m_service->requests(kSalt);
        QCOMPARE(salts.size(), 2);
        // The service's token is read after the refresh, so this is the new one.
        QCOMPARE(salts.last().header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        // Signing happens per attempt: reusing the first request's headers would repeat its nonce.
        QVERIFY(salts.first().header("X-Device-Nonce") != salts.last().header("X-Device-Nonce"));
        // The requests run salt, refresh, salt, so the last of the three, at position 2, is the
        // retry.
        QCOMPARE(m_service->signatureOf(m_service->requests().size() - 1), Signature::valid);
    }
};

// The test class is declared in a .cpp file, so the code moc generates for it has to be included
// after the class.
ZX_TEST_MAIN(TestSignIn)
#include "TestSignIn.moc"
