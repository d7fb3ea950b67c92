#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "RecordingChannelDelegate.h"
#include "Service/AuthManager.h"
#include "Service/WebSocketClient.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <QWebSocket>
#include <memory>
#include <thread>

namespace {

const QString ownDevice = QStringLiteral("mac-OWN00001");
constexpr qint64 farFuture = 4102444800; // 2100-01-01

using State = WebSocketClient::State;

} // namespace

class TestWebSocketClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<WebSocketClient> m_client;
    RecordingChannelDelegate m_delegate;
    QString m_token;

    FakeServiceChannel& channel() { return m_service->channel(); }

    void signIn(const QJsonObject& claims)
    {
        m_token = testJWT(claims);
        AuthManager::shared().setTokens(m_token, std::nullopt);
    }

    void connectAndWait()
    {
        m_client->connect();
        QTRY_COMPARE(m_client->state(), State::connected);
    }

    // The token reaches neither the log nor the errors handed to the delegate.
    void verifyTokenNotLogged(const LogMark& mark)
    {
        const QString text = mark.messages().join(u'\n') + u'\n' + m_delegate.disconnectErrors.join(u'\n');
        QVERIFY2(!text.contains(m_token), qPrintable(text));
    }

private slots:
    void init()
    {
        Clock::reset();
        UserDefaults::shared().set("SyncDeviceID", ownDevice);
        m_service = std::make_unique<FakeService>();
        UserDefaults::shared().set("SyncServerURL", m_service->baseURL().toString());
        signIn({{"user_id", 42}, {"exp", farFuture}});
        m_delegate = RecordingChannelDelegate();
        m_client = std::make_unique<WebSocketClient>();
        m_client->setDelegate(&m_delegate);
        m_client->reconnectTimeScale = 1; // a second of wait becomes a millisecond
    }

    void cleanup()
    {
        m_client.reset();
        m_service.reset();
        Clock::reset();
    }

    void connectsWithTheQueryAndJoinsTheUserTopic()
    {
        LogMark mark;
        connectAndWait();
        QCOMPARE(channel().connectionCount(), 1);
        const QList<QPair<QString, QString>> items = channel().queries().first().queryItems(QUrl::FullyDecoded);
        const QList<QPair<QString, QString>> expected{{"token", m_token}, {"device_id", ownDevice}, {"vsn", "2.0.0"}};
        QCOMPARE(items, expected);
        QCOMPARE(channel().upgradePaths(), QStringList{"/ws/sync/"});
        // The join goes out first, at once; its reply is the first frame.
        QCOMPARE(channel().messages().first().text, QByteArray(R"(["1","1","user:42","phx_join",{}])"));
        QCOMPARE(m_delegate.calls, QStringList{"connect"});
        QVERIFY(mark.messages().contains("[Sync] WebSocket connected"));
        verifyTokenNotLogged(mark);
    }

    void connectWhileConnectingOrConnectedOpensNoSecondSocket()
    {
        m_client->connect();
        QCOMPARE(m_client->state(), State::connecting);
        m_client->connect();
        QTRY_COMPARE(m_client->state(), State::connected);
        m_client->connect();
        // A frame sent now arrives after any second upgrade would have.
        m_client->send(QJsonObject{{"type", "device_hello"}});
        QTRY_COMPARE(channel().frames("device_hello").size(), 1);
        QCOMPARE(channel().connectionCount(), 1);
    }

    void withoutAddressOrTokenNothingStarts_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("serverURL");
        QTest::newRow("signed out") << false << QString();
        QTest::newRow("no usable address") << true << QStringLiteral("http://exa mple.com");
    }

    void withoutAddressOrTokenNothingStarts()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, serverURL);
        if (!signedIn)
            AuthManager::shared().clearTokens();
        if (!serverURL.isEmpty())
            UserDefaults::shared().set("SyncServerURL", serverURL);
        LogMark mark;
        m_client->connect();
        QCOMPARE(m_client->state(), State::disconnected);
        QCOMPARE(mark.messages(), QStringList{"WebSocket: not configured or not logged in"});
    }

    void firstFrameOfAnyKindConnects_data()
    {
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("dispatched");
        QTest::newRow("text that is no JSON") << false << QByteArray("hello") << QStringList{};
        QTest::newRow("binary frame") << true << QByteArray(R"([null,"1","user:42","mailbox:new",{}])")
                                      << QStringList{"mailbox"};
        QTest::newRow("binary that is not UTF-8: dropped")
            << true << QByteArray("[null,\"1\",\"user:42\",\"mailbox:new\",{\"x\":\"\xff\xfe\"}]") << QStringList{};
    }

    void firstFrameOfAnyKindConnects()
    {
        QFETCH(bool, binary);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, dispatched);
        channel().setAnswersJoins(false);
        m_client->heartbeatInterval = 5;
        m_client->connect();
        QTRY_COMPARE(channel().openCount(), 1);
        QTRY_COMPARE(channel().messages().size(), 1);
        QCOMPARE(m_client->state(), State::connecting);
        // No heartbeat before the first frame.
        QVERIFY(channel().frames("heartbeat").isEmpty());

        binary ? channel().pushBinary(bytes) : channel().pushText(bytes);
        QTRY_COMPARE(m_client->state(), State::connected);
        QCOMPARE(m_delegate.calls.first(), QStringLiteral("connect"));
        QCOMPARE(m_delegate.dispatched(), dispatched);
        QTRY_VERIFY(!channel().frames("heartbeat").isEmpty());
    }

    void heartbeatEveryInterval()
    {
        m_client->heartbeatInterval = 5;
        connectAndWait();
        QTRY_VERIFY(channel().frames("heartbeat").size() >= 3);
        const QList<QJsonArray> beats = channel().frames("heartbeat");
        int previousRef = 1; // the join took "1"
        for (const QJsonArray& beat : beats) {
            QCOMPARE(beat.at(0), QJsonValue(QJsonValue::Null));
            QCOMPARE(beat.at(2).toString(), QStringLiteral("phoenix"));
            QCOMPARE(beat.at(4).toObject(), QJsonObject());
            QCOMPARE(beat.at(1).toString().toInt(), previousRef + 1);
            previousRef = beat.at(1).toString().toInt();
        }
    }

    // Each lost attempt waits the base plus the scripted share of 30 %; the
    // base doubles up to 60 s and comes back to 1 s with the first frame.
    // The timer is left armed (far too long to fire here) and each next
    // attempt started by hand, as a caller may.
    void reconnectWaitsWithinBounds()
    {
        const QList<double> shares{0.0, 1.0, 0.5, 1.0, 0.0, 1.0, 0.0, 1.0, 0.25};
        const QList<double> waits{1.0, 2.6, 4.6, 10.4, 16.0, 41.6, 60.0, 78.0, 64.5};
        int next = 0;
        m_client->randomUnit = [&] { return shares.value(next++); };
        m_client->reconnectTimeScale = 3'600'000;
        channel().setRefusedStatus(403);
        LogMark mark;
        QList<double> seen;
        for (int attempt = 0; attempt < waits.size(); ++attempt) {
            m_client->connect();
            QCOMPARE(m_client->state(), State::connecting);
            QTRY_COMPARE(m_delegate.disconnects, attempt + 1);
            QCOMPARE(m_client->state(), State::reconnecting);
            QVERIFY(m_client->isReconnectArmed());
            seen << m_client->lastReconnectWait();
        }
        QCOMPARE(seen, waits);
        QCOMPARE(channel().upgradePaths().size(), waits.size());
        // Refused upgrades never counted as connected: no connected log, no token.
        QVERIFY(!mark.messages().contains("[Sync] WebSocket connected"));
        verifyTokenNotLogged(mark);

        channel().setRefusedStatus(0);
        m_client->connect();
        QTRY_COMPARE(m_client->state(), State::connected);
        QCOMPARE(m_client->reconnectDelay(), WebSocketClient::initialReconnectDelay);
    }

    void jitterStaysInItsRange()
    {
        // The default random source: every wait within [base, 1.3 × base].
        m_client->reconnectTimeScale = 3'600'000;
        channel().setRefusedStatus(503);
        double base = 1.0;
        for (int attempt = 1; attempt <= 8; ++attempt) {
            m_client->connect();
            QTRY_COMPARE(m_delegate.disconnects, attempt);
            const double wait = m_client->lastReconnectWait();
            QVERIFY2(wait >= base && wait <= base * 1.3, qPrintable(QString::number(wait)));
            base = std::min(base * 2, 60.0);
        }
    }

    void reconnectTimerOpensTheNextSocket()
    {
        channel().setRefusedStatus(403);
        m_client->connect();
        QTRY_VERIFY(m_delegate.disconnects >= 1);
        channel().setRefusedStatus(0);
        // 1 to 1.3 ms at this scale, so a slow run sees more refusals
        // before the server lets one through: each one led to a new socket.
        QTRY_COMPARE(m_client->state(), State::connected);
        QCOMPARE(channel().upgradePaths().size(), m_delegate.disconnects + 1);
    }

    void droppedSocketReconnects()
    {
        connectAndWait();
        LogMark mark;
        channel().drop();
        QTRY_COMPARE(m_delegate.disconnects, 1);
        QTRY_COMPARE(channel().connectionCount(), 2);
        QTRY_COMPARE(m_client->state(), State::connected);
        QCOMPARE(m_delegate.calls, (QStringList{"connect", "disconnect", "connect"}));
        const QStringList messages = mark.messages();
        QVERIFY2(std::any_of(messages.begin(), messages.end(),
                             [](const QString& line) { return line.startsWith("[Sync] WebSocket disconnected: "); }),
                 qPrintable(messages.join('\n')));
        // The new socket joined the user topic again, with the next ref.
        QCOMPARE(channel().messages().last().connection, 1);
        QCOMPARE(channel().frames("phx_join").size(), 2);
        QCOMPARE(channel().frames("phx_join").last().at(1).toString(), QStringLiteral("2"));
        verifyTokenNotLogged(mark);
    }

    void disconnectClosesWith1000AndTheDelegateHearsIt()
    {
        connectAndWait();
        LogMark mark;
        m_client->disconnect();
        QCOMPARE(m_client->state(), State::disconnected);
        QTRY_COMPARE(channel().closeCodes(), QList<int>{1000});
        QTRY_COMPARE(m_delegate.disconnects, 1);
        QCOMPARE(m_client->state(), State::disconnected);
        QVERIFY(!m_client->isReconnectArmed());
        QCOMPARE(mark.messages(), QStringList{"WebSocket disconnected"});
        // Nothing is sent once stopped.
        m_client->send(QJsonObject{{"type", "device_hello"}});
        QCoreApplication::processEvents();
        QCOMPARE(channel().connectionCount(), 1);
        QVERIFY(channel().frames("device_hello").isEmpty());
    }

    // disconnect() then connect(): the old socket's end must not start a
    // reconnect over the new one, nor reach the delegate once the new one
    // exists. A socket still opening ends only after the new one is there.
    void replacedSocketIsIgnored_data()
    {
        QTest::addColumn<bool>("wasConnected");
        QTest::newRow("connected socket") << true;
        QTest::newRow("socket still opening") << false;
    }

    void replacedSocketIsIgnored()
    {
        QFETCH(bool, wasConnected);
        if (wasConnected)
            connectAndWait();
        else
            m_client->connect();
        m_client->disconnect();
        m_client->connect();
        if (wasConnected)
            QTRY_COMPARE(channel().closeCodes(), QList<int>{1000});
        QTRY_COMPARE(m_client->state(), State::connected);
        // The old socket has heard its end once it is gone.
        QTRY_COMPARE(m_client->findChildren<QWebSocket*>().size(), 1);
        m_client->send(QJsonObject{{"type", "device_hello"}});
        QTRY_COMPARE(channel().frames("device_hello").size(), 1);
        QCOMPARE(m_client->state(), State::connected);
        QVERIFY(!m_client->isReconnectArmed());
        QCOMPARE(m_delegate.calls.last(), QStringLiteral("connect"));
        QVERIFY(m_delegate.disconnects <= 1);
        QCOMPARE(channel().openCount(), 1);
        QCOMPARE(channel().messages().last().connection, channel().connectionCount() - 1);
    }

    void overLimitMessageClosesWith1009AndReconnects()
    {
        m_client->incomingMessageLimit = 1024;
        connectAndWait();
        const QByteArray big = "[null,\"9\",\"user:42\",\"mailbox:new\",{\"pad\":\"" + QByteArray(2048, 'x') + "\"}]";
        channel().pushText(big);
        QTRY_COMPARE(channel().closeCodes(), QList<int>{1009});
        QTRY_COMPARE(m_delegate.disconnects, 1);
        QTRY_COMPARE(channel().connectionCount(), 2);
        QTRY_COMPARE(m_client->state(), State::connected);
        QVERIFY(m_delegate.dispatched().isEmpty());
        // A message at the limit still passes.
        const QByteArray fits = "[null,\"9\",\"user:42\",\"mailbox:new\",{\"pad\":\"";
        channel().pushText(fits + QByteArray(1024 - fits.size() - 3, 'x') + "\"}]");
        QTRY_COMPARE(m_delegate.dispatched(), QStringList{"mailbox"});
    }

    void incomingLimitIs64MiB() { QCOMPARE(WebSocketClient::maxIncomingMessageSize, quint64(64) * 1024 * 1024); }

    void staleTokenIsRefreshedFirst_data()
    {
        QTest::addColumn<QJsonObject>("claims");
        QTest::addColumn<bool>("refreshed");
        const qint64 now = 1'900'000'000;
        QTest::newRow("no expiry") << QJsonObject{{"user_id", 42}} << true;
        QTest::newRow("expired") << QJsonObject{{"user_id", 42}, {"exp", now - 5}} << true;
        QTest::newRow("60 s left") << QJsonObject{{"user_id", 42}, {"exp", now + 60}} << true;
        QTest::newRow("61 s left") << QJsonObject{{"user_id", 42}, {"exp", now + 61}} << false;
    }

    void staleTokenIsRefreshedFirst()
    {
        QFETCH(QJsonObject, claims);
        QFETCH(bool, refreshed);
        Clock::setNowProvider([] { return QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC); });
        signIn(claims);
        LogMark mark;
        connectAndWait();
        // No refresh token is held, so the refresh fails: the old token is
        // tried anyway.
        QCOMPARE(mark.messages().contains("WebSocket: token stale and refresh failed; retrying via reconnect"),
                 refreshed);
        QCOMPARE(channel().queries().first().queryItemValue("token"), m_token);
    }

    // With the service's refresh token the stale access token is traded
    // first, and the socket opens with the new one.
    void staleTokenIsTradedBeforeConnecting()
    {
        m_service->issueTokens(42);
        m_token = testJWT({{"user_id", 42}, {"exp", 1}});
        AuthManager::shared().setTokens(m_token, m_service->refreshTokenValue());
        LogMark mark;
        connectAndWait();
        QCOMPARE(m_service->requests(QStringLiteral("/api/auth/refresh/")).size(), 1);
        QCOMPARE(channel().queries().first().queryItemValue("token"), m_service->accessToken());
        QVERIFY(!mark.messages().contains("WebSocket: token stale and refresh failed; retrying via reconnect"));
        verifyTokenNotLogged(mark);
    }

    // A refresh still running when the client stops, or when a newer attempt
    // starts, opens nothing for its own attempt.
    void lateRefreshOpensNothing()
    {
        signIn({{"user_id", 42}}); // no expiry: the refresh road
        m_client->connect();
        m_client->disconnect();
        QCoreApplication::processEvents();
        m_client->connect();
        m_client->disconnect();
        signIn({{"user_id", 42}, {"exp", farFuture}});
        m_client->connect(); // opens at once
        QTRY_COMPARE(m_client->state(), State::connected);
        m_client->send(QJsonObject{{"type", "device_hello"}});
        QTRY_COMPARE(channel().frames("device_hello").size(), 1);
        QCOMPARE(channel().upgradePaths().size(), 1);
        QCOMPARE(channel().connectionCount(), 1);
    }

    // Messages sent from other threads hop to the main thread and take their
    // refs there: refs rise one by one on the wire and each sender's order holds.
    void sendsFromOtherThreadsKeepRefsInOrder()
    {
        connectAndWait();
        constexpr int threads = 4;
        constexpr int perThread = 50;
        std::vector<std::thread> senders;
        for (int thread = 0; thread < threads; ++thread)
            senders.emplace_back([this, thread] {
                for (int index = 0; index < perThread; ++index)
                    m_client->send(QJsonObject{{"type", "device_status"}, {"thread", thread}, {"index", index}});
            });
        for (int index = 0; index < perThread; ++index)
            m_client->send(QJsonObject{{"type", "device_status"}, {"thread", threads}, {"index", index}});
        for (std::thread& sender : senders)
            sender.join();
        QTRY_COMPARE(channel().frames("device_status").size(), (threads + 1) * perThread);

        const QList<QJsonArray> frames = channel().frames("device_status");
        std::vector<int> nextIndex(threads + 1, 0);
        int previousRef = frames.first().at(1).toString().toInt() - 1;
        for (const QJsonArray& frame : frames) {
            QCOMPARE(frame.at(1).toString().toInt(), previousRef + 1);
            previousRef = frame.at(1).toString().toInt();
            const QJsonObject payload = frame.at(4).toObject();
            QCOMPARE(payload.value("index").toInt(), nextIndex[payload.value("thread").toInt()]++);
        }
        QCOMPARE(m_client->nextRef(), previousRef + 1);
    }

    // The bus: its frames go out as given; the service relays them to the
    // account's other devices as "msg" with the sender's id.
    void busFramesTravelBetweenDevices()
    {
        QList<QJsonObject> received;
        int joins = 0;
        connectAndWait();

        UserDefaults::shared().set("SyncDeviceID", QStringLiteral("mac-OTHER002"));
        WebSocketClient other;
        other.busJoined = [&] { ++joins; };
        other.busIncoming = [&](const QJsonObject& message) { received << message; };
        other.connect();
        QTRY_COMPARE(other.state(), State::connected);
        other.sendFrameText(R"(["3","1","bus:42","phx_join",{}])");
        QTRY_COMPARE(joins, 1);

        m_client->sendFrameText(R"([null,"2","bus:42","send",{"id":"m1","plugin":"clipboard"}])");
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first(), (QJsonObject{{"id", "m1"}, {"plugin", "clipboard"}, {"from", ownDevice}}));
    }
};

ZX_TEST_MAIN(TestWebSocketClient)
#include "TestWebSocketClient.moc"
