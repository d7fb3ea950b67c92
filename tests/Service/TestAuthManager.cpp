#include "Keys/E2EEManager.h"
#include "Keys/KeyVault.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/KeychainKeyStore.h"
#include "Keys/SessionKeychain.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <atomic>
#include <thread>

// The account session: the claims read from its access token (the JWT's
// middle piece, its padding restored, as a JSON object; anything else has no
// claims); its tokens kept in the keychain (in-memory stores under the real
// item store), restored by the next session and never overwritten when the
// keychain cannot be read; the owner id and the key state written with it;
// the session's expiry; and the tokens read while another thread replaces
// them.
namespace {

QString jwt(const QByteArray& payload)
{
    return testJWTWithPayload(payload);
}

QString tokenFor(qint64 userId)
{
    return jwt(QStringLiteral(R"({"user_id":%1,"exp":1800000000})").arg(userId).toUtf8());
}

// The item as a fresh reader of the token service finds it.
KeychainRead storedToken(const QString& account)
{
    return KeychainItemStore(AuthManager::tokenService).read(account);
}

std::shared_ptr<SessionKeychain> keychain()
{
    return std::make_shared<SessionKeychain>();
}

const QString kKeyVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");

// The content key's manager over the test keychain, standing in for the
// shared one the launch hands AuthManager.
std::unique_ptr<E2EEManager> keyManager()
{
    return std::make_unique<E2EEManager>(
        std::make_unique<KeychainKeyStore>(VaultRouter(E2EEManager::keychainService)), UserDefaults::shared());
}

void writeKeyStateThrough(AuthManager& session, E2EEManager& manager)
{
    session.setKeyStateWriter({
        [&manager] { return manager.keyVersion(); },
        [&manager](qint64 version, std::optional<qint64> owner) { manager.writeKeyState(version, owner); },
    });
}

int keychainChanges()
{
    return int(TestKeychains::login().writes().size() + TestKeychains::login().deletes().size()
               + TestKeychains::vault().writes().size() + TestKeychains::vault().deletes().size());
}

// Sizes of the SecureBytes storage released so far, each checked wiped.
std::mutex g_releasedLock;
QList<std::size_t> g_released;
bool g_releasedUnwiped = false;

void recordRelease(const unsigned char* data, std::size_t size)
{
    std::lock_guard lock(g_releasedLock);
    g_released.append(size);
    for (std::size_t i = 0; i < size; ++i)
        g_releasedUnwiped = g_releasedUnwiped || data[i] != 0;
}

} // namespace

class TestAuthManager : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
    }
    void cleanup()
    {
        AuthManager::shared().clearTokens();
        QVERIFY(Dispatch::waitForGlobalWork(5000));
    }

    void userID_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<std::optional<qint64>>("id");
        QTest::newRow("integer") << jwt(R"({"user_id":42})") << std::optional<qint64>(42);
        QTest::newRow("text") << jwt(R"({"user_id":"42"})") << std::optional<qint64>(42);
        QTest::newRow("signed text") << jwt(R"({"user_id":"-7"})") << std::optional<qint64>(-7);
        QTest::newRow("plus sign") << jwt(R"({"user_id":"+7"})") << std::optional<qint64>(7);
        QTest::newRow("sign alone") << jwt(R"({"user_id":"-"})") << std::optional<qint64>();
        QTest::newRow("not digits") << jwt(R"({"user_id":"4 2"})") << std::optional<qint64>();
        QTest::newRow("overflowing text") << jwt(R"({"user_id":"99999999999999999999"})") << std::optional<qint64>();
        QTest::newRow("overflowing number") << jwt(R"({"user_id":1e300})") << std::optional<qint64>();
        QTest::newRow("fraction") << jwt(R"({"user_id":4.5})") << std::optional<qint64>();
        QTest::newRow("boolean") << jwt(R"({"user_id":true})") << std::optional<qint64>();
        QTest::newRow("absent") << jwt(R"({"sub":"x"})") << std::optional<qint64>();
        QTest::newRow("payload an array") << jwt(R"([42])") << std::optional<qint64>();
        QTest::newRow("payload not JSON") << jwt("user_id=42") << std::optional<qint64>();
        QTest::newRow("two pieces") << QStringLiteral("a.") + Base64::encode(R"({"user_id":1})", Base64::Encoding::urlUnpadded)
                                    << std::optional<qint64>();
        QTest::newRow("empty pieces dropped")
            << QStringLiteral("..h.") + Base64::encode(R"({"user_id":3})", Base64::Encoding::urlUnpadded) + ".s"
            << std::optional<qint64>(3);
        QTest::newRow("url alphabet") << jwt(R"({"user_id":5,"n":"???>>>"})") << std::optional<qint64>(5);
        QTest::newRow("padded piece") << QStringLiteral("h.") + Base64::encode(R"({"user_id":1})") + ".s"
                                      << std::optional<qint64>(1);
        QTest::newRow("broken base64") << QStringLiteral("h.e30x=.s") << std::optional<qint64>();
    }
    void userID()
    {
        QFETCH(QString, token);
        QFETCH(std::optional<qint64>, id);
        QCOMPARE(AuthManager::userID(token), id);
    }

    void claimsOfTheHeldToken_data()
    {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<std::optional<QDateTime>>("expiry");
        QTest::addColumn<bool>("hasUserID");
        const QDateTime at = QDateTime::fromSecsSinceEpoch(1800000000, QTimeZone::utc());
        QTest::newRow("signed out") << std::optional<QString>() << std::optional<QDateTime>() << false;
        QTest::newRow("integer exp") << std::optional(jwt(R"({"exp":1800000000,"user_id":1})"))
                                     << std::optional(at) << true;
        QTest::newRow("fractional exp") << std::optional(jwt(R"({"exp":1800000000.5})"))
                                        << std::optional(at.addMSecs(500)) << false;
        QTest::newRow("exp as text") << std::optional(jwt(R"({"exp":"1800000000"})")) << std::optional<QDateTime>()
                                     << false;
        QTest::newRow("not a JWT") << std::optional(QStringLiteral("opaque")) << std::optional<QDateTime>() << false;
    }
    void claimsOfTheHeldToken()
    {
        QFETCH(std::optional<QString>, token);
        QFETCH(std::optional<QDateTime>, expiry);
        QFETCH(bool, hasUserID);
        AuthManager::shared().setTokens(token, QStringLiteral("refresh"));
        QCOMPARE(AuthManager::shared().accessTokenExpiry(), expiry);
        QCOMPARE(AuthManager::shared().jwtClaim(QStringLiteral("user_id")).has_value(), hasUserID);
    }

    // A new session finds what the keychain holds. An unreadable keychain
    // leaves the session signed out for this run, logs the status and
    // leaves the stored items as they were.
    void restoredAtStart_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("storedAccess");
        QTest::addColumn<std::optional<QByteArray>>("storedRefresh");
        QTest::addColumn<std::optional<OSStatus>>("readStatus");
        QTest::addColumn<std::optional<QString>>("access");
        QTest::addColumn<std::optional<QString>>("refresh");
        QTest::addColumn<std::optional<qint64>>("owner");
        QTest::addColumn<QStringList>("log");
        const QByteArray access = tokenFor(42).toUtf8();
        const std::optional<OSStatus> readable;
        QTest::newRow("both stored") << std::optional(access) << std::optional(QByteArray("r-1")) << readable
                                     << std::optional(QString::fromUtf8(access)) << std::optional(QStringLiteral("r-1"))
                                     << std::optional<qint64>(42) << QStringList();
        QTest::newRow("nothing stored") << std::optional<QByteArray>() << std::optional<QByteArray>() << readable
                                        << std::optional<QString>() << std::optional<QString>()
                                        << std::optional<qint64>() << QStringList();
        QTest::newRow("access token alone") << std::optional(access) << std::optional<QByteArray>() << readable
                                            << std::optional(QString::fromUtf8(access)) << std::optional<QString>()
                                            << std::optional<qint64>(42) << QStringList();
        QTest::newRow("token without a user id")
            << std::optional(QByteArray("opaque")) << std::optional(QByteArray("r")) << readable
            << std::optional(QStringLiteral("opaque")) << std::optional(QStringLiteral("r")) << std::optional<qint64>()
            << QStringList();
        QTest::newRow("not UTF-8") << std::optional(QByteArray("\xff\xfe\x80")) << std::optional(QByteArray("r"))
                                   << readable << std::optional<QString>() << std::optional(QStringLiteral("r"))
                                   << std::optional<qint64>() << QStringList();
        for (const OSStatus status : {KeychainStatus::interactionNotAllowed, KeychainStatus::notAvailable}) {
            QTest::addRow("keychain unavailable %d", int(status))
                << std::optional(access) << std::optional(QByteArray("r-1")) << std::optional(status)
                << std::optional<QString>() << std::optional<QString>() << std::optional<qint64>()
                << QStringList{QStringLiteral("Auth: token read unavailable (accessToken): %1").arg(status),
                               QStringLiteral("Auth: token read unavailable (refreshToken): %1").arg(status)};
        }
    }
    void restoredAtStart()
    {
        QFETCH(std::optional<QByteArray>, storedAccess);
        QFETCH(std::optional<QByteArray>, storedRefresh);
        QFETCH(std::optional<OSStatus>, readStatus);
        QFETCH(std::optional<QString>, access);
        QFETCH(std::optional<QString>, refresh);
        QFETCH(std::optional<qint64>, owner);
        QFETCH(QStringList, log);
        KeychainItemStore items(AuthManager::tokenService);
        if (storedAccess)
            QCOMPARE(items.write(*storedAccess, AuthManager::accessTokenAccount), KeychainStatus::success);
        if (storedRefresh)
            QCOMPARE(items.write(*storedRefresh, AuthManager::refreshTokenAccount), KeychainStatus::success);
        TestKeychains::login().setReadStatus(readStatus);
        TestKeychains::vault().setReadStatus(readStatus);
        const int changesBefore = keychainChanges();

        LogMark mark;
        AuthManager session(keychain());
        QCOMPARE(session.accessToken(), access);
        QCOMPARE(session.refreshToken(), refresh);
        QCOMPARE(session.ownerUserId(), owner);
        QCOMPARE(mark.messages(), log);
        QCOMPARE(keychainChanges(), changesBefore);

        TestKeychains::login().setReadStatus(std::nullopt);
        TestKeychains::vault().setReadStatus(std::nullopt);
        const auto expectStored = [](const std::optional<QByteArray>& bytes) {
            return bytes ? KeychainRead::found(*bytes) : KeychainRead::notFound();
        };
        QCOMPARE(storedToken(AuthManager::accessTokenAccount), expectStored(storedAccess));
        QCOMPARE(storedToken(AuthManager::refreshTokenAccount), expectStored(storedRefresh));
    }

    // A stored pair is written access token first and restores the next
    // session; a refused write is logged and the pair still holds in memory
    // for this run; forgetting removes both items.
    void storedAndForgotten_data()
    {
        QTest::addColumn<OSStatus>("writeStatus");
        QTest::addColumn<bool>("restoredNextRun");
        QTest::newRow("written") << KeychainStatus::success << true;
        QTest::newRow("write refused") << KeychainStatus::interactionNotAllowed << false;
    }
    void storedAndForgotten()
    {
        QFETCH(OSStatus, writeStatus);
        QFETCH(bool, restoredNextRun);
        const QString access = tokenFor(7);
        TestKeychains::login().setAddStatus(writeStatus);
        TestKeychains::vault().setAddStatus(writeStatus);
        AuthManager session(keychain());
        LogMark mark;
        session.storeTokens(access, QStringLiteral("r-7"));
        QCOMPARE(session.accessToken(), std::optional(access));
        QCOMPARE(session.refreshToken(), std::optional(QStringLiteral("r-7")));
        QCOMPARE(session.ownerUserId(), std::optional<qint64>(7));
        if (restoredNextRun) {
            QCOMPARE(mark.messages(), QStringList());
            QStringList written = TestKeychains::vault().writes();
            written.removeDuplicates();
            QCOMPARE(written, (QStringList{AuthManager::accessTokenAccount, AuthManager::refreshTokenAccount}));
        } else {
            QCOMPARE(mark.messages(),
                     (QStringList{QStringLiteral("Auth: token write failed (accessToken): %1").arg(writeStatus),
                                  QStringLiteral("Auth: token write failed (refreshToken): %1").arg(writeStatus)}));
        }
        TestKeychains::login().setAddStatus(KeychainStatus::success);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);

        AuthManager nextRun(keychain());
        QCOMPARE(nextRun.accessToken(), restoredNextRun ? std::optional(access) : std::nullopt);
        QCOMPARE(nextRun.refreshToken(), restoredNextRun ? std::optional(QStringLiteral("r-7")) : std::nullopt);

        session.forgetTokens();
        QCOMPARE(session.accessToken(), std::nullopt);
        QCOMPARE(session.refreshToken(), std::nullopt);
        QCOMPARE(storedToken(AuthManager::accessTokenAccount), KeychainRead::notFound());
        QCOMPARE(storedToken(AuthManager::refreshTokenAccount), KeychainRead::notFound());
        QCOMPARE(AuthManager(keychain()).accessToken(), std::nullopt);
    }

    // The launch's installation: the shared session restores what the
    // keychain holds, and its owner id writes the shared content key
    // manager's key state.
    void installedAtLaunch()
    {
        KeychainItemStore items(AuthManager::tokenService);
        QCOMPARE(items.write(tokenFor(31).toUtf8(), AuthManager::accessTokenAccount), KeychainStatus::success);
        UserDefaults::shared().set(kKeyVersionDefault, qint64(2));
        SessionKeychain::install();
        QCOMPARE(AuthManager::shared().accessToken(), std::optional(tokenFor(31)));
        QCOMPARE(AuthManager::shared().refreshToken(), std::nullopt);
        QCOMPARE(AuthManager::shared().ownerUserId(), std::optional<qint64>(31));

        AuthManager::shared().setOwnerUserId(32);
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        QCOMPARE(E2EEManager::shared().keyState(), std::optional(E2EEManager::KeyState{2, 32}));
        QCOMPARE(keyManager()->keyState(), std::optional(E2EEManager::KeyState{2, 32}));
    }

    // Without a token store the session lives in memory and the keychain
    // is never asked.
    void withoutTokenStore()
    {
        AuthManager session;
        session.storeTokens(tokenFor(3), QStringLiteral("r"));
        QCOMPARE(session.accessToken(), std::optional(tokenFor(3)));
        QCOMPARE(session.readToken(AuthManager::accessTokenAccount), std::nullopt);
        session.expireSession();
        QCOMPARE(session.accessToken(), std::nullopt);
        QCOMPARE(TestKeychains::vault().reads() + TestKeychains::login().reads() + keychainChanges(), 0);
    }

    // The owner id is an integer in the user defaults; setting it writes
    // the key state with the new owner and the key version, at least 1.
    void ownerUserId_data()
    {
        QTest::addColumn<std::optional<qint64>>("owner");
        QTest::addColumn<qint64>("keyVersion");
        QTest::addColumn<qint64>("writtenVersion");
        QTest::newRow("owner, no version yet") << std::optional<qint64>(42) << qint64(0) << qint64(1);
        QTest::newRow("owner, password key") << std::optional<qint64>(42) << qint64(1) << qint64(1);
        QTest::newRow("owner, device key") << std::optional<qint64>(42) << qint64(2) << qint64(2);
        QTest::newRow("owner, ring key") << std::optional<qint64>(9) << qint64(5) << qint64(5);
        QTest::newRow("no owner") << std::optional<qint64>() << qint64(2) << qint64(2);
    }
    void ownerUserId()
    {
        QFETCH(std::optional<qint64>, owner);
        QFETCH(qint64, keyVersion);
        QFETCH(qint64, writtenVersion);
        UserDefaults::shared().set(kKeyVersionDefault, keyVersion);
        UserDefaults::shared().set(AuthManager::ownerUserIdKey, qint64(1));
        const std::unique_ptr<E2EEManager> manager = keyManager();
        AuthManager session;
        writeKeyStateThrough(session, *manager);

        session.setOwnerUserId(owner);
        QCOMPARE(session.ownerUserId(), owner);
        QCOMPARE(UserDefaults::shared().contains(AuthManager::ownerUserIdKey), owner.has_value());
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        QCOMPARE(manager->keyState(), std::optional(E2EEManager::KeyState{writtenVersion, owner}));
        // What the keychain holds, not only the manager's cache.
        QCOMPARE(keyManager()->keyState(), std::optional(E2EEManager::KeyState{writtenVersion, owner}));
    }

    void ownerUserIdReadsIntegersOnly_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<std::optional<qint64>>("owner");
        QTest::newRow("integer") << QVariant(qint64(7)) << std::optional<qint64>(7);
        QTest::newRow("text") << QVariant(QStringLiteral("7")) << std::optional<qint64>();
        QTest::newRow("boolean") << QVariant(true) << std::optional<qint64>();
        QTest::newRow("absent") << QVariant() << std::optional<qint64>();
    }
    void ownerUserIdReadsIntegersOnly()
    {
        QFETCH(QVariant, stored);
        QFETCH(std::optional<qint64>, owner);
        if (stored.isValid())
            UserDefaults::shared().set(AuthManager::ownerUserIdKey, stored);
        QCOMPARE(AuthManager().ownerUserId(), owner);
    }

    // Adopting records the token's user id only where nothing is stored
    // under the owner key, and never writes the key state.
    void adoptOwnerUserIdIfUnset_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<std::optional<qint64>>("owner");
        QTest::newRow("unset") << QVariant() << std::optional(tokenFor(9)) << std::optional<qint64>(9);
        QTest::newRow("user id as text") << QVariant() << std::optional(jwt(R"({"user_id":"12"})"))
                                         << std::optional<qint64>(12);
        QTest::newRow("owner recorded") << QVariant(qint64(3)) << std::optional(tokenFor(9))
                                        << std::optional<qint64>(3);
        QTest::newRow("other value stored") << QVariant(QStringLiteral("x")) << std::optional(tokenFor(9))
                                            << std::optional<qint64>();
        QTest::newRow("signed out") << QVariant() << std::optional<QString>() << std::optional<qint64>();
        QTest::newRow("no user id") << QVariant() << std::optional(jwt(R"({"exp":1})")) << std::optional<qint64>();
    }
    void adoptOwnerUserIdIfUnset()
    {
        QFETCH(QVariant, stored);
        QFETCH(std::optional<QString>, token);
        QFETCH(std::optional<qint64>, owner);
        if (stored.isValid())
            UserDefaults::shared().set(AuthManager::ownerUserIdKey, stored);
        const std::unique_ptr<E2EEManager> manager = keyManager();
        AuthManager session;
        writeKeyStateThrough(session, *manager);
        session.setTokens(token, QStringLiteral("r"));

        session.adoptOwnerUserIdIfUnset();
        QCOMPARE(session.ownerUserId(), owner);
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        QCOMPARE(keyManager()->keyState(), std::nullopt);
    }

    // The service rejected the session: the tokens go from memory and
    // keychain, the owner is recorded when none was, and the session's end
    // (sync switched off, the engine stopped) runs on the main thread from
    // whichever thread expired it. User name, owner and content key stay.
    void expireSession_data()
    {
        QTest::addColumn<bool>("fromWorker");
        QTest::addColumn<std::optional<qint64>>("ownerBefore");
        QTest::addColumn<qint64>("ownerAfter");
        QTest::newRow("main thread, no owner") << false << std::optional<qint64>() << qint64(77);
        QTest::newRow("worker thread, no owner") << true << std::optional<qint64>() << qint64(77);
        QTest::newRow("worker thread, owner kept") << true << std::optional<qint64>(5) << qint64(5);
    }
    void expireSession()
    {
        QFETCH(bool, fromWorker);
        QFETCH(std::optional<qint64>, ownerBefore);
        QFETCH(qint64, ownerAfter);
        const std::unique_ptr<E2EEManager> manager = keyManager();
        const std::optional<SecureBytes> key = manager->generateRandomKey();
        QVERIFY(key && manager->activateRandomKey(*key));
        if (ownerBefore)
            UserDefaults::shared().set(AuthManager::ownerUserIdKey, *ownerBefore);
        UserDefaults::shared().set(AuthManager::usernameKey, QStringLiteral("alice"));
        UserDefaults::shared().set(AuthManager::syncEnabledKey, true);
        AuthManager session(keychain());
        writeKeyStateThrough(session, *manager);
        // As a session restored before any owner was recorded.
        session.setTokens(tokenFor(77), QStringLiteral("r-77"));
        session.writeToken(tokenFor(77), AuthManager::accessTokenAccount);
        session.writeToken(QStringLiteral("r-77"), AuthManager::refreshTokenAccount);
        QCOMPARE(session.ownerUserId(), ownerBefore);
        std::atomic_int stops{0};
        std::atomic_bool stoppedOffMain{false};
        session.setSyncEngineStop([&] {
            ++stops;
            stoppedOffMain = stoppedOffMain || !Dispatch::isMainThread();
        });

        LogMark mark;
        if (fromWorker) {
            std::thread worker([&] { session.expireSession(); });
            worker.join();
        } else {
            session.expireSession();
        }
        QTRY_COMPARE(stops.load(), 1);
        QVERIFY(!stoppedOffMain);
        QCOMPARE(UserDefaults::shared().optionalBool(AuthManager::syncEnabledKey), std::optional(false));
        QVERIFY(mark.messages().contains(QStringLiteral("Session expired: tokens cleared, keys kept")));

        QCOMPARE(session.accessToken(), std::nullopt);
        QCOMPARE(session.refreshToken(), std::nullopt);
        QCOMPARE(storedToken(AuthManager::accessTokenAccount), KeychainRead::notFound());
        QCOMPARE(storedToken(AuthManager::refreshTokenAccount), KeychainRead::notFound());
        QCOMPARE(session.ownerUserId(), std::optional(ownerAfter));
        QCOMPARE(UserDefaults::shared().string(AuthManager::usernameKey), std::optional(QStringLiteral("alice")));
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        const std::unique_ptr<E2EEManager> afterwards = keyManager();
        QVERIFY(afterwards->isEnabled());
        QVERIFY(afterwards->loadContentKey() == std::optional(key->clone()));
        QCOMPARE(afterwards->keyState(),
                 ownerBefore ? std::optional(E2EEManager::KeyState{2, std::nullopt})
                             : std::optional(E2EEManager::KeyState{2, ownerAfter}));
    }

    // Whatever replaces or drops a token wipes its bytes first.
    void tokensWipedWhenDropped_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("replaced") << 0;
        QTest::newRow("cleared") << 1;
        QTest::newRow("forgotten") << 2;
        QTest::newRow("expired") << 3;
    }
    void tokensWipedWhenDropped()
    {
        QFETCH(int, how);
        // A length no other buffer of the test has.
        const QString access = tokenFor(1) + QStringLiteral(".") + QString(333, u'a');
        const QString refresh(517, u'r');
        AuthManager session(keychain());
        session.setOnSessionEnded([] {});
        session.setTokens(access, refresh);
        {
            std::lock_guard lock(g_releasedLock);
            g_released.clear();
            g_releasedUnwiped = false;
        }
        SecureBytes::setReleaseHook(&recordRelease);
        const auto unhook = qScopeGuard([] { SecureBytes::setReleaseHook(nullptr); });
        switch (how) {
        case 0: session.setTokens(QStringLiteral("a"), QStringLiteral("b")); break;
        case 1: session.clearTokens(); break;
        case 2: session.forgetTokens(); break;
        default: session.expireSession(); break;
        }
        std::lock_guard lock(g_releasedLock);
        QVERIFY(g_released.contains(std::size_t(access.size())));
        QVERIFY(g_released.contains(std::size_t(refresh.size())));
        QVERIFY(!g_releasedUnwiped);
    }

    // Readers on several threads while another replaces and drops the
    // tokens: every read is one whole token that was set, never a torn or
    // freed one.
    void tokensSharedBetweenThreads()
    {
        AuthManager session(keychain());
        const QString accessA = tokenFor(1);
        const QString accessB = tokenFor(2);
        const QStringList known{accessA, accessB, QStringLiteral("r-1"), QStringLiteral("r-2")};
        std::atomic_bool done{false};
        std::atomic_int strayReads{0};
        std::atomic_int reads{0};
        const auto reader = [&] {
            while (!done) {
                for (const std::optional<QString>& token : {session.accessToken(), session.refreshToken()}) {
                    if (token && !known.contains(*token))
                        ++strayReads;
                }
                const std::optional<QJsonValue> id = session.jwtClaim(QStringLiteral("user_id"));
                if (id && id->toInteger() != 1 && id->toInteger() != 2)
                    ++strayReads;
                ++reads;
            }
        };
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i)
            readers.emplace_back(reader);
        std::thread writer([&] {
            for (int round = 0; round < 2000; ++round) {
                session.setTokens(accessA, QStringLiteral("r-1"));
                session.clearTokens();
                session.storeTokens(accessB, QStringLiteral("r-2"));
            }
            done = true;
        });
        writer.join();
        for (std::thread& thread : readers)
            thread.join();
        QVERIFY(reads.load() > 0);
        QCOMPARE(strayReads.load(), 0);
        QCOMPARE(session.accessToken(), std::optional(accessB));
    }
};

ZX_TEST_MAIN(TestAuthManager)
#include "TestAuthManager.moc"
