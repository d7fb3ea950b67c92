/*
 * Checks how WebSocketClient turns text messages into calls and log lines, and how it turns
 * outgoing JSON objects into channel frames. The incoming tests hand text straight to
 * handleTextMessage() on a fresh, unconnected client and compare what a recording delegate, the
 * bus callbacks and the log received. The outgoing tests share one client, connected once to a
 * fake service by init(), and read back what arrived there. The stored device ID and the current
 * token decide the topics, so both must be in place before a message is sent. Expected JSON is
 * compared as text, with object keys in sorted order.
 */
#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "RecordingChannelDelegate.h"
#include "Service/AuthManager.h"
#include "Service/WebSocketClient.h"
#include "TestMain.h"
#include "TestTokens.h"

#include <QJsonArray>

namespace {

// Stored as the device ID before the first test, then expected back in the verified fallback and
// the device topic. Several table rows spell the same value out inside JSON text, so a change here
// must be made there too.
const QString ownDevice = QStringLiteral("mac-OWN00001");
// An event as the service relays it: every field a SyncEvent requires.
const QByteArray sampleEvent =
    R"({"id":"e1","channel":"clipboard.items","type":"text","source_device":"mac-B","source_plugin":"clipboard",)"
    R"("author":"system","content_type":"text","content":"hi","metadata":{},"is_deleted":false,)"
    R"("created_at":"2026-03-01T09:05:07Z","updated_at":"2026-03-01T09:05:07Z"})";
// An item of the older channel message.
const QByteArray sampleItem =
    R"({"id":"7d1b0c0e-52a4-4f5e-9a2b-2f6d8e9c1a3b","type":"text","metadata":{},"is_favorite":false,)"
    R"("is_deleted":false,"sync_version":3,"created_at":"2026-03-01T09:05:07Z","updated_at":"2026-03-01T09:05:07Z"})";

// Topic and payload are pasted in as raw JSON, so the caller supplies any quotes; only the event
// name is quoted here. That lets rows pass 17 or null as a topic. For example, topic
// "\"user:42\"", event mailbox:new and payload {} give [null,"5","user:42","mailbox:new",{}].
QByteArray frame(const QByteArray& topic, const QByteArray& eventName, const QByteArray& payload)
{
    return "[null,\"5\"," + topic + ",\"" + eventName + "\"," + payload + "]";
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot whose name ends in _data fills
// the table for the slot it is named after, which then runs once per row. The class uses Q_OBJECT
// inside a .cpp file, which is why the generated moc file is included at the end.
class TestChannelFrames : public QObject {
    Q_OBJECT

private slots:
    // Runs once, ahead of the first init(), so the device ID is already stored when the shared
    // client is created and connected.
    void initTestCase() { UserDefaults::shared().set("SyncDeviceID", ownDevice); }

    // The columns are the raw text, then the expected delegate calls, bus calls and log lines. An
    // empty list is an expectation too: the row fails if anything is recorded there.
    void framesInReachTheDelegate_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("bus");
        QTest::addColumn<QStringList>("logs");
        const QStringList none;
        // Holds only the id of sampleEvent, since the recorded call names an event by its id:
        // "event update e1".
        const QString eventJSON = QStringLiteral("e1");

        // Replies and keep-alive events on a user topic must cause no call and no log line. The
        // bus join reply row further down sends the same phx_reply payload, so the topic alone
        // makes the difference.
        for (const char* ignored : {"phx_reply", "phx_close", "phx_error", "phx_join", "connected", "heartbeat", "ping"})
            QTest::newRow(ignored) << frame("\"user:42\"", ignored, R"({"status":"ok"})") << none << none << none;

        QTest::newRow("challenge") << frame("\"user:42\"", "identity:challenge", R"({"nonce":"bm9uY2U="})")
                                   << QStringList{"challenge bm9uY2U="} << none << none;
        // A nonce of the wrong JSON kind drops the challenge silently instead of passing on an
        // empty or converted value.
        QTest::newRow("challenge without text nonce")
            << frame("\"user:42\"", "identity:challenge", R"({"nonce":7})") << none << none << none;
        QTest::newRow("verified") << frame("\"user:42\"", "identity:verified", R"({"device_id":"mac-B"})")
                                  << QStringList{"verified mac-B"} << none << none;
        // With no device_id in the payload, the stored device ID is reported.
        QTest::newRow("verified without device id: our own")
            << frame("\"user:42\"", "identity:verified", "{}") << QStringList{"verified " + ownDevice} << none << none;
        QTest::newRow("event change")
            << frame("\"user:42\"", "event:change", R"({"action":"update","event":)" + sampleEvent + "}")
            << QStringList{"event update " + eventJSON} << none << none;
        QTest::newRow("event change without action: create")
            << frame("\"user:42\"", "event:change", R"({"event":)" + sampleEvent + "}")
            << QStringList{"event create " + eventJSON} << none << none;
        // A number as action counts the same as no action, so the event still arrives, as a
        // create.
        QTest::newRow("event change with a non-text action: create")
            << frame("\"user:42\"", "event:change", R"({"action":3,"event":)" + sampleEvent + "}")
            << QStringList{"event create " + eventJSON} << none << none;
        QTest::newRow("event change without an event object")
            << frame("\"user:42\"", "event:change", R"({"action":"update","event":"e1"})") << none << none << none;
        // A relay ignores the action in its payload: "delete" is sent and create is expected.
        QTest::newRow("event relay: always create")
            << frame("\"user:42\"", "event:relay", R"({"action":"delete","event":)" + sampleEvent + "}")
            << QStringList{"event create " + eventJSON} << none << none;
        QTest::newRow("mailbox") << frame("\"user:42\"", "mailbox:new", "{}") << QStringList{"mailbox"} << none << none;
        // The event name becomes a type key added to the payload, rpc:request turning into
        // rpc_request, so the delegate sees the same shape as for a plain message.
        QTest::newRow("rpc request") << frame("\"device:mac-OWN00001\"", "rpc:request", R"({"id":"r1"})")
                                     << QStringList{R"(rpc {"id":"r1","type":"rpc_request"})"} << none << none;
        QTest::newRow("rpc response") << frame("\"device:x\"", "rpc:response", R"({"id":"r2"})")
                                      << QStringList{R"(rpc {"id":"r2","type":"rpc_response"})"} << none << none;
        // The type derived from the event name wins over one already in the payload: "other"
        // becomes "rpc_stream".
        QTest::newRow("rpc stream replaces the type")
            << frame("\"device:x\"", "rpc:stream", R"({"id":"r3","type":"other"})")
            << QStringList{R"(rpc {"id":"r3","type":"rpc_stream"})"} << none << none;
        // A payload that is not an object is treated as an empty one, so the delegate still gets a
        // call carrying just the type.
        QTest::newRow("rpc with a payload that is no object")
            << frame("\"device:x\"", "rpc:request", R"("text")") << QStringList{R"(rpc {"type":"rpc_request"})"}
            << none << none;
        QTest::newRow("assistant update") << frame("\"user:42\"", "claude:update", R"({"action":"a"})")
                                          << QStringList{R"(claude {"action":"a","type":"claude_update"})"} << none
                                          << none;
        // rpc:cancel is not dispatched when it comes as a frame, although the plain rpc_cancel
        // message below is passed on.
        QTest::newRow("unknown event") << frame("\"user:42\"", "rpc:cancel", "{}") << none << none << none;
        // Only a bus topic changes the routing; a topic that is not text falls through to dispatch
        // by event name.
        QTest::newRow("topic not text: dispatched by event")
            << frame("17", "mailbox:new", "{}") << QStringList{"mailbox"} << none << none;
        QTest::newRow("topic null: dispatched by event")
            << frame("null", "identity:challenge", R"({"nonce":"n"})") << QStringList{"challenge n"} << none << none;
        // Written out by hand because frame() would quote the event name. It has five elements, so
        // it counts as a frame and is dropped silently, unlike the arrays of four and six below,
        // which are logged.
        QTest::newRow("event not text") << QByteArray(R"([null,"5","user:42",1,{}])")
                                        << none << none << none;

        QTest::newRow("bus join reply") << frame("\"bus:42\"", "phx_reply", R"({"status":"ok"})") << none
                                        << QStringList{"joined"} << none;
        // The status in the reply is not consulted: "error" reports a join just as "ok" does.
        QTest::newRow("bus join refused still joins")
            << frame("\"bus:42\"", "phx_reply", R"({"status":"error"})") << none << QStringList{"joined"} << none;
        QTest::newRow("bus message") << frame("\"bus:42\"", "msg", R"({"id":"m","from":"mac-B"})") << none
                                     << QStringList{R"(msg {"from":"mac-B","id":"m"})"} << none;
        // An event known on user topics reaches neither the delegate nor the bus callbacks when
        // its topic is a bus one.
        QTest::newRow("bus topic keeps its own events")
            << frame("\"bus:42\"", "mailbox:new", "{}") << none << none << none;

        QTest::newRow("plain pong") << QByteArray(R"({"type":"pong"})") << none << none << none;
        // Plain messages already carry their type, so the object is expected to reach the delegate
        // unchanged.
        for (const char* type : {"rpc_request", "rpc_response", "rpc_stream", "rpc_permission",
                                 "rpc_permission_response", "rpc_cancel", "rpc_event"})
            QTest::newRow(type) << ("{\"id\":\"p\",\"type\":\"" + QByteArray(type) + "\"}")
                                << QStringList{QStringLiteral(R"(rpc {"id":"p","type":"%1"})").arg(type)} << none
                                << none;
        QTest::newRow("plain assistant update")
            << QByteArray(R"({"type":"claude_update","x":1})") << QStringList{R"(claude {"type":"claude_update","x":1})"}
            << none << none;
        QTest::newRow("plain event change")
            << (R"({"type":"event_change","action":"delete","event":)" + sampleEvent + "}")
            << QStringList{"event delete " + eventJSON} << none << none;
        // Unlike the framed event:change, which falls back to create, the plain form needs an
        // action and is dropped without one.
        QTest::newRow("plain event change without action")
            << (R"({"type":"event_change","event":)" + sampleEvent + "}") << none << none << none;
        QTest::newRow("plain event change without event")
            << QByteArray(R"({"type":"event_change","action":"update"})") << none << none << none;
        // An unrecognised type is tried as an item message last, hence the wording of the log
        // line.
        QTest::newRow("plain unknown type")
            << QByteArray(R"({"type":"item","action":"x"})") << none << none
            << QStringList{"WebSocket: failed to decode message: not an item message"};

        // The same line is expected for text that does not parse and for valid JSON of the wrong
        // shape, such as a bare string or an array without exactly five elements.
        const QStringList notJSON{"WebSocket: failed to parse JSON"};
        QTest::newRow("not JSON") << QByteArray("hello") << none << none << notJSON;
        QTest::newRow("empty") << QByteArray("") << none << none << notJSON;
        QTest::newRow("array of four") << QByteArray(R"([null,"1","user:42","mailbox:new"])") << none << none
                                       << notJSON;
        QTest::newRow("array of six") << QByteArray(R"([null,"1","user:42","mailbox:new",{},{}])") << none << none
                                      << notJSON;
        QTest::newRow("a JSON text") << QByteArray(R"("mailbox:new")") << none << none << notJSON;
        QTest::newRow("truncated frame") << QByteArray(R"([null,"1","user:42","mailbox:new",{)") << none << none
                                         << notJSON;
    }

    void framesInReachTheDelegate()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, bus);
        QFETCH(QStringList, logs);

        WebSocketClient client;
        RecordingChannelDelegate delegate;
        client.setDelegate(&delegate);
        QStringList busCalls;
        // The bus has its own callbacks beside the delegate, so both are collected and compared
        // separately. Messages are formatted with the delegate's json() helper to keep the text
        // comparable.
        client.busJoined = [&] { busCalls << "joined"; };
        client.busIncoming = [&](const QJsonObject& message) { busCalls << "msg " + RecordingChannelDelegate::json(message); };

        LogMark mark;
        client.handleTextMessage(text);
        // Whole lists are compared, so an extra, missing or reordered call fails the row, not just
        // a wrong one.
        QCOMPARE(delegate.calls, calls);
        QCOMPARE(busCalls, bus);
        QCOMPARE(mark.messages(), logs);
    }

    // Events the record reader refuses are dropped without a word, on every road.
    // Events that do not read as a SyncEvent (a required field missing, or
    // of another kind) are dropped without a word.
    void unreadableEventsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray missing = R"({"id":"bad","metadata":{}})";
        QByteArray wrongKind = sampleEvent;
        // The replacement works by exact text. If the spacing or value in sampleEvent changes,
        // nothing is replaced, the event stays readable and this row fails.
        wrongKind.replace(R"("is_deleted":false)", R"("is_deleted":"no")");
        QTest::newRow("event:change") << frame("\"user:42\"", "event:change", R"({"event":)" + missing + "}");
        QTest::newRow("event:relay") << frame("\"user:42\"", "event:relay", R"({"event":)" + missing + "}");
        QTest::newRow("plain") << (R"({"type":"event_change","action":"create","event":)" + missing + "}");
        QTest::newRow("field of another kind") << frame("\"user:42\"", "event:change", R"({"event":)" + wrongKind + "}");
    }

    void unreadableEventsAreDropped()
    {
        QFETCH(QByteArray, text);
        WebSocketClient client;
        RecordingChannelDelegate delegate;
        client.setDelegate(&delegate);
        LogMark mark;
        client.handleTextMessage(text);
        QVERIFY(delegate.calls.isEmpty());
        QVERIFY(mark.messages().isEmpty());
    }

    void olderItemMessagesAreOnlyLogged_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("log");
        // The expected log is a prefix. The decode failures end in ": " because the reason that
        // follows is not pinned down here.
        QTest::newRow("reads") << (R"({"action":"create","item":)" + sampleItem + "}")
                               << "WebSocket: ignoring a legacy item message";
        QByteArray withoutVersion = sampleItem;
        // The trailing comma is removed with the field, so the item stays valid JSON and fails for
        // the missing field rather than in parsing.
        withoutVersion.replace(R"("sync_version":3,)", "");
        QTest::newRow("item without sync_version") << (R"({"action":"create","item":)" + withoutVersion + "}")
                                                   << "WebSocket: failed to decode message: ";
        QTest::newRow("no item") << QByteArray(R"({"action":"create"})") << "WebSocket: failed to decode message: ";
    }

    void olderItemMessagesAreOnlyLogged()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, log);
        WebSocketClient client;
        RecordingChannelDelegate delegate;
        client.setDelegate(&delegate);
        LogMark mark;
        client.handleTextMessage(text);
        QVERIFY(delegate.calls.isEmpty());
        // Must come before the first() call below: QCOMPARE leaves the function on failure, so
        // first() is never called on an empty list.
        QCOMPARE(mark.messages().size(), 1);
        QVERIFY2(mark.messages().first().startsWith(log), qPrintable(mark.messages().first()));
    }

    // Passes by running to the end. The three messages would go to the delegate from a frame, to
    // the bus callback, and to the delegate from a plain object, with none of these receivers set.
    void withoutDelegateNothingBreaks()
    {
        WebSocketClient client;
        client.handleTextMessage(frame("\"user:42\"", "mailbox:new", "{}"));
        client.handleTextMessage(frame("\"bus:42\"", "msg", "{}"));
        client.handleTextMessage(R"({"type":"rpc_request"})");
    }

    // Messages of the sync engine as they leave, on a real socket.
    void messagesOutBecomeFrames_data()
    {
        QTest::addColumn<QJsonObject>("claims");
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QByteArray>("expected"); // with "REF" in place of the ref

        // The user_id claim is what yields the topic user:42. The expiry is in seconds and lies in
        // the year 2100; it exceeds a 32-bit int, hence the qint64.
        const QJsonObject user{{"user_id", 42}, {"exp", qint64(4102444800)}};
        const QJsonObject noUser{{"exp", qint64(4102444800)}};
        // The type leaves the payload and becomes the event name, here with a colon for the
        // underscore, while device_hello and claude_update below keep theirs. The leading "1" is
        // the join ref for the user topic.
        QTest::newRow("identity proof") << user << QJsonObject{{"type", "identity_prove"}, {"sig", "s"}}
                                        << QByteArray(R"(["1","REF","user:42","identity:prove",{"sig":"s"}])");
        QTest::newRow("device hello") << user << QJsonObject{{"type", "device_hello"}, {"device_id", "d"}}
                                      << QByteArray(R"(["1","REF","user:42","device_hello",{"device_id":"d"}])");
        QTest::newRow("assistant update keeps its name")
            << user << QJsonObject{{"type", "claude_update"}, {"action", "a"}}
            << QByteArray(R"(["1","REF","user:42","claude_update",{"action":"a"}])");
        QTest::newRow("device status") << user << QJsonObject{{"type", "device_status"}, {"status", "sleeping"}}
                                       << QByteArray(R"(["1","REF","user:42","device_status",{"status":"sleeping"}])");
        // Rpc replies go to this device's own topic under join ref "2", the same one
        // phoenixJoinDeviceTopic() joins with.
        QTest::newRow("rpc response on the device topic")
            << user << QJsonObject{{"type", "rpc_response"}, {"id", "r"}}
            << QByteArray(R"(["2","REF","device:mac-OWN00001","rpc:response",{"id":"r"}])");
        QTest::newRow("rpc stream") << user << QJsonObject{{"type", "rpc_stream"}, {"id", "r"}}
                                    << QByteArray(R"(["2","REF","device:mac-OWN00001","rpc:stream",{"id":"r"}])");
        QTest::newRow("rpc without user id still on the device topic")
            << noUser << QJsonObject{{"type", "rpc_response"}}
            << QByteArray(R"(["2","REF","device:mac-OWN00001","rpc:response",{}])");
        // Without a user id there is no user topic to address, so the frame goes to the phoenix
        // topic and has no join ref.
        QTest::newRow("no user id: phoenix with null join ref")
            << noUser << QJsonObject{{"type", "device_hello"}, {"x", 1}}
            << QByteArray(R"([null,"REF","phoenix","device_hello",{"x":1}])");
        QTest::newRow("no type: the bare object") << user << QJsonObject{{"hello", "there"}}
                                                  << QByteArray(R"({"hello":"there"})");
        QTest::newRow("type not text: the bare object") << user << QJsonObject{{"type", 5}, {"a", true}}
                                                        << QByteArray(R"({"a":true,"type":5})");
    }

    void messagesOutBecomeFrames()
    {
        QFETCH(QJsonObject, claims);
        QFETCH(QJsonObject, message);
        QFETCH(QByteArray, expected);

        // The shared socket stays connected while the token changes from row to row, so these rows
        // also show that the topic follows the token current at the time of sending.
        AuthManager::shared().setTokens(testJWT(claims), std::nullopt);
        // The service keeps the messages of earlier rows, so arrival is detected as one more than
        // before rather than as a fixed count.
        const int before = int(m_service->channel().messages().size());
        // Reads the ref the next frame will use without consuming it. If it is 7, the frame
        // carries "7" and nextRef() gives 8 afterwards.
        const int ref = m_client->nextRef();
        m_client->send(message);
        // The message crosses a real socket, so the event loop has to run until it arrives; a
        // plain comparison would look too early.
        QTRY_COMPARE(m_service->channel().messages().size(), before + 1);
        QCOMPARE(m_service->channel().messages().last().text, expected.replace("REF", QByteArray::number(ref)));
        // Bare messages take no ref; framed ones take the next.
        QCOMPARE(m_client->nextRef(), expected.startsWith('[') ? ref + 1 : ref);
    }

    // A join carries its own join ref "2", the next message ref, the topic built from the stored
    // device ID and an empty payload. It must also log exactly one line.
    void deviceTopicJoin()
    {
        const int before = int(m_service->channel().messages().size());
        const int ref = m_client->nextRef();
        LogMark mark;
        m_client->phoenixJoinDeviceTopic();
        QTRY_COMPARE(m_service->channel().messages().size(), before + 1);
        QCOMPARE(m_service->channel().messages().last().text,
                 QStringLiteral(R"(["2","%1","device:%2","phx_join",{}])").arg(ref).arg(ownDevice).toUtf8());
        QCOMPARE(mark.messages(), QStringList{"[Sync] joining RPC topic device:" + ownDevice});
    }

    // Qt Test calls this before each test function and each table row, so the set-up has to be
    // skipped once it has been done.
    void init()
    {
        if (m_service)
            return;
        // One socket serves every row of the outgoing table.
        m_service = new FakeService(this);
        // The address and token are stored before connecting because connect() takes no arguments.
        UserDefaults::shared().set("SyncServerURL", m_service->baseURL().toString());
        AuthManager::shared().setTokens(testJWT({{"user_id", 42}, {"exp", qint64(4102444800)}}), std::nullopt);
        m_client = new WebSocketClient(this);
        m_client->connect();
        // Connecting is asynchronous; waiting here lets the outgoing tests send at once.
        QTRY_COMPARE(m_client->state(), WebSocketClient::State::connected);
    }

private:
    // Null until the first init(), and doubles as the flag that set-up has been done.
    FakeService* m_service = nullptr;
    WebSocketClient* m_client = nullptr;
};

ZX_TEST_MAIN(TestChannelFrames)
#include "TestChannelFrames.moc"
