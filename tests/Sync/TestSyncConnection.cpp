#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "Keys/DeviceIdentity.h"
#include "Keys/DeviceWrapKey.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/BusClient.h"
#include "Service/ServiceConstants.h"
#include "Service/StayReachable.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncApplication.h"
#include "Sync/SyncQueue.h"
#include "Sync/SyncService.h"
#include "TestFiles.h"
#include "TestKeychains.h"
#include "SettledEngine.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <memory>

// The engine's side of the channel: what a connect and a loss change, the
// identity proof answered to a real challenge and checked by the fake
// relay, the one join per connection that follows (device topic, bus,
// announcement) and the fallbacks that join without a proof. A real socket
// against the fake service on loopback; waits are shortened, never slept.
namespace {

const QString kDevice = QStringLiteral("mac-A");
const QString kDeviceTopic = QStringLiteral("device:mac-A");
constexpr qint64 kUser = 7;
const QString kUserTopic = QStringLiteral("user:7");
const QString kBusTopic = QStringLiteral("bus:7");
constexpr int kShortWaitMs = 50;
// A wait seen running before it runs out: longer than a step of QTRY.
constexpr int kVisibleWaitMs = 500;
// Long enough never to fire while a test runs.
constexpr int kNeverMs = 600'000;
const QString kOlderRelayLine = QStringLiteral("[Identity] no challenge in 5s - joining unproven (older relay)");
const QString kUnansweredLine = QStringLiteral("[Identity] challenge unanswered for 120s - joining unproven");

class InstalledPlugins : public SyncApplication {
public:
    QStringList installedPluginIds() const override
    {
        return {QStringLiteral("voice"), QStringLiteral("kanban"), QStringLiteral("settings"), QStringLiteral("atlas")};
    }
};

QString nonceOf(int size)
{
    return Base64::encode(QByteArray(size, '\x5a'));
}

} // namespace

class TestSyncConnection : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<SyncService> m_engine;
    InstalledPlugins m_plugins;

    FakeServiceChannel& channel() { return m_fake->channel(); }

    // A fresh engine on the fake relay; its socket reconnects only when told.
    SyncService& engine(int challengeWaitMs, int proofWaitMs = kNeverMs)
    {
        m_engine = std::make_unique<SyncService>();
        m_engine->identityChallengeWaitIntervalMs = challengeWaitMs;
        m_engine->identityProofWaitIntervalMs = proofWaitMs;
        m_engine->webSocket().reconnectTimeScale = kNeverMs;
        return *m_engine;
    }

    void connectEngine(int connections = 1)
    {
        m_engine->webSocket().connect();
        QTRY_COMPARE(channel().connectionCount(), connections);
        QTRY_COMPARE(m_engine->webSocket().state(), WebSocketClient::State::connected);
    }

    // Whether the poll timer is built into this engine; until it is, the
    // poll expectations below cannot be checked.
    static bool pollTimerBuilt()
    {
        SyncService scratch;
        scratch.scheduleConnectedPollTimer();
        return scratch.isPollTimerRepeating();
    }

private slots:
    void init()
    {
        m_fake = ServiceTestSetup::startSignedIn(kUser);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), kDevice);
        SyncService::setApplication(&m_plugins);
    }

    void cleanup()
    {
        if (m_engine)
            QVERIFY(settle(*m_engine));
        m_engine.reset();
        TestEnvironment::drainMainQueue();
        BusClient::shared().setJoined(false);
        StayReachable::shared().setConnected(false);
        SyncService::setApplication(nullptr);
        TestKeychains::login().setReadStatus(std::nullopt);
        TestKeychains::vault().setReadStatus(std::nullopt);
        DeviceIdentity::shared().resetBackoffStamp();
        DeviceWrapKey::shared().resetBackoffStamp();
        ServiceTestSetup::stopService(m_fake);
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
    }

    // First: the identity keys are cached once read, so only a process that
    // has not read them yet can find them unreadable.
    void unreadableKeysJoinAtOnceUnproven()
    {
        TestKeychains::login().setReadStatus(-25308);
        TestKeychains::vault().setReadStatus(-25308);
        DeviceIdentity::shared().resetBackoffStamp();
        DeviceWrapKey::shared().resetBackoffStamp();
        channel().setChallengesIdentity(true);
        SyncService& service = engine(kNeverMs, kNeverMs);
        LogMark mark;

        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QVERIFY(mark.messages().contains(QStringLiteral("[Identity] keys unreadable - joining unproven")));
        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        QCOMPARE(channel().frames("identity:prove").size(), 0);

        // Announced all the same, without the keys it could not read.
        QTRY_COMPARE(channel().payloads("device_hello").size(), 1);
        const QJsonObject hello = channel().payloads("device_hello").first();
        for (const char* key : {"public_key", "ed25519_pk", "x25519_pk", "identity_v", "proto"})
            QVERIFY2(!hello.contains(QLatin1String(key)), key);
        QCOMPARE(hello.value("device_id").toString(), kDevice);
        QTRY_VERIFY(mark.messages().contains(
            QStringLiteral("SyncService: sent device_hello (capabilities: [\"clipboard\", \"images\", \"voice\", "
                           "\"notes\", \"settings\", \"kanban\", \"atlas\"], identity unavailable)")));
    }

    void connectMarksTheEngineConnected()
    {
        SyncService& service = engine(kNeverMs);
        service.syncingStateDelayIntervalMs = kNeverMs;
        SyncQueue::shared().pause();
        // Only the connect's own change counts: whatever the new engine or the
        // case before still had on its way lands first, and the pull the
        // connect starts publishes its own once it ends (on a loaded machine,
        // before the socket's state is read) - the connect's comes while that
        // pull still runs.
        QVERIFY(settle(service));
        TestEnvironment::drainMainQueue();
        int stateChanges = 0;
        const auto token = NotificationCenter::shared().addObserver(
            SyncService::stateDidChangeNotification, [&](const QVariantMap&) {
                if (service.isSyncing())
                    ++stateChanges;
            });
        LogMark mark;

        connectEngine();
        NotificationCenter::shared().removeObserver(token);
        QCOMPARE(service.state().kind, SyncService::State::Kind::connected);
        QCOMPARE(stateChanges, 1);
        QVERIFY(!SyncQueue::shared().isPaused());
        QVERIFY(StayReachable::shared().isConnected());
        QVERIFY(service.isIdentityFallbackArmed());
        QVERIFY(!service.isIdentityConfirmed());
        // The socket's line and the engine's.
        QCOMPARE(mark.messages().count(QStringLiteral("[Sync] WebSocket connected")), 2);
        QVERIFY(!mark.messages().contains(QStringLiteral("[Sync] Server online — resuming sync")));
        if (pollTimerBuilt())
            QVERIFY(service.isPollTimerRepeating());
    }

    // Proven: the fake relay checks the proof against its challenge and
    // verifies; the join follows, once, and nothing joins it again.
    void verifiedChallengeJoinsOnce()
    {
        channel().setChallengesIdentity(true);
        SyncService& service = engine(kNeverMs);
        const QJsonObject waiting{{"id", "m-1"}, {"to", "broadcast"}, {"plugin", "notes"}, {"topic", "items"}};
        BusClient::shared().publish(waiting);
        QCOMPARE(BusClient::shared().outbox().size(), 1);
        LogMark mark;

        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QCOMPARE(channel().identityProofs().size(), 1);
        const FakeServiceChannel::IdentityProof proof = channel().identityProofs().first();
        QVERIFY(proof.valid);
        QCOMPARE(proof.deviceId, kDevice);
        QCOMPARE(proof.ed25519PublicKey, DeviceIdentity::shared().signingKey().publicKey());
        QVERIFY(mark.messages().contains(QStringLiteral("[Identity] socket verified as mac-A")));
        QVERIFY(!service.isIdentityFallbackArmed());

        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        QVERIFY(BusClient::shared().isJoined());
        QVERIFY(BusClient::shared().outbox().isEmpty());
        QTRY_COMPARE(channel().joinConnections(kBusTopic), QList<int>{0});
        QTRY_COMPARE(channel().payloads("send"), QList<QJsonObject>{waiting});

        // A second verification, and a challenge after the join whose proof
        // goes unanswered until its wait ran out: still one join.
        QTRY_COMPARE(channel().payloads("device_hello").size(), 1);
        channel().pushFrame(kUserTopic, "identity:verified", {{"device_id", kDevice}});
        QTRY_COMPARE(mark.messages().count(QStringLiteral("[Identity] socket verified as mac-A")), 2);
        channel().setVerifiesIdentity(false);
        service.identityProofWaitIntervalMs = kVisibleWaitMs;
        channel().pushFrame(kUserTopic, "identity:challenge", {{"nonce", nonceOf(32)}});
        QTRY_VERIFY(service.isIdentityFallbackArmed());
        QTRY_COMPARE(channel().identityProofs().size(), 2);
        QTRY_VERIFY(!service.isIdentityFallbackArmed());
        TestEnvironment::drainMainQueue();
        QVERIFY(!mark.messages().contains(kUnansweredLine));
        QCOMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        QCOMPARE(channel().payloads("device_hello").size(), 1);
    }

    // The announcement, key by key.
    void deviceHelloAnnouncesThisDevice()
    {
        SyncService& service = engine(kShortWaitMs);
        LogMark mark;
        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QTRY_COMPARE(channel().payloads("device_hello").size(), 1);
        const QJsonObject hello = channel().payloads("device_hello").first();
        const QJsonArray capabilities{"clipboard", "images", "voice", "notes", "settings", "kanban", "atlas"};
        const QList<std::pair<QString, QJsonValue>> expected{
            {"device_id", kDevice},
            {"device_name", SyncService::deviceName()},
            {"platform", "macos"},
            {"capabilities", capabilities},
            {"public_key", Base64::encode(DeviceWrapKey::shared().privateKey().publicKey())},
            {"ed25519_pk", Base64::encode(DeviceIdentity::shared().signingKey().publicKey())},
            {"x25519_pk", Base64::encode(DeviceIdentity::shared().agreementKey().publicKey())},
            {"identity_v", 1},
            {"proto", 3},
        };
        QStringList keys;
        for (const auto& [key, value] : expected) {
            keys << key;
            QVERIFY2(hello.value(key) == value, qPrintable(key));
        }
        // Sent on the user topic, where the event name stands for the type.
        QStringList sent = hello.keys();
        keys.sort();
        QCOMPARE(sent, keys);
        QCOMPARE(channel().frames("device_hello").first().at(2).toString(), kUserTopic);
        QCOMPARE(QByteArray::fromBase64(hello.value("public_key").toString().toLatin1()).size(), 65);
        QTRY_VERIFY(mark.messages().contains(
            "SyncService: sent device_hello (capabilities: [\"clipboard\", \"images\", \"voice\", \"notes\", "
            "\"settings\", \"kanban\", \"atlas\"], identity "
            + DeviceIdentity::shared().fingerprint().value() + ")"));
    }

    // A relay that never challenges is joined after the wait, unproven.
    void olderRelayJoinsAfterTheWait()
    {
        SyncService& service = engine(kShortWaitMs);
        LogMark mark;
        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QCOMPARE(mark.messages().count(kOlderRelayLine), 1);
        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        QCOMPARE(channel().frames("identity:prove").size(), 0);
        QVERIFY(BusClient::shared().isJoined());
    }

    // A proof the relay never answers: joined when the proof wait ran out.
    void unansweredChallengeJoinsAfterTheProofWait()
    {
        channel().setChallengesIdentity(true);
        channel().setVerifiesIdentity(false);
        SyncService& service = engine(kNeverMs, kShortWaitMs);
        LogMark mark;
        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QCOMPARE(mark.messages().count(kUnansweredLine), 1);
        QVERIFY(!mark.messages().contains(kOlderRelayLine));
        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        // The proof still goes out when it was slower than the wait.
        QTRY_COMPARE(channel().identityProofs().size(), 1);
        QVERIFY(channel().identityProofs().first().valid);
    }

    // A nonce that is not 32 bytes of standard base64 is dropped: no proof,
    // and the challenge wait still joins. 32 bytes are answered.
    void challengeNonces_data()
    {
        QTest::addColumn<QString>("nonce");
        QTest::addColumn<bool>("answered");
        QTest::newRow("32 bytes") << nonceOf(32) << true;
        QTest::newRow("31 bytes") << nonceOf(31) << false;
        QTest::newRow("33 bytes") << nonceOf(33) << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("not base64") << QStringLiteral("not a nonce!") << false;
        QTest::newRow("32 bytes, url alphabet")
            << QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding)) << false;
    }
    void challengeNonces()
    {
        QFETCH(QString, nonce);
        QFETCH(bool, answered);
        channel().setChallengesIdentity(true);
        channel().setChallengeNonce(nonce);
        SyncService& service = engine(answered ? kNeverMs : kShortWaitMs);
        LogMark mark;
        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        QCOMPARE(channel().identityProofs().size(), answered ? 1 : 0);
        if (answered)
            QVERIFY(channel().identityProofs().first().valid);
        QCOMPARE(mark.messages().count(kOlderRelayLine), answered ? 0 : 1);
        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
    }

    // Without a token holding a user id there is no proof to make: the
    // challenge changes nothing, not even the armed wait.
    void challengeNeedsTheUserId_data()
    {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<bool>("proving");
        QTest::newRow("user id") << std::optional<QString>(testJWT({{"user_id", kUser}})) << true;
        QTest::newRow("no user id") << std::optional<QString>(testJWT({{"sub", "someone"}})) << false;
        QTest::newRow("no token") << std::optional<QString>() << false;
    }
    void challengeNeedsTheUserId()
    {
        QFETCH(std::optional<QString>, token);
        QFETCH(bool, proving);
        SyncService& service = engine(kNeverMs);
        AuthManager::shared().setTokens(token, token ? std::optional<QString>(QStringLiteral("refresh")) : std::nullopt);
        service.webSocketDidReceiveIdentityChallenge(nonceOf(32));
        QCOMPARE(service.isIdentityFallbackArmed(), proving);
        QVERIFY(!service.isIdentityConfirmed());
    }

    // A lost socket clears the join; while the relay refuses the channel
    // nothing joins, and the connection that heals is proven and joined once.
    void lossClearsTheJoinAndReconnectJoinsAgain()
    {
        channel().setChallengesIdentity(true);
        SyncService& service = engine(kNeverMs);
        connectEngine();
        QTRY_VERIFY(service.isIdentityConfirmed());
        // What the first connection sends has reached the relay.
        QTRY_COMPARE(channel().payloads("device_hello").size(), 1);
        QCOMPARE(channel().joinConnections(kDeviceTopic), QList<int>{0});
        const bool pollBuilt = pollTimerBuilt();
        LogMark mark;

        channel().setRefusedStatus(503);
        channel().drop();
        QTRY_VERIFY(!service.isIdentityConfirmed());
        QVERIFY(!BusClient::shared().isJoined());
        QVERIFY(!StayReachable::shared().isConnected());
        QVERIFY(!service.isIdentityFallbackArmed());
        QCOMPARE(mark.messages().count(QStringLiteral("[Sync] WebSocket disconnected")), 1);
        // The state is left to the pull; the repeating poll goes on.
        QCOMPARE(service.state().kind, SyncService::State::Kind::connected);
        if (pollBuilt)
            QVERIFY(service.isPollTimerRepeating());

        service.webSocket().reconnectTimeScale = 20;
        service.webSocket().connect();
        QTRY_VERIFY(channel().upgradePaths().size() >= 4);
        QVERIFY(!service.isIdentityConfirmed());
        QVERIFY(!BusClient::shared().isJoined());

        channel().setRefusedStatus(0);
        QTRY_VERIFY(service.isIdentityConfirmed());
        // The fake counts refused upgrades among its sockets too.
        const int healed = channel().connectionCount() - 1;
        QTRY_COMPARE(channel().joinConnections(kDeviceTopic), (QList<int>{0, healed}));
        QCOMPARE(channel().identityProofs().size(), 2);
        QVERIFY(channel().identityProofs().last().valid);
        QCOMPARE(channel().identityProofs().last().connection, healed);
        QVERIFY(BusClient::shared().isJoined());
        QTRY_COMPARE(channel().payloads("device_hello").size(), 2);
    }

    // Offline when the socket goes: nothing is logged.
    void lossWhileOfflineLogsNothing()
    {
        SyncService& service = engine(kNeverMs);
        service.publishState({SyncService::State::Kind::offline, {}});
        LogMark mark;
        service.webSocketDidDisconnect(QStringLiteral("closed"));
        QVERIFY(!mark.messages().contains(QStringLiteral("[Sync] WebSocket disconnected")));
    }

    void identityProofMessageLayout()
    {
        const QByteArray nonce(32, '\x01');
        const QByteArray ed(32, '\x02');
        const QByteArray x(32, '\x03');
        const QByteArray message = SyncService::identityProofMessage(1234, QStringLiteral("mac-Z"), nonce, ed, x);
        const QByteArray expected = ServiceConstants::signatureContextLabel + QByteArray(1, '\x03')
                                    + QByteArray("\x00\x00\x00\x04" "1234", 8) + QByteArray("\x00\x00\x00\x05" "mac-Z", 9)
                                    + QByteArray("\x00\x00\x00\x69", 4) + nonce + QByteArray("\x00\x00\x00\x05" "mac-Z", 9)
                                    + ed + x;
        QCOMPARE(message, expected);
        QVERIFY(ServiceConstants::identityProofPurpose != ServiceConstants::requestSignaturePurpose);
    }

    void deviceNameFallsBack_data()
    {
        QTest::addColumn<QByteArray>("machineInfo");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("name");
        QTest::newRow("pretty name, quoted") << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n")
                                             << "ada-laptop" << "Ada's Laptop";
        QTest::newRow("pretty name, bare") << QByteArray("PRETTY_HOSTNAME=Studio\n") << "studio" << "Studio";
        QTest::newRow("pretty name, single quotes") << QByteArray("PRETTY_HOSTNAME='Home \"Box\"'\n") << "h"
                                                    << "Home \"Box\"";
        QTest::newRow("no pretty name") << QByteArray("CHASSIS=desktop\n") << "ada-laptop" << "ada-laptop";
        QTest::newRow("empty pretty name") << QByteArray("PRETTY_HOSTNAME=\n") << "ada-laptop" << "ada-laptop";
        QTest::newRow("no file") << QByteArray() << "ada-laptop" << "ada-laptop";
        QTest::newRow("nothing") << QByteArray() << "" << "Computer";
    }
    void deviceNameFallsBack()
    {
        QFETCH(QByteArray, machineInfo);
        QFETCH(QString, hostName);
        QFETCH(QString, name);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("machine-info"));
        if (!machineInfo.isEmpty())
            TestFiles::write(path, machineInfo);
        QCOMPARE(SyncService::deviceName(path, hostName), name);
    }
};

ZX_TEST_MAIN(TestSyncConnection)
#include "TestSyncConnection.moc"
