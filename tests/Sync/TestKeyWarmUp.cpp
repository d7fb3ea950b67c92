#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "Keys/DeviceIdentity.h"
#include "Platform/KeychainStatus.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "SettledEngine.h"
#include "TestKeychains.h"
#include "TestMain.h"

// The engine loads its keys on a worker when it starts, only so that later
// requests find them cached. A keychain that cannot be read there (no
// Secret Service, a locked keyring) must cost nothing but the cache: the
// application keeps running and the engine goes on. Its own process, so no
// key is cached before.
class TestKeyWarmUp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-WARM0001"));
    }

    void unreadableKeychainLeavesTheEngineRunning_data()
    {
        QTest::addColumn<OSStatus>("status");
        QTest::newRow("no Secret Service") << KeychainStatus::notAvailable;
        QTest::newRow("locked keyring") << KeychainStatus::interactionNotAllowed;
    }
    void unreadableKeychainLeavesTheEngineRunning()
    {
        QFETCH(OSStatus, status);
        std::unique_ptr<FakeService> service = ServiceTestSetup::startSignedIn(9);
        TestKeychains::login().setReadStatus(status);
        TestKeychains::vault().setReadStatus(status);
        {
            SettledEngine engine;
            engine.start();
            QVERIFY(settle(engine));
            QTRY_COMPARE(engine.webSocket().state(), WebSocketClient::State::connected);
        }
        TestKeychains::login().setReadStatus(std::nullopt);
        TestKeychains::vault().setReadStatus(std::nullopt);
        ServiceTestSetup::stopService(service);
    }
};

ZX_TEST_MAIN(TestKeyWarmUp)
#include "TestKeyWarmUp.moc"
