/*
 * Exercises a BusClient from both ends: messages published into it are checked in its outbox or as
 * frames at a fake service, and messages handed to it are checked as calls of subscribed handlers.
 * A published message waits in the outbox until the bus is marked joined. The join frame then goes
 * out on the socket, followed by the waiting messages in order, and later ones are sent straight
 * away. Incoming messages pass a filter on sender, addressee and plug-in, then a topic match, and
 * reach the handlers later on the main thread. The tests share one set of members, rebuilt around
 * each test, and use a marker message to know when earlier deliveries are done.
 */
#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "RecordingChannelDelegate.h"
#include "Service/AuthManager.h"
#include "Service/BusClient.h"
#include "Service/WebSocketClient.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonArray>
#include <QThread>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString ownDevice = QStringLiteral("mac-OWN00001");
const QString otherDevice = QStringLiteral("mac-OTHER002");
constexpr qint64 farFuture = 4102444800; // 2100-01-01
// A plug-in name that no test publishes under, so settle() can tell its own marker from the
// messages being tested.
const QString markerPlugin = QStringLiteral("zx-marker");
// Compared with whole log messages, so it has to match the bus's wording exactly, the number
// included.
const QString dropLog = QStringLiteral("[Sync] Bus outbox full: dropping the oldest messages, keeping the newest 1000");

using Topic = std::optional<QString>;

// One call of a recorded handler: which subscription heard it, the message as passed, and whether
// the call ran on the application's thread.
struct Delivery {
    QString subscriber;
    QJsonObject message;
    bool onMainThread = false;
};

// A complete message as a plug-in would publish it. It has no "from", so a test that expects a
// sender must add one itself.
QJsonObject busMessage(const QString& id, const QString& plugin = QStringLiteral("clipboard"),
                       const QString& topic = QStringLiteral("items"))
{
    return {{"id", id}, {"to", "broadcast"}, {"plugin", plugin}, {"kind", "data"}, {"topic", topic},
            {"payload", QJsonObject{{"type", "text"}}}, {"persist", false}, {"encrypted", false}};
}

// Stands where the sync engine will be: joins the bus once the socket is
// up and marks it not joined when the socket is lost.
class EngineStandIn : public RecordingChannelDelegate {
public:
    // Keeps references only. The bus and the socket belong to the test and must be alive whenever
    // the socket reports a connection or a loss.
    EngineStandIn(BusClient& bus, WebSocketClient& socket) : m_bus(bus), m_socket(socket) {}
    void webSocketDidConnect() override
    {
        RecordingChannelDelegate::webSocketDidConnect();
        // The socket has to be set before the join: joining empties the outbox at once, and
        // without a socket the messages taken from it are lost.
        m_bus.setWebSocket(&m_socket);
        m_bus.setJoined(true);
    }
    void webSocketDidDisconnect(const QString& error) override
    {
        RecordingChannelDelegate::webSocketDidDisconnect(error);
        // From here on publish() queues again, so a message published between two connections
        // waits for the next join.
        m_bus.setJoined(false);
    }

private:
    BusClient& m_bus;
    WebSocketClient& m_socket;
};

} // namespace

class TestBusClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<WebSocketClient> m_socket;
    std::unique_ptr<BusClient> m_bus;
    RecordingChannelDelegate m_delegate;
    std::unique_ptr<EngineStandIn> m_engine;
    // Filled by the handlers and read by the tests without a lock, which relies on the handlers
    // running on the main thread like the tests themselves.
    QList<Delivery> m_deliveries;
    // Not reset by init(), so marker ids stay unique over the whole run.
    int m_markers = 0;

    FakeServiceChannel& channel() { return m_service->channel(); }

    // Makes a handler that logs its calls under the given name. The thread is compared when the
    // handler runs, not when it is subscribed, so it shows where the bus made the call.
    BusClient::Handler recorder(const QString& subscriber)
    {
        return [this, subscriber](const QJsonObject& message) {
            m_deliveries.append({subscriber, message, QThread::currentThread() == qApp->thread()});
        };
    }

    // Hands the bus a message every bus delivers and waits for it: whatever
    // was delivered before it has arrived by then.
    QList<Delivery> settle()
    {
        const QString id = QString::number(++m_markers);
        // Without "to" the marker counts as a broadcast and without "from" it has no sender, so
        // the incoming filter lets it through.
        m_bus->handleIncoming({{"id", id}, {"plugin", markerPlugin}});
        // The marker must be the last delivery and carry this call's id. An older marker still in
        // the list does not end the wait early.
        const auto markerArrived = [&] {
            return !m_deliveries.isEmpty() && m_deliveries.last().subscriber == markerPlugin
                   && m_deliveries.last().message.value("id").toString() == id;
        };
        // On a timeout QTRY_VERIFY executes a bare return, which a function returning a list
        // cannot contain. The lambda takes that return; the test is then marked failed, but
        // settle() carries on with what has arrived.
        [&] { QTRY_VERIFY(markerArrived()); }();
        QList<Delivery> delivered;
        // The exchange leaves the member list empty, so the next settle() reports only what came
        // after this one.
        for (const Delivery& delivery : std::exchange(m_deliveries, {}))
            if (delivery.subscriber != markerPlugin)
                delivered.append(delivery);
        return delivered;
    }

    // Writes each delivery as subscriber, space, message id. Message "a" heard by the subscription
    // "first" becomes "first a", which lets one list comparison check recipients and order
    // together.
    QStringList deliveredIDs()
    {
        QStringList ids;
        for (const Delivery& delivery : settle())
            ids << delivery.subscriber + u' ' + delivery.message.value("id").toString();
        return ids;
    }

    // Connecting finishes through the event loop, so this waits for the state. A timeout returns
    // only from this helper: the test is marked failed, but its next lines still run.
    void connectSocket(WebSocketClient& socket)
    {
        socket.connect();
        QTRY_COMPARE(socket.state(), WebSocketClient::State::connected);
    }

    // The bus frames the service received, per socket when one is given.
    QList<QJsonArray> busFrames(int connection = -1) const
    {
        // A frame is an array of join ref, ref, topic, event and payload. Testing the topic at
        // index 2 leaves out the user topic's join and the plain object messages sent on the same
        // socket. Connections count from 0, so a negative number stands for no restriction.
        QList<QJsonArray> frames;
        for (const FakeServiceChannel::Message& message : m_service->channel().messages()) {
            const QJsonArray frame = message.frame();
            if (frame.size() == 5 && frame.at(2).toString().startsWith("bus:")
                && (connection < 0 || message.connection == connection))
                frames.append(frame);
        }
        return frames;
    }

    // A join names its own ref twice, as join ref and as ref.
    static QJsonArray joinFrame(const QString& ref) { return {ref, ref, "bus:42", "phx_join", QJsonObject{}}; }
    static QJsonArray sendFrame(const QString& ref, const QJsonObject& message)
    {
        // Bus messages go out with a null join ref, and the message itself is the payload,
        // unchanged.
        return {QJsonValue::Null, ref, "bus:42", "send", message};
    }

private slots:
    // Qt Test runs this before each test function, and before each row of those with a data
    // function, so no row sees another's outbox, subscriptions or refs.
    void init()
    {
        UserDefaults::shared().set("SyncDeviceID", ownDevice);
        m_service = std::make_unique<FakeService>();
        UserDefaults::shared().set("SyncServerURL", m_service->baseURL().toString());
        // The user id in this token names the topic, which is why the expected frames carry
        // "bus:42".
        AuthManager::shared().setTokens(testJWT({{"user_id", 42}, {"exp", farFuture}}), std::nullopt);
        m_socket = std::make_unique<WebSocketClient>();
        // Assigning a fresh value clears the recorded calls and keeps the object's address, which
        // the socket is given next.
        m_delegate = RecordingChannelDelegate();
        m_socket->setDelegate(&m_delegate);
        m_bus = std::make_unique<BusClient>();
        m_deliveries.clear();
        // settle() depends on this subscription. Having no topic, it also matches the marker,
        // which carries none.
        m_bus->subscribe(markerPlugin, std::nullopt, recorder(markerPlugin));
    }

    void cleanup()
    {
        // The order follows the raw pointers: the bus was given the socket, and the socket may
        // have the engine as its delegate, so each holder goes before what it points to. The
        // service goes last, after its clients.
        m_bus.reset();
        m_socket.reset();
        m_engine.reset();
        m_service.reset();
    }

    void messagesWaitInTheOutboxInOrder()
    {
        m_bus->publish(QJsonObject{{"id", "1"}});
        m_bus->publish(QJsonObject{{"id", "2"}});
        const auto outbox = m_bus->outbox();
        QCOMPARE(outbox.size(), 2);
        QCOMPARE(outbox[0].value("id"), QJsonValue("1"));
        QCOMPARE(outbox[1].value("id"), QJsonValue("2"));
        QVERIFY(!m_bus->isJoined());
    }

    void publishingFromManyThreadsLosesNothing()
    {
        constexpr int threads = 4;
        // Together the threads publish no more than the outbox can hold, so a missing message
        // means a lost one and not a dropped one. With a limit of 1000 each of the 4 threads
        // publishes 250; a limit not divisible by 4 would round down and still fit.
        constexpr int perThread = BusClient::maxPendingMessages / threads;
        std::vector<std::thread> workers;
        for (int thread = 0; thread < threads; ++thread) {
            workers.emplace_back([this, thread] {
                for (int index = 0; index < perThread; ++index)
                    m_bus->publish(QJsonObject{{"thread", thread}, {"index", index}});
            });
        }
        for (auto& worker : workers)
            worker.join();

        const auto outbox = m_bus->outbox();
        QCOMPARE(outbox.size(), threads * perThread);
        // Each publisher's messages keep their order.
        std::vector<int> next(threads, 0);
        // How the threads interleave is left open. Only the indexes of one thread must come out as
        // 0, 1, 2 and so on.
        for (const QJsonObject& message : outbox) {
            const int thread = message.value("thread").toInt();
            QCOMPARE(message.value("index").toInt(), next[thread]++);
        }
    }

    // Signed out for long, the outbox keeps only the newest messages, and
    // says so once per run of drops.
    void outboxKeepsTheNewestAndLogsOncePerRun()
    {
        constexpr int extra = 5;
        LogMark mark;
        // With a limit of 1000 the ids run from 0 to 1004. The five oldest, 0 to 4, are dropped,
        // so the outbox starts at 5 and ends at 1004.
        for (int index = 0; index < BusClient::maxPendingMessages + extra; ++index)
            m_bus->publish(busMessage(QString::number(index)));
        QList<QJsonObject> outbox = m_bus->outbox();
        QCOMPARE(outbox.size(), BusClient::maxPendingMessages);
        QCOMPARE(outbox.first().value("id").toString(), QString::number(extra));
        QCOMPARE(outbox.last().value("id").toString(), QString::number(BusClient::maxPendingMessages + extra - 1));
        // Five messages were dropped, yet the line appears once.
        QCOMPARE(mark.messages().count(dropLog), 1);

        // The next join sends what was kept, oldest first.
        connectSocket(*m_socket);
        m_bus->setWebSocket(m_socket.get());
        m_bus->setJoined(true);
        QVERIFY(m_bus->outbox().isEmpty());
        // One join frame plus the kept messages. The outbox is already empty by now, but the
        // frames still have to travel to the service.
        QTRY_COMPARE(busFrames().size(), 1 + BusClient::maxPendingMessages);
        const QList<QJsonArray> frames = busFrames();
        // Bus refs begin at 2 on the fresh socket and bus that init() makes, and each further bus
        // frame takes the next number.
        QCOMPARE(frames.first(), joinFrame("2"));
        for (int index = 0; index < BusClient::maxPendingMessages; ++index)
            QCOMPARE(frames[1 + index].at(4).toObject().value("id").toString(), QString::number(extra + index));

        // The flush ended the run: the next overflow logs again, once.
        m_bus->setJoined(false);
        // The outbox starts empty here, so the limit is passed again only by the last few
        // messages, and the count of log lines goes from 1 to 2.
        for (int index = 0; index < BusClient::maxPendingMessages + extra; ++index)
            m_bus->publish(busMessage(QString::number(index)));
        QCOMPARE(m_bus->outbox().size(), BusClient::maxPendingMessages);
        QCOMPARE(mark.messages().count(dropLog), 2);
    }

    void incomingFilter_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("delivered");
        const QJsonObject base{{"id", "m"}, {"plugin", "clipboard"}, {"topic", "items"}};
        // Inserting replaces a value already present, so the rows can also change the plug-in that
        // the base message names.
        const auto with = [&base](const QString& key, const QJsonValue& value) {
            QJsonObject message = base;
            message.insert(key, value);
            return message;
        };
        QTest::newRow("broadcast") << with("to", "broadcast") << true;
        QTest::newRow("to missing: broadcast") << base << true;
        // An addressee that is not text is treated like a missing one, not as a mismatch.
        QTest::newRow("to not text: broadcast") << with("to", 7) << true;
        QTest::newRow("to this device") << with("to", ownDevice) << true;
        QTest::newRow("to a plug-in, whatever its id") << with("to", "plugin:x") << true;
        QTest::newRow("to another device") << with("to", otherDevice) << false;
        // Device ids are compared exactly: "mac-own00001" is not "mac-OWN00001".
        QTest::newRow("to this device's id in other case") << with("to", ownDevice.toLower()) << false;
        QTest::newRow("from another device") << with("from", otherDevice) << true;
        QTest::newRow("from this device") << with("from", ownDevice) << false;
        QTest::newRow("from not text: no sender") << with("from", QJsonArray{ownDevice}) << true;
        // The sender check wins over the addressee, so a device does not hear its own message even
        // when it is addressed to itself.
        QJsonObject fromSelfToSelf = with("to", ownDevice);
        fromSelfToSelf.insert("from", ownDevice);
        QTest::newRow("from this device to this device") << fromSelfToSelf << false;
        // Unlike "to" and "from", "plugin" has no fallback: without a text value the message
        // reaches no subscriber.
        QJsonObject noPlugin = base;
        noPlugin.remove("plugin");
        QTest::newRow("plugin missing") << noPlugin << false;
        QTest::newRow("plugin not text") << with("plugin", true) << false;
        QTest::newRow("another plug-in") << with("plugin", "voice") << false;
    }

    void incomingFilter()
    {
        QFETCH(QJsonObject, message);
        QFETCH(bool, delivered);
        // Subscribed without a topic, so only the filter decides the outcome.
        m_bus->subscribe("clipboard", std::nullopt, recorder("clipboard"));
        m_bus->handleIncoming(message);
        // The marker also makes the rows that expect nothing reliable: a wrongly delivered message
        // would be in the list by the time the marker arrives.
        const QList<Delivery> deliveries = settle();
        QCOMPARE(deliveries.size(), delivered ? 1 : 0);
        if (delivered)
            QCOMPARE(deliveries.first().message, message); // the whole message, as received
    }

    void subscriptionMatching_data()
    {
        QTest::addColumn<Topic>("subscribed");
        QTest::addColumn<QJsonValue>("topic"); // undefined: no "topic" key
        QTest::addColumn<bool>("delivered");
        // No value means any topic, including a missing one or one that is not text.
        const Topic any;
        const Topic items = QStringLiteral("items");
        QTest::newRow("any topic / items") << any << QJsonValue("items") << true;
        QTest::newRow("any topic / other") << any << QJsonValue("other") << true;
        QTest::newRow("any topic / none") << any << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("any topic / not text") << any << QJsonValue(3) << true;
        QTest::newRow("items / items") << items << QJsonValue("items") << true;
        QTest::newRow("items / other") << items << QJsonValue("other") << false;
        QTest::newRow("items / none") << items << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("items / not text") << items << QJsonValue(3) << false;
        QTest::newRow("items / empty") << items << QJsonValue("") << false;
        // An empty topic is still a topic to match. It does not act as "any", and a message
        // without a topic does not equal it.
        QTest::newRow("empty / none") << Topic(QString()) << QJsonValue(QJsonValue::Undefined) << false;
    }

    void subscriptionMatching()
    {
        QFETCH(Topic, subscribed);
        QFETCH(QJsonValue, topic);
        QFETCH(bool, delivered);
        m_bus->subscribe("clipboard", subscribed, recorder("clipboard"));
        QJsonObject message{{"id", "m"}, {"plugin", "clipboard"}};
        // The undefined value only marks the row; the key is left out of the message altogether.
        if (!topic.isUndefined())
            message.insert("topic", topic);
        m_bus->handleIncoming(message);
        QCOMPARE(deliveredIDs(), delivered ? QStringList{"clipboard m"} : QStringList{});
    }

    void everyMatchingSubscriptionHearsInTheOrderAdded()
    {
        m_bus->subscribe("clipboard", QStringLiteral("items"), recorder("first"));
        m_bus->subscribe("voice", std::nullopt, recorder("voice"));
        m_bus->subscribe("clipboard", QStringLiteral("other"), recorder("other topic"));
        m_bus->subscribe("clipboard", std::nullopt, recorder("second"));
        m_bus->handleIncoming(busMessage("a"));
        m_bus->handleIncoming(busMessage("b", "voice", "anything"));
        // Message "a" skips the "other topic" subscription, and the two that match hear it in the
        // order they subscribed. Message "b" reaches "voice", which takes any topic.
        QCOMPARE(deliveredIDs(), (QStringList{"first a", "second a", "voice b"}));
    }

    // Handlers run on the main thread, later, and without the bus's lock:
    // one may publish and subscribe from inside.
    void handlersRunOnTheMainThread()
    {
        bool ranInline = false;
        bool inside = false;
        m_bus->subscribe("clipboard", std::nullopt, [&, this](const QJsonObject& message) {
            inside = true;
            m_bus->publish(message);
            m_bus->subscribe("late", std::nullopt, recorder("late"));
            recorder("clipboard")(message);
        });

        m_bus->handleIncoming(busMessage("main"));
        // Read before the event loop has had a chance to run, so a true value would mean the
        // handler was called from within handleIncoming().
        ranInline = inside;
        std::thread worker([this] { m_bus->handleIncoming(busMessage("worker")); });
        // The worker must have handed over its message before settle() sends the marker, otherwise
        // the marker could overtake it.
        worker.join();

        const QList<Delivery> deliveries = settle();
        QVERIFY(!ranInline);
        QCOMPARE(deliveries.size(), 2);
        for (const Delivery& delivery : deliveries)
            QVERIFY2(delivery.onMainThread, qPrintable(delivery.message.value("id").toString()));
        // The bus is not joined, so the message each of the two handler calls published is still
        // waiting.
        QCOMPARE(m_bus->outbox().size(), 2);
    }

    // Without an access token there is no user id to name the topic: not
    // even the join goes out, and the messages taken by the join are lost.
    void withoutTokenNoBusFrameGoesOut()
    {
        // The socket connects while the token is still held, so only the bus frames have to do
        // without one.
        connectSocket(*m_socket);
        AuthManager::shared().clearTokens();
        m_bus->publish(busMessage("waiting"));
        m_bus->setWebSocket(m_socket.get());
        m_bus->setJoined(true);
        m_bus->publish(busMessage("joined"));
        // Both messages are gone: "waiting" was taken out by the join, and "joined" was never
        // queued because the bus already counted as joined.
        QVERIFY(m_bus->outbox().isEmpty());
        // Sent after them on the same socket: when it has arrived, they would have.
        m_socket->send({{"type", "device_hello"}});
        QTRY_COMPARE(channel().frames("device_hello").size(), 1);
        QCOMPARE(busFrames().size(), 0);

        // No ref was spent on them.
        AuthManager::shared().setTokens(testJWT({{"user_id", 42}, {"exp", farFuture}}), std::nullopt);
        // Marking a joined bus as joined again sends nothing, so it has to be unjoined first to
        // make a new join go out. That join carries ref 2, the first one a bus frame can have.
        m_bus->setJoined(false);
        m_bus->setJoined(true);
        QTRY_COMPARE(busFrames(), (QList<QJsonArray>{joinFrame("2")}));
    }

    // Messages published before the first join follow the join frame at
    // once, in publish order; the join's reply sends nothing new.
    void outboxFollowsTheJoinInOrder()
    {
        connectSocket(*m_socket);
        m_bus->publish(busMessage("1"));
        m_bus->publish(busMessage("2"));
        m_bus->publish(busMessage("3"));
        QVERIFY(busFrames().isEmpty());
        m_bus->setWebSocket(m_socket.get());
        m_bus->setJoined(true);
        // The bus counts as joined as soon as it is told so, without waiting for the service's
        // reply.
        QVERIFY(m_bus->isJoined());
        QVERIFY(m_bus->outbox().isEmpty());
        const QList<QJsonArray> expected{joinFrame("2"), sendFrame("3", busMessage("1")),
                                         sendFrame("4", busMessage("2")), sendFrame("5", busMessage("3"))};
        QTRY_COMPARE(busFrames(), expected);
        // Nothing else went out in between.
        const QList<FakeServiceChannel::Message> messages = channel().messages();
        // Counts the messages of every kind the service received: the user topic's join, the bus
        // join and three sends, five in total.
        QCOMPARE(messages.size(), 1 + expected.size()); // after the user topic's join

        // The join's reply comes back (a frame pushed after it has arrived
        // when the delegate hears it); a message published after it goes out
        // alone, with the next ref.
        channel().pushFrame("user:42", "mailbox:new", {});
        QTRY_COMPARE(m_delegate.dispatched(), QStringList{"mailbox"});
        m_bus->publish(busMessage("4"));
        QTRY_COMPARE(busFrames().size(), expected.size() + 1);
        // Ref 6 directly after 5 shows that the join's reply used up no ref for a second join or
        // flush.
        QCOMPARE(busFrames().last(), sendFrame("6", busMessage("4")));
    }

    // The bus topic's join reply marks the bus joined, whatever its status,
    // through the hooks installed on the socket.
    void joinReplyJoinsEvenWithAnError()
    {
        connectSocket(*m_socket);
        m_bus->setWebSocket(m_socket.get());
        // Queued, since nothing has marked the bus joined yet. This test never calls setJoined()
        // itself.
        m_bus->publish(busMessage("1"));
        channel().pushFrame("bus:42", "phx_reply", {{"status", "error"}, {"response", QJsonObject{}}});
        QTRY_VERIFY(m_bus->isJoined());
        // The join frame goes out as part of becoming joined, so here it follows the reply that
        // caused it, and the waiting message comes after it.
        QTRY_COMPARE(busFrames(), (QList<QJsonArray>{joinFrame("2"), sendFrame("3", busMessage("1"))}));
    }

    void droppedWhenJoinedWithoutSocket_data()
    {
        QTest::addColumn<bool>("publishFirst");
        QTest::newRow("published while joined") << false;
        QTest::newRow("taken from the outbox by the join") << true;
    }

    void droppedWhenJoinedWithoutSocket()
    {
        QFETCH(bool, publishFirst);
        if (publishFirst)
            m_bus->publish(busMessage("lost"));
        // No socket has been set, so the join has nowhere to send. In the first row the outbox is
        // still empty at this point, in the second it holds the message.
        m_bus->setJoined(true);
        if (!publishFirst)
            m_bus->publish(busMessage("lost"));
        // In both rows the message is discarded and not put back to wait for a socket.
        QVERIFY(m_bus->outbox().isEmpty());

        connectSocket(*m_socket);
        m_bus->setWebSocket(m_socket.get());
        m_bus->setJoined(false);
        m_bus->setJoined(true);
        m_bus->publish(busMessage("sent"));
        // "lost" does not turn up later, and the failed attempt spent no ref: the join still has
        // 2.
        QTRY_COMPARE(busFrames(), (QList<QJsonArray>{joinFrame("2"), sendFrame("3", busMessage("sent"))}));
    }

    // After the socket is lost the bus is not joined: a message waits for
    // the next join, on the next socket, and the refs go on counting.
    void publishedAfterSocketLossWaitsForTheNextJoin()
    {
        // Held as a member and not as a local, because the socket keeps it as delegate until
        // cleanup() destroys the socket.
        m_engine = std::make_unique<EngineStandIn>(*m_bus, *m_socket);
        EngineStandIn& engine = *m_engine;
        m_socket->setDelegate(&engine);
        m_socket->reconnectTimeScale = 3'600'000; // no reconnect on its own
        connectSocket(*m_socket);
        // It makes no difference whether the engine has joined by now. The message either waits
        // and follows the join or is sent directly, and has ref 3 both ways.
        m_bus->publish(busMessage("before"));
        QTRY_COMPARE(busFrames(0), (QList<QJsonArray>{joinFrame("2"), sendFrame("3", busMessage("before"))}));

        channel().drop();
        QTRY_COMPARE(engine.disconnects, 1);
        QVERIFY(!m_bus->isJoined());
        m_bus->publish(busMessage("after"));
        QCOMPARE(m_bus->outbox().size(), 1);

        // The same client object connects again, and the service counts this as connection 1.
        connectSocket(*m_socket);
        // Refs continue after 3 instead of starting over, so the new join has 4 and the waiting
        // message 5.
        QTRY_COMPARE(busFrames(1), (QList<QJsonArray>{joinFrame("4"), sendFrame("5", busMessage("after"))}));
        // Two frames per connection: "before" is not sent a second time after the reconnect.
        QCOMPARE(busFrames().size(), 4);
        QVERIFY(m_bus->outbox().isEmpty());
    }

    // A message another device publishes is relayed by the service and
    // reaches this device's subscriber with the sender's id.
    void relayedMessageArrivesWithItsSender()
    {
        m_bus->subscribe("clipboard", QStringLiteral("items"), recorder("clipboard"));
        connectSocket(*m_socket);
        m_bus->setWebSocket(m_socket.get());
        m_bus->setJoined(true);

        // Poses as the second device while its socket connects, since both clients share one set
        // of user defaults.
        UserDefaults::shared().set("SyncDeviceID", otherDevice);
        WebSocketClient otherSocket;
        connectSocket(otherSocket);
        // Put back before anything is published, so the receiving side filters as this device and
        // does not take the message for its own.
        UserDefaults::shared().set("SyncDeviceID", ownDevice);
        // Declared after its socket and therefore destroyed before it, as the bus holds the
        // socket's raw pointer.
        BusClient otherBus;
        otherBus.setWebSocket(&otherSocket);
        otherBus.setJoined(true);
        otherBus.publish(busMessage("copied"));

        // settle() would not do here: its marker is handed over locally and could arrive before a
        // message that still has to pass through the service.
        QTRY_COMPARE(m_deliveries.size(), 1);
        QJsonObject expected = busMessage("copied");
        // The publisher sent no "from"; it is added on the way and is the only difference from
        // what was published.
        expected.insert("from", otherDevice);
        QCOMPARE(m_deliveries.first().subscriber, QStringLiteral("clipboard"));
        QCOMPARE(m_deliveries.first().message, expected);
        QVERIFY(m_deliveries.first().onMainThread);
    }
};

ZX_TEST_MAIN(TestBusClient)
#include "TestBusClient.moc"
