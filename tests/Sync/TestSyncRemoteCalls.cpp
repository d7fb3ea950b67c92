/*
 * Drives the sync engine's remote-call handling end to end against a fake service, checking what
 * reaches the application, what goes back on the wire and what is logged. A request enters as a
 * pushed channel frame, as a direct call on the engine or through the fetch of waiting calls;
 * RecordingApplication notes the route taken and hands the call to a replaceable answer closure,
 * whose reply the engine turns into a frame that the helpers read back from the fake channel. Each
 * test gets a fresh service, recorder, engine and hand-moved clock, set up in that order. Tests
 * that expect silence send a second, well-formed request as a barrier, or drain the pending work,
 * before they look.
 */
#include "Bridge/SyncApplicationBridge.h"
#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "LogMark.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "Service/AuthManager.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncApplication.h"
#include "Sync/SyncService.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString ownDevice = QStringLiteral("mac-OWN00001");
// The engine both listens and answers on this topic, here "device:mac-OWN00001", so it has to
// match the id that init() stores before the engine is built.
const QString deviceTopic = QStringLiteral("device:") + ownDevice;

// One call as the engine handed it to the application.
struct RoutedCall {
    QString target; // "assistant", "proxy" or "export"
    QString name;   // the namespace or plug-in id; "claude" for the assistant
    QString callId;
    QString method;
    QJsonObject args;
};

// Records where the engine routes each call (main thread) and answers it as
// the test says; by default through the application's real bridge.
class RecordingApplication : public SyncApplication {
public:
    std::vector<RoutedCall> calls;
    int prepared = 0;
    // Tests replace this closure to control the result, the timing and the thread of the answer.
    // The default chooses by target and treats whatever is neither "assistant" nor "proxy" as a
    // plug-in export, so the error texts in the routing test come from the real bridge.
    std::function<void(const RoutedCall&, const RPCReply&)> answer = [](const RoutedCall& call,
                                                                          const RPCReply& reply) {
        SyncApplicationBridge& real = SyncApplicationBridge::shared();
        if (call.target == u"assistant")
            real.callAssistant(call.callId, call.method, call.args, reply);
        else if (call.target == u"proxy")
            real.callDeviceProxy(call.name, call.method, call.args, reply);
        else
            real.callPluginExport(call.name, call.method, call.args, reply);
    };

    void prepareRemoteCalls() override { ++prepared; }
    void callAssistant(const QString& callId, const QString& method, const QJsonObject& args,
                       RPCReply reply) override
    {
        // The interface passes no name for the assistant, so a fixed one is recorded; this is also
        // the one route that hands over the call id.
        route({"assistant", "claude", callId, method, args}, reply);
    }
    void callDeviceProxy(const QString& nameSpace, const QString& method, const QJsonObject& args,
                         RPCReply reply) override
    {
        // The proxy route receives no call id, hence the empty one; the same holds for exports
        // below.
        route({"proxy", nameSpace, {}, method, args}, reply);
    }
    void callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                          RPCReply reply) override
    {
        route({"export", pluginId, {}, method, args}, reply);
    }

private:
    void route(const RoutedCall& call, const RPCReply& reply)
    {
        // The call is recorded before it is answered, so a test that sees the reply also finds the
        // entry. The closure gets the caller's object and not the element in the vector, so a
        // later push_back that moves the elements can't invalidate it.
        calls.push_back(call);
        answer(call, reply);
    }
};

// Builds a well-formed request; tests of bad input start from it and drop or replace keys. An
// Undefined args value leaves the key out altogether, because QJsonObject does not store undefined
// values.
QJsonObject request(const QString& id, const QString& pluginId, const QString& method,
                    const QJsonValue& args = QJsonObject())
{
    return {{"id", id}, {"plugin_id", pluginId}, {"method", method}, {"args", args}, {"source_device", "phone-1"}};
}

// The exports array is the part the tests depend on: it decides which method names a remote call
// may reach in the plug-in. The id doubles as the name, and the other values are plain fillers.
QJsonObject manifestJson(const QString& id, const QJsonArray& exports)
{
    return {{"id", id},          {"name", id},           {"version", "1.0"},          {"description", "d"},
            {"author", "a"},     {"entry", "index.html"}, {"permissions", QJsonArray()}, {"exports", exports}};
}

} // namespace

// Remote calls of the user's other devices: the engine takes requests off its
// channel socket (and from the service's queue of waiting calls), routes them
// by plug-in id through the application and answers each once with
// "rpc:response" on this device's topic, as the fake service receives it.
class TestSyncRemoteCalls : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // Holds no ownership of the recorder, which is registered through a raw pointer; cleanup()
    // therefore destroys this one first.
    std::unique_ptr<SyncService> m_engine;
    std::unique_ptr<RecordingApplication> m_recorder;
    RecordingApplication& recorder() { return *m_recorder; }
    // The engine's duration clock, moved on by the tests' handlers.
    std::shared_ptr<std::atomic<qint64>> m_clockNs;

    FakeServiceChannel& channel() { return m_service->channel(); }

    // The payloads of the replies the engine sent, in order.
    QList<QJsonObject> responses(const QString& id = {})
    {
        // Rebuilt from the channel's recorded frames on each call, so it can be polled while
        // replies are still arriving. An empty id selects the replies to every call.
        QList<QJsonObject> payloads;
        for (const QJsonArray& frame : channel().frames("rpc:response")) {
            // A frame is an array whose element 4 is the payload; elements 0 and 2, checked
            // further down, are the join reference and the topic.
            const QJsonObject payload = frame.at(4).toObject();
            if (id.isEmpty() || payload.value("id").toString() == id)
                payloads.append(payload);
        }
        return payloads;
    }

    // A request as another device sends it, on this device's topic.
    void sendFrame(const QJsonObject& payload, const QString& event = QStringLiteral("rpc:request"))
    {
        channel().pushFrame(deviceTopic, event, payload);
    }

    // Replies go out in the order their handlers answered, so once the reply
    // of a call sent last is on the wire, everything before it has been
    // answered or never will be.
    bool sendBarrierAndWait()
    {
        // Goes through the application like other calls, so it adds one entry to the recorder's
        // calls, one to prepared and one reply. A test that installs its own answer closure must
        // answer this call too, or the wait runs into its timeout and returns false.
        sendFrame(request("barrier", "clipboard", "list"));
        return QTest::qWaitFor([&] { return !responses("barrier").isEmpty(); }, ZX_TRY_TIMEOUT_MS);
    }

    // The engine's own channel socket, connected to the fake.
    void connectEngine()
    {
        // Connecting is asynchronous. Frames pushed before the state reaches connected would have
        // no socket to arrive on, so tests that use the wire call this first.
        m_engine->webSocket().connect();
        QVERIFY(QTest::qWaitFor([&] { return m_engine->webSocket().state() == WebSocketClient::State::connected; },
                                ZX_TRY_TIMEOUT_MS));
    }

private slots:
    void initTestCase()
    {
        // Installed as an earlier run left them, before the manager's first use.
        QDir().mkpath(PluginManager::pluginsDirectory() + "/translator");
        // Only the manifest list and an empty folder are created, with no entry page. The plug-in
        // thus counts as installed but can't be loaded, which gives the "installed export" row its
        // error.
        QFile file(PluginManager::pluginsDirectory() + "/installed.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonArray{manifestJson("translator", {"translate", "detect"})}).toJson());
        file.close();
        // Makes the shared manager read the list now and proves that it was picked up; otherwise
        // the routing rows for "translator" would fail with a misleading "not found".
        QCOMPARE(SyncApplicationBridge::shared().installedPluginIds(), QStringList{"translator"});
    }

    void init()
    {
        // Stored before the engine exists, so its topic and the source_device of its replies carry
        // the known id.
        UserDefaults::shared().set("SyncDeviceID", ownDevice);
        m_service = ServiceTestSetup::startSignedIn(42);
        // No call waits on the service unless a test says so.
        m_service->setJSON("/api/rpc/pending/", "[]");
        m_recorder = std::make_unique<RecordingApplication>();
        // Registered before the engine is created, so the engine never runs without an application
        // during a test.
        SyncService::setApplication(m_recorder.get());
        m_engine = std::make_unique<SyncService>();
        m_clockNs = std::make_shared<std::atomic<qint64>>(0);
        // The closure holds its own share of the counter, so it stays valid even if the engine
        // calls it after m_clockNs has been replaced. The counter is atomic because some handlers
        // move it from another thread.
        m_engine->rpcNow = [clock = m_clockNs] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
        };
    }

    void cleanup()
    {
        // The order matters: the engine goes while its application and service still exist, then
        // the raw application pointer is cleared, and only then is the recorder it pointed to
        // destroyed. Resetting is harmless when a test has already destroyed the engine itself.
        m_engine.reset();
        SyncService::setApplication(nullptr);
        m_recorder.reset();
        ServiceTestSetup::stopService(m_service);
    }

    void routesByPluginIdAndAnswersWhatTheHandlerSays_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        // A method no namespace has: each route answers with its own text
        // (an empty one: the call succeeds).
        QTest::newRow("assistant") << "claude" << "nope" << "assistant" << "Unknown method: claude.nope";
        const QList<std::pair<const char*, QString>> unknownMethod{
            {"clipboard", "Unknown clipboard method: nope"}, {"images", "Unknown images method: nope"},
            {"voice", "Unknown voice method: nope"},         {"notes", "Unknown method: notes.nope"},
            {"settings", "Unknown settings method: nope"},   {"helper", "Unknown method: helper.nope"}};
        // The names serve as both row title and plug-in id. The texts differ in form between
        // namespaces, and remote callers receive them unchanged, so they are compared literally.
        for (const auto& [nameSpace, text] : unknownMethod)
            QTest::newRow(nameSpace) << nameSpace << "nope" << "proxy" << text;
        QTest::newRow("plugins list") << "plugins" << "list" << "proxy" << "";
        // An empty target means the engine answers by itself and the application sees no call,
        // although it is still asked to prepare.
        QTest::newRow("plugins call") << "plugins" << "call" << ""
                                      << "Method 'call' not supported for remote plugins namespace";
        QTest::newRow("installed export") << "translator" << "translate" << "export"
                                          << "Plugin not found or not loaded: translator";
        // The installed manifest exports "translate" and "detect"; the capital letter alone makes
        // this a different, unexported method.
        QTest::newRow("not exported") << "translator" << "Translate" << "export"
                                      << "Method 'Translate' not exported by plugin 'translator'";
        QTest::newRow("unknown plug-in") << "weather" << "list" << "export" << "Plugin 'weather' not found";
        // Does not match the "clipboard" namespace, so it falls through to the export route and is
        // looked up as a plug-in id.
        QTest::newRow("names are case-sensitive") << "Clipboard" << "list" << "export"
                                                  << "Plugin 'Clipboard' not found";
        // Being a namespace elsewhere doesn't make it reachable from other devices: it is treated
        // like an unknown plug-in id.
        QTest::newRow("bridge-only namespace") << "events" << "list" << "export" << "Plugin 'events' not found";
    }
    void routesByPluginIdAndAnswersWhatTheHandlerSays()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QString, error);
        const QJsonObject args{{"limit", 3}};
        connectEngine();
        sendFrame(request("call-1", pluginId, method, args));
        // Waits for the reply first; by then the routing is over and the recorder can be read
        // without further waiting.
        QTRY_COMPARE(responses().size(), 1);

        if (target.isEmpty()) {
            QVERIFY(recorder().calls.empty());
        } else {
            QCOMPARE(recorder().calls.size(), size_t(1));
            const RoutedCall& call = recorder().calls.front();
            QCOMPARE(call.target, target);
            // The assistant's name is the recorder's own constant, while for the other two routes
            // it must be the plugin_id of the request, unchanged.
            QCOMPARE(call.name, target == u"assistant" ? QStringLiteral("claude") : pluginId);
            QCOMPARE(call.method, method);
            QCOMPARE(call.args, args);
            if (target == u"assistant")
                QCOMPARE(call.callId, QStringLiteral("call-1"));
        }
        // Every accepted call readies the handler, answered at once or not.
        QCOMPARE(recorder().prepared, 1);
        const QJsonObject reply = responses().first();
        QCOMPARE(reply.value("id").toString(), QStringLiteral("call-1"));
        // Compared as a JSON value rather than through toBool(), so a missing or non-boolean "ok"
        // fails as well.
        QCOMPARE(reply.value("ok"), QJsonValue(error.isEmpty()));
        // "completed" says that the call has ended, not that it worked: failed calls carry it too,
        // and "ok" tells them apart.
        QCOMPARE(reply.value("status").toString(), QStringLiteral("completed"));
        QCOMPARE(reply.value("error").toString(), error);
        // Of these rows only "plugins list" succeeds, and it must bring a result; a refused call
        // must not have the key at all, not even as null.
        QCOMPARE(reply.contains("result"), error.isEmpty());
    }

    void argumentsThatAreNoObjectAreEmpty_data()
    {
        QTest::addColumn<QJsonValue>("args");
        QTest::newRow("array") << QJsonValue(QJsonArray{1, 2});
        QTest::newRow("text") << QJsonValue("a");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        // request() drops the key for this value, so the row covers a payload without "args",
        // unlike the row above, where the key is present and null.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
    }
    void argumentsThatAreNoObjectAreEmpty()
    {
        QFETCH(QJsonValue, args);
        // Called directly and without a socket: routing happens before this returns, so the
        // recorder can be checked at once. Bad arguments don't reject the call; it still reaches
        // the handler.
        m_engine->handleRPCRequest(request("call-1", "notes", "list", args));
        QCOMPARE(recorder().calls.size(), size_t(1));
        QCOMPARE(recorder().calls.front().args, QJsonObject());
    }

    void replyCarriesTheHandlersAnswer_data()
    {
        QTest::addColumn<QJsonValue>("result");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("elapsedNs");
        QTest::addColumn<bool>("fromOtherThread");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonValue none(QJsonValue::Undefined);
        const QJsonObject base{{"id", "call-7"}, {"source_device", ownDevice}, {"status", "completed"}};
        // Adds the fields common to the replies to a row's own, giving the complete payload. The
        // comparison later is on the whole object, so an extra or missing key in the reply fails
        // the test.
        const auto with = [&](QJsonObject extra) {
            for (auto entry = base.begin(); entry != base.end(); ++entry)
                extra.insert(entry.key(), entry.value());
            return extra;
        };
        QTest::newRow("result") << QJsonValue(QJsonObject{{"items", QJsonArray{1}}}) << QString() << qint64(0) << false
                                << with({{"ok", true}, {"duration_ms", 0}, {"result", QJsonObject{{"items", QJsonArray{1}}}}});
        // With neither value given the call succeeds, and the reply has no "result" key.
        QTest::newRow("nothing") << none << QString() << qint64(0) << false
                                 << with({{"ok", true}, {"duration_ms", 0}});
        // A present null differs from no result: the key must appear in the reply with the value
        // null.
        QTest::newRow("JSON null is a result") << QJsonValue(QJsonValue::Null) << QString() << qint64(0) << false
                                               << with({{"ok", true}, {"duration_ms", 0}, {"result", QJsonValue::Null}});
        QTest::newRow("error") << none << "Session not found" << qint64(0) << false
                               << with({{"ok", false}, {"duration_ms", 0}, {"error", "Session not found"}});
        // An error decides "ok" even when a result comes along, yet the result is still delivered.
        // The value false also shows that presence counts, not truthiness.
        QTest::newRow("result and error") << QJsonValue(false) << "partly" << qint64(0) << false
                                          << with({{"ok", false}, {"duration_ms", 0}, {"result", false}, {"error", "partly"}});
        // 1'234'500'000 ns are 1234.5 ms, and the fraction is cut off rather than rounded, giving
        // 1234.
        QTest::newRow("duration truncated") << none << QString() << qint64(1'234'500'000) << false
                                            << with({{"ok", true}, {"duration_ms", 1234}});
        QTest::newRow("under a millisecond") << none << QString() << qint64(999'999) << false
                                             << with({{"ok", true}, {"duration_ms", 0}});
        QTest::newRow("answered on another thread") << QJsonValue(7) << QString() << qint64(20'000'000) << true
                                                    << with({{"ok", true}, {"duration_ms", 20}, {"result", 7}});
    }
    void replyCarriesTheHandlersAnswer()
    {
        QFETCH(QJsonValue, result);
        QFETCH(QString, error);
        QFETCH(qint64, elapsedNs);
        QFETCH(bool, fromOtherThread);
        QFETCH(QJsonObject, expected);
        // Undefined in the table stands for "no result" and becomes nullopt, while a JSON null
        // stays a real value. The error is treated alike: a null QString means none.
        const std::optional<QJsonValue> value = result.isUndefined() ? std::nullopt : std::optional(result);
        const std::optional<QString> text = error.isNull() ? std::nullopt : std::optional(error);
        // Starts away from zero so that the duration must be a difference: for the truncation row
        // the clock ends at 6'234'500'000 ns, and less the starting 5'000'000'000 that leaves 1234
        // ms. An absolute reading would show 6234.
        m_clockNs->store(5'000'000'000);
        recorder().answer = [&](const RoutedCall&, const SyncApplication::RPCReply& reply) {
            const auto answer = [&] {
                // Moved between the arrival of the call and its reply, so the measured time is
                // exactly elapsedNs, however slow the machine is.
                m_clockNs->fetch_add(elapsedNs);
                reply(value, text);
            };
            if (fromOtherThread)
                std::thread(answer).join();
            else
                answer();
        };
        connectEngine();
        // Taken before the request goes out, so the "executing" line falls within the marked part
        // of the log.
        LogMark mark;
        // The caller's own device id stays out of the reply, which names the
        // responder.
        QJsonObject call = request("call-7", "notes", "get");
        call.insert("source_device", "phone-9");
        sendFrame(call);
        QTRY_COMPARE(responses().size(), 1);
        QCOMPARE(responses().first(), expected);
        const QJsonArray frame = channel().frames("rpc:response").first();
        QCOMPARE(frame.at(2).toString(), deviceTopic);
        // The join reference travels as text, so the number is converted before comparing.
        QCOMPARE(frame.at(0).toString(), QString::number(WebSocketClient::deviceJoinRef));
        QVERIFY(mark.messages().contains("SyncService: executing RPC notes.get (id=call-7)"));
        // The log tells success from error by whether an error text was given, while the payload's
        // status stays "completed" in both cases.
        QVERIFY(mark.messages().contains(QStringLiteral("SyncService: sent rpc_response for call-7 (status=%1)")
                                             .arg(text ? "error" : "success")));
    }

    void handlerAnsweringTwiceGivesOneReply_data()
    {
        QTest::addColumn<bool>("secondFromOtherThread");
        QTest::newRow("same thread") << false;
        QTest::newRow("second from another thread") << true;
    }
    void handlerAnsweringTwiceGivesOneReply()
    {
        QFETCH(bool, secondFromOtherThread);
        recorder().answer = [&](const RoutedCall& call, const SyncApplication::RPCReply& reply) {
            if (call.name == u"notes") {
                // The first answer wins: the later error must neither replace this result nor be
                // merged into the reply.
                reply(QJsonValue("first"), std::nullopt);
                // A copy of the closure counts as the same call.
                const SyncApplication::RPCReply copy = reply;
                // Joining before the handler returns puts the second answer ahead of the barrier,
                // so a wrongly sent second reply would already be on the wire when the replies are
                // counted.
                if (secondFromOtherThread)
                    std::thread([copy] { copy(std::nullopt, QStringLiteral("second")); }).join();
                else
                    copy(std::nullopt, QStringLiteral("second"));
            } else {
                // Answers the barrier, which arrives under the name "clipboard".
                reply(std::nullopt, std::nullopt);
            }
        };
        connectEngine();
        sendFrame(request("twice", "notes", "get"));
        QVERIFY(sendBarrierAndWait());
        const QList<QJsonObject> replies = responses("twice");
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first().value("result").toString(), QStringLiteral("first"));
        QVERIFY(!replies.first().contains("error"));
    }

    void malformedRequestIsLoggedAndNeverAnswered_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        const QJsonObject good = request("bad", "notes", "list");
        const auto without = [&](const char* key) {
            QJsonObject payload = good;
            payload.remove(key);
            return payload;
        };
        const auto with = [&](const char* key, const QJsonValue& value) {
            QJsonObject payload = good;
            payload.insert(key, value);
            return payload;
        };
        // Each of the three keys is required, and its absence alone is enough to drop the request.
        QTest::newRow("no id") << without("id");
        QTest::newRow("no plugin id") << without("plugin_id");
        QTest::newRow("no method") << without("method");
        // The types count too: a number, null, array or object is not converted to text but
        // handled as if the key were missing.
        QTest::newRow("numeric id") << with("id", 12);
        QTest::newRow("null plug-in id") << with("plugin_id", QJsonValue::Null);
        QTest::newRow("method as array") << with("method", QJsonArray{"list"});
        QTest::newRow("method as object") << with("method", QJsonObject{{"name", "list"}});
        QTest::newRow("empty") << QJsonObject();
    }
    void malformedRequestIsLoggedAndNeverAnswered()
    {
        QFETCH(QJsonObject, payload);
        connectEngine();
        LogMark mark;
        sendFrame(payload);
        QVERIFY(sendBarrierAndWait());
        // The one reply, the one call and the one preparation all belong to the barrier, so the
        // malformed request was dropped before the handler was readied.
        QCOMPARE(responses().size(), 1);
        QCOMPARE(recorder().calls.size(), size_t(1)); // the barrier
        QCOMPARE(recorder().prepared, 1);
        QVERIFY(mark.messages().contains("SyncService: invalid rpc_request — missing id/plugin_id/method"));
    }

    void otherMessageTypesAreOnlyLogged_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonObject>("direct");
        QTest::addColumn<QString>("type");
        const QJsonObject call = request("other", "notes", "list");
        // The event name supplies the message type, as "rpc:response" becomes "rpc_response". The
        // payload sent is a valid request, so only the type can be the reason for ignoring it.
        QTest::newRow("a reply of another device") << "rpc:response" << QJsonObject() << "rpc_response";
        QTest::newRow("a stream of another device") << "rpc:stream" << QJsonObject() << "rpc_stream";
        QJsonObject untyped = call;
        // From here on the rows skip the channel and hand the engine a payload directly, which
        // allows missing, non-text and unknown types.
        QTest::newRow("no type") << "" << untyped << "";
        QJsonObject numeric = call;
        // A type that isn't text reads as empty, so the log line ends right after "type=".
        numeric.insert("type", 1);
        QTest::newRow("type not a text") << "" << numeric << "";
        QJsonObject cancel = call;
        cancel.insert("type", "rpc_cancel");
        QTest::newRow("another remote-call type") << "" << cancel << "rpc_cancel";
        QJsonObject upper = call;
        upper.insert("type", "RPC_REQUEST");
        QTest::newRow("compared exactly") << "" << upper << "RPC_REQUEST";
    }
    void otherMessageTypesAreOnlyLogged()
    {
        QFETCH(QString, event);
        QFETCH(QJsonObject, direct);
        QFETCH(QString, type);
        connectEngine();
        LogMark mark;
        if (event.isEmpty())
            m_engine->webSocketDidReceiveRPC(direct);
        else
            sendFrame(request("other", "notes", "list"), event);
        // The "received" line is checked next without waiting, because it must already be there
        // once the message has been ignored.
        QTRY_VERIFY(mark.messages().contains("SyncService: ignoring RPC message type=" + type));
        QVERIFY(mark.messages().contains("SyncService: received RPC message type=" + type));
        QVERIFY(recorder().calls.empty());
        // Has to be read before the barrier below, which raises the counter itself.
        QCOMPARE(recorder().prepared, 0);
        QVERIFY(sendBarrierAndWait());
        QCOMPARE(responses().size(), 1);
    }

    // Without a socket here, so the replies show in the log.
    void pendingCallsAreFetchedAndRoutedInOrder()
    {
        // The middle entry has no method. It must be logged and skipped without stopping the rest
        // of the batch, so p3 is still routed.
        m_service->setJSON("/api/rpc/pending/",
                           QJsonDocument(QJsonArray{request("p1", "claude", "getSession"),
                                                    QJsonObject{{"id", "p2"}, {"plugin_id", "notes"}},
                                                    request("p3", "weather", "now")})
                               .toJson());
        LogMark mark;
        m_engine->fetchPendingRPCs();
        QTRY_COMPARE(mark.messages().filter("sent rpc_response").size(), 2);
        // The whole list is compared, so the order counts: both replies are logged after the last
        // call was routed, which shows that an answer given inside the handler is sent later and
        // not in the middle of the batch.
        QCOMPARE(mark.messages().filter("SyncService: "),
                 QStringList({"SyncService: processing 3 pending RPCs",
                              "SyncService: executing RPC claude.getSession (id=p1)",
                              "SyncService: invalid rpc_request — missing id/plugin_id/method",
                              "SyncService: executing RPC weather.now (id=p3)",
                              "SyncService: sent rpc_response for p1 (status=error)",
                              "SyncService: sent rpc_response for p3 (status=error)"}));
        QCOMPARE(recorder().calls.size(), size_t(2));
        QCOMPARE(recorder().calls[0].callId, QStringLiteral("p1"));
        QCOMPARE(recorder().calls[1].name, QStringLiteral("weather"));

        const QList<FakeService::Request> fetches = m_service->requests("/api/rpc/pending/");
        QCOMPARE(fetches.size(), 1);
        QCOMPARE(fetches.first().method, QByteArray("GET"));
        // The service is asked only for calls meant for this device, under the signed-in user's
        // token.
        QCOMPARE(fetches.first().query.queryItemValue("device_id"), ownDevice);
        QCOMPARE(fetches.first().header("Authorization"), "Token " + m_service->accessToken().toUtf8());
    }

    void pendingCallFetchThatGivesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("logged");
        QTest::newRow("empty") << 200 << QByteArray("[]") << true << "";
        // A wrapped list isn't unpacked: a body that is no array is treated like an empty one,
        // without a log line.
        QTest::newRow("not an array") << 200 << QByteArray(R"({"results": [{"id": "x"}]})") << true << "";
        // The logged text includes the status and the response body as received.
        QTest::newRow("server error") << 500 << QByteArray(R"({"detail": "down"})") << true
                                      << R"(SyncService: failed to fetch pending RPCs: Server error 500: {"detail": "down"})";
        QTest::newRow("signed out") << 200 << QByteArray("[]") << false
                                    << "SyncService: failed to fetch pending RPCs: Authentication required";
    }
    void pendingCallFetchThatGivesNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, signedIn);
        QFETCH(QString, logged);
        m_service->setJSON("/api/rpc/pending/", body, status);
        // Without tokens the fetch ends in an error, even though the fake is set to answer 200.
        if (!signedIn)
            AuthManager::shared().clearTokens();
        LogMark mark;
        m_engine->fetchPendingRPCs();
        // The fake answers on this thread: keep it turning until the fetch
        // has ended.
        QTRY_VERIFY(Dispatch::waitForGlobalWork(0));
        // Lets whatever the fetch left for the main thread run, so a late log line or call can't
        // slip past the checks below.
        TestEnvironment::drainMainQueue();
        const QStringList rpcLines = mark.messages().filter("SyncService: ");
        // Comparing the full list also proves that no "processing" line appeared for these
        // answers.
        QCOMPARE(rpcLines, logged.isEmpty() ? QStringList() : QStringList{logged});
        QVERIFY(recorder().calls.empty());
    }

    void streamMessagesGoOutOnTheDeviceTopic_data()
    {
        QTest::addColumn<QJsonObject>("entries");
        QTest::addColumn<bool>("fromOtherThread");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("partial output") << QJsonObject{{"content_type", "text"}, {"content", "Hel"}} << false
                                        << QJsonObject{{"id", "call-3"},
                                                       {"source_device", ownDevice},
                                                       {"content_type", "text"},
                                                       {"content", "Hel"}};
        // The engine fills in the id first and lets the entries override it, so "other" goes out
        // instead of "call-3".
        QTest::newRow("an entry replaces the id") << QJsonObject{{"id", "other"}, {"content", "lo"}} << false
                                                  << QJsonObject{{"id", "other"}, {"source_device", ownDevice}, {"content", "lo"}};
        QTest::newRow("from another thread") << QJsonObject{{"content", "!"}} << true
                                             << QJsonObject{{"id", "call-3"}, {"source_device", ownDevice}, {"content", "!"}};
    }
    void streamMessagesGoOutOnTheDeviceTopic()
    {
        QFETCH(QJsonObject, entries);
        QFETCH(bool, fromOtherThread);
        QFETCH(QJsonObject, expected);
        connectEngine();
        // Joined at once, so the captured references stay valid; as the main thread is blocked
        // meanwhile, the call must not wait for it.
        if (fromOtherThread)
            std::thread([&] { m_engine->sendRPCStream("call-3", entries); }).join();
        else
            m_engine->sendRPCStream("call-3", entries);
        QTRY_COMPARE(channel().frames("rpc:stream").size(), 1);
        const QJsonArray frame = channel().frames("rpc:stream").first();
        QCOMPARE(frame.at(2).toString(), deviceTopic);
        QCOMPARE(frame.at(4).toObject(), expected);
    }

    void engineGoneBeforeTheReplyAnswersNothing()
    {
        SyncApplication::RPCReply kept;
        // Keeps the reply closure instead of calling it, leaving the call open past the life of
        // the engine.
        recorder().answer = [&](const RoutedCall&, const SyncApplication::RPCReply& reply) { kept = reply; };
        m_engine->handleRPCRequest(request("late", "notes", "get"));
        QVERIFY(kept);
        // From here the kept closure is the last trace of the call, and using it must neither
        // touch the destroyed engine nor send anything.
        m_engine.reset();
        LogMark mark;
        std::thread([&] { kept(QJsonValue(1), std::nullopt); }).join();
        // Sending is deferred to the main thread, so the queue is run empty first; otherwise the
        // check for a missing log line would pass too early.
        TestEnvironment::drainMainQueue();
        QVERIFY(mark.messages().filter("sent rpc_response").isEmpty());
    }
};

// The test class is declared in a source file and not in a header, so the moc output has to be
// included below, after the class.
ZX_TEST_MAIN(TestSyncRemoteCalls)
#include "TestSyncRemoteCalls.moc"
