#include "FakeService.h"
#include "Keys/DeviceIdentity.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Sync/SyncService.h"
#include "TestKeychains.h"
#include "TestMain.h"

// The shared identity's replacement hook, once per process: an identity
// that existed on this machine and is gone gets a new device id, and the
// sync engine rejoins under it when signed in.
class TestIdentityReplacement : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        UserDefaults::shared().resetForTesting();
        // As on a launch after an identity key was loaded here before.
        UserDefaults::shared().set(DeviceIdentity::existedKey, true);
        UserDefaults::shared().set("SyncDeviceID", QStringLiteral("mac-0123ABCD"));
        // The rejoin opens the channel: on loopback, never the built-in server.
        UserDefaults::shared().set("SyncServerURL", FakeService::refusingURL().toString());
        SyncService::shared();
    }
    void cleanup() { AuthManager::shared().clearTokens(); }

    void signedInLostIdentityRotatesAndReconnects()
    {
        AuthManager::shared().setTokens(QStringLiteral("access"), QStringLiteral("refresh"));
        LogMark mark;
        DeviceIdentity::shared().signingKey();
        const QString id = UserDefaults::shared().string("SyncDeviceID").value_or(QString());
        QVERIFY(id != "mac-0123ABCD");
        const QStringList before = mark.messages();
        QVERIFY(before.contains("[Identity] the identity key was not found although one existed on this computer"));
        QVERIFY(before.contains("[Identity] new identity key, so a new device id: mac-0123ABCD -> " + id));
        // The reconnect runs later, on the main queue.
        QVERIFY(!before.contains("SyncService: reconnecting under the new device id"));
        QTRY_VERIFY(mark.messages().contains("SyncService: reconnecting under the new device id"));
        // The rejoin refreshes the token first (the server refuses). Its answer
        // is awaited here: left in flight, it would come back on the network
        // thread after the application object is gone.
        QTRY_VERIFY_WITH_TIMEOUT(
            mark.messages().contains("WebSocket: token stale and refresh failed; retrying via reconnect"), 60000);

        // A second key made in the same process repeats none of it.
        mark.mark();
        DeviceIdentity::shared().agreementKey();
        QCoreApplication::processEvents();
        // (The socket's own reconnect may still log meanwhile.)
        const QStringList after = mark.messages();
        QCOMPARE(after.filter("[Identity]"), QStringList());
        QVERIFY(!after.contains("SyncService: reconnecting under the new device id"));
        QCOMPARE(UserDefaults::shared().string("SyncDeviceID"), std::optional<QString>(id));
    }

    void signedOutReconnectDoesNothing()
    {
        LogMark mark;
        SyncService::shared().reconnectForNewDeviceId();
        QCoreApplication::processEvents();
        // Only the engine's own lines count: the socket and the token refresh
        // started by the test before may still report meanwhile.
        QCOMPARE(mark.messages().filter("SyncService"), QStringList());
    }
};

ZX_TEST_MAIN(TestIdentityReplacement)
#include "TestIdentityReplacement.moc"
