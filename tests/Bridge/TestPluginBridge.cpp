#include "Bridge/PluginBridge.h"
#include "Plugins/PluginManager.h"
#include "TestMain.h"

// The bridges made at launch on a machine without plug-ins, and the registry
// keeping the bridge registered last under an id.
class TestPluginBridge : public QObject {
    Q_OBJECT

private slots:
    void freshMachineGetsTheSystemBridgeOnly()
    {
        QVERIFY(PluginManager::shared().installedManifests().isEmpty());
        PluginBridge::registerHeadlessBridges();
        QCOMPARE(PluginBridge::headlessBridgeIds(), QStringList{"_system"});
        const auto system = PluginBridge::registeredBridge("_system");
        QVERIFY(system);
        QVERIFY(!system->manifest());
        QVERIFY(!system->isDeviceProxy());
    }

    void theLastBridgeRegisteredUnderAnIdHoldsIt()
    {
        const auto first = PluginBridge::create("notes", std::nullopt, false);
        QCOMPARE(PluginBridge::registeredBridge("notes"), first);
        const auto second = PluginBridge::create("notes", std::nullopt, false);
        QCOMPARE(PluginBridge::registeredBridge("notes"), second);
        QVERIFY(!PluginBridge::registeredBridge("claude"));
    }

    // The bridge of the user's other devices is one, registered under its id
    // and speaking for no plug-in; it serves no namespace yet.
    void deviceProxyIsOneRegisteredBridge()
    {
        const auto proxy = PluginBridge::deviceProxy();
        QCOMPARE(PluginBridge::deviceProxy(), proxy);
        QCOMPARE(PluginBridge::registeredBridge("_device"), proxy);
        QCOMPARE(proxy->pluginId(), QStringLiteral("_device"));
        QVERIFY(proxy->isDeviceProxy());
        QVERIFY(!proxy->manifest());

        int answers = 0;
        proxy->handleRPC("weather", "list", {}, [&](std::optional<QString> error, std::optional<QJsonValue> result) {
            ++answers;
            QCOMPARE(error, std::optional<QString>("Unknown namespace: weather"));
            QVERIFY(!result);
        });
        QCOMPARE(answers, 1);
    }
};

ZX_TEST_MAIN(TestPluginBridge)
#include "TestPluginBridge.moc"
