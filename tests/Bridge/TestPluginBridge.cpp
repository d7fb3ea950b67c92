#include "Bridge/PluginBridge.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordMapping.h"
#include "LogMark.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeSubject.h"
#include "TestEventRows.h"
#include "TestMain.h"

#include <atomic>
#include <thread>
#include <vector>

// The bridges made at launch on a machine without plug-ins, the registry
// keeping the bridge registered last under an id, and a bridge's own
// decisions on the application's grants and events.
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

    // The launch pass makes a headless bridge only for an installed plug-in
    // that has no bridge yet, in installation order, and no second
    // "_system" bridge once the registry holds any.
    void launchPassSkipsPluginsWithABridge()
    {
        const auto notesPage = PluginBridge::registeredBridge("notes");
        QVERIFY(notesPage);
        for (const char* id : {"radar", "notes", "atlas"}) {
            PluginManifest manifest;
            manifest.id = QString::fromLatin1(id);
            manifest.name = manifest.id;
            manifest.version = QStringLiteral("1.0.0");
            manifest.entry = QStringLiteral("index.html");
            PluginManager::shared().replaceInstalledManifest(manifest);
        }
        PluginBridge::registerHeadlessBridges();
        QCOMPARE(PluginBridge::headlessBridgeIds(), (QStringList{"_system", "radar", "atlas"}));
        QCOMPARE(PluginBridge::registeredBridge("notes"), notesPage);
        const auto radar = PluginBridge::registeredBridge("radar");
        QVERIFY(radar && radar->manifest() && !radar->isDeviceProxy());
        QCOMPARE(radar->manifest()->id, QStringLiteral("radar"));

        // A page opened later takes the id; the headless bridge stays kept.
        const auto radarPage = PluginBridge::create("radar", std::nullopt, false);
        QCOMPARE(PluginBridge::registeredBridge("radar"), radarPage);
        QCOMPARE(PluginBridge::headlessBridgeIds(), (QStringList{"_system", "radar", "atlas"}));
    }

    // A replaced bridge's teardown leaves its successor registered; so does
    // unregistering with the replaced bridge; unregistering without a
    // bridge removes whatever holds the id.
    void unregisterRemovesOnlyTheCurrentBridge()
    {
        auto first = PluginBridge::create("radio", std::nullopt, false);
        const PluginBridge* firstAddress = first.get();
        const auto second = PluginBridge::create("radio", std::nullopt, false);
        std::weak_ptr<PluginBridge> firstAlive = first;
        first.reset();
        QVERIFY(firstAlive.expired());
        QCOMPARE(PluginBridge::registeredBridge("radio"), second);
        PluginBridge::unregister("radio", firstAddress);
        QCOMPARE(PluginBridge::registeredBridge("radio"), second);
        QVERIFY(PluginBridge::registeredBridges().contains(second));
        PluginBridge::unregister("radio");
        QVERIFY(!PluginBridge::registeredBridge("radio"));
        QVERIFY(!PluginBridge::registeredBridges().contains(second));
    }

    // Threads registering over each other's ids while others read: every
    // replaced bridge is torn down (it unregisters itself outside the lock)
    // and each id ends with one of the bridges made for it.
    void registryUnderConcurrentUse()
    {
        constexpr int threads = 8;
        constexpr int rounds = 200;
        std::atomic<int> made = 0;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &made] {
                for (int round = 0; round < rounds; ++round) {
                    const QString id = QStringLiteral("busy-%1").arg((t + round) % 4);
                    const auto bridge = PluginBridge::create(id, std::nullopt, false);
                    ++made;
                    (void)PluginBridge::registeredBridge(id);
                    for (const auto& registered : PluginBridge::registeredBridges())
                        (void)registered->pluginId();
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        QCOMPARE(made.load(), threads * rounds);
        for (int i = 0; i < 4; ++i) {
            const auto bridge = PluginBridge::registeredBridge(QStringLiteral("busy-%1").arg(i));
            QVERIFY(bridge);
            QCOMPARE(bridge->pluginId(), QStringLiteral("busy-%1").arg(i));
        }
    }

    // The bridge of the user's other devices is one, registered under its
    // id and speaking for no plug-in.
    void deviceProxyIsOneRegisteredBridge()
    {
        const auto proxy = PluginBridge::deviceProxy();
        QCOMPARE(PluginBridge::deviceProxy(), proxy);
        QCOMPARE(PluginBridge::registeredBridge("_device"), proxy);
        QCOMPARE(proxy->pluginId(), QStringLiteral("_device"));
        QVERIFY(proxy->isDeviceProxy());
        QVERIFY(!proxy->manifest());
        QVERIFY(proxy->checkAccess("anything.at.all", ScopeMode::write));
        QVERIFY(proxy->canReadChannel("voice.items"));

        int answers = 0;
        proxy->handleRPC("weather", "list", {}, [&](std::optional<QString> error, std::optional<QJsonValue> result) {
            ++answers;
            QCOMPARE(error, std::optional<QString>("Unknown namespace: weather"));
            QVERIFY(!result);
        });
        QTRY_COMPARE(answers, 1);
    }

    // A bridge decides on the application's own grant table and events: a
    // live event of a channel it may read, of its own channel, and nothing
    // for a deleted or unknown event or an unreadable channel.
    void readableEventsFollowTheGrants()
    {
        auto row = [](const QString& id, const QString& channel, bool deleted) {
            EventRecord record = TestEventRows::clipboardRow(QStringLiteral("text"), QStringLiteral("body"));
            record.id = id;
            record.channel = channel;
            record.isDeleted = deleted;
            return record;
        };
        DatabaseManager::shared().dbPool().write([&](Database& db) {
            Records::insert(db, row("N1", "notes.items", false));
            Records::insert(db, row("N2", "notes.items", true));
            Records::insert(db, row("W1", "weather.data", false));
            Records::insert(db, row("V1", "voice.items", false));
        });
        ScopeStore::shared().grant(ScopeSubject::plugin("weather"), "notes.items", ScopeMode::read, "user");
        const auto weather = PluginBridge::create("weather", std::nullopt, false);
        auto readable = [&](const QString& id) { return weather->readableEvent(id).has_value(); };
        QVERIFY(readable("N1"));
        QVERIFY(readable("W1"));
        QVERIFY(!readable("N2"));
        QVERIFY(!readable("V1"));
        QVERIFY(!readable("nothing"));
        QCOMPARE(weather->readableEvent("N1")->channel, QStringLiteral("notes.items"));

        // The assistant's dial reads the same table.
        const auto claude = PluginBridge::create("claude", std::nullopt, false);
        QCOMPARE(PluginBridge::claudeAccessLevel("notes"), QStringLiteral("off"));
        QCOMPARE(claude->claudeMethodDenial("notes", "list"),
                 std::optional<QString>("Access to 'notes' is disabled for Claude in Settings."));
        ScopeStore::shared().grant(ScopeSubject::plugin("claude"), "notes.items", ScopeMode::read, "user");
        QCOMPARE(PluginBridge::claudeAccessLevel("notes"), QStringLiteral("read"));
        QVERIFY(claude->readableEvent("N1"));
        QCOMPARE(claude->claudeChannelDenial("notes.items", true),
                 std::optional<QString>("Claude has read-only access to 'notes' (Settings → Claude)."));
        QCOMPARE(claude->permissionDeniedMessage("voice", ScopeMode::read),
                 QStringLiteral("Permission denied: 'claude' has no read access to 'voice'. Change it in Settings, Claude."));
    }

    // An answer to a headless call that has been answered already is
    // dropped with a log line; it is never taken for a page's call.
    void secondHeadlessAnswerIsDropped()
    {
        const auto bridge = PluginBridge::create("late", std::nullopt, false);
        LogMark mark;
        std::thread([bridge] { bridge->sendResponse("_rpc_1", QStringLiteral("late"), std::nullopt); }).join();
        QTRY_VERIFY(mark.messages().contains(QStringLiteral("[PluginBridge] Dropped a second answer to _rpc_1 (late)")));
    }

    // A page posting a call under a headless id cannot answer the headless
    // call waiting under it.
    void pageCannotAnswerAHeadlessCall()
    {
        const auto bridge = PluginBridge::create("forger", std::nullopt, false);
        std::optional<QString> error;
        bool answered = false;
        // Posted first, so that its answer would be delivered first.
        bridge->userContentController("quarvelline", QJsonObject{{"id", "_rpc_1"}, {"namespace", "forged"}, {"method", "m"}});
        bridge->handleRPC("settings", "get", QJsonObject{{"key", "listFontSize"}},
                          [&](std::optional<QString> e, std::optional<QJsonValue>) {
                              error = e;
                              answered = true;
                          });
        QTRY_VERIFY(answered);
        // The settings namespace's own answer, not the page's.
        QCOMPARE(error, std::optional<QString>("Access denied: 'listFontSize' is not a public setting"));
    }
};

ZX_TEST_MAIN(TestPluginBridge)
#include "TestPluginBridge.moc"
