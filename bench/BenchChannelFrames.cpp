// Incoming channel frames decoded and dispatched per second, per kind.
// Goal: 20,000 "event:change" frames a second with a 2 KB event.

#include "BenchSupport.h"
#include "Service/WebSocketClient.h"
#include "Service/WebSocketClientDelegate.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {

// Counts what arrives, as cheaply as a delegate can.
class CountingDelegate : public WebSocketClientDelegate {
public:
    // runFrames compares this with the number of frames sent, so a callback that stands for a
    // frame may add no more than one. Connecting and disconnecting are not frames and add nothing.
    qint64 count = 0;
    void webSocketDidConnect() override {}
    void webSocketDidDisconnect(const QString&) override {}
    void webSocketDidReceiveIdentityChallenge(const QString&) override { ++count; }
    void webSocketDidVerifyIdentity(const QString&) override { ++count; }
    void webSocketDidReceiveEventChange(const QString&, const SyncEvent& event) override
    {
        // Adds 1 or 0: an event decoded without its id leaves the count short, and runFrames then
        // reports an error.
        count += !event.id.isEmpty();
    }
    void webSocketDidReceiveRPC(const QJsonObject&) override { ++count; }
    void webSocketDidReceiveClaudeUpdate(const QJsonObject&) override { ++count; }
    void webSocketDidReceiveMailboxNew() override { ++count; }
};

QByteArray frame(const QString& topic, const QString& event, const QJsonObject& payload)
{
    // Built with the client's own frameText, so the benchmarks need no second copy of the frame
    // layout.
    return WebSocketClient::frameText(QJsonValue::Null, QStringLiteral("7"), topic, event, payload);
}

// An event as another device sends it, about 2 KB of JSON.
QJsonObject twoKilobyteEvent()
{
    QString content;
    // Grows by whole pieces of 57 characters, so it stops at 32 of them, 1,824 characters; the
    // other fields bring the event to its size.
    while (content.size() < 1800)
        content += QStringLiteral("e2ee:v1:QmVuY2htYXJrIGNvbnRlbnQgb2YgYSBjb3BpZWQgdGV4dA== ");
    return QJsonObject{{"id", "5f0c6e9a-2b1d-4c5e-9f7a-0d3b2c1a4e5f"},
                       {"channel", "clipboard.items"},
                       {"type", "text"},
                       {"source_device", "mac-4F2A9C1B"},
                       {"source_plugin", "clipboard"},
                       {"author", "system"},
                       {"is_deleted", false},
                       {"content", content},
                       {"content_type", "text"},
                       {"metadata", QJsonObject{{"_encrypted", "e2ee:v1:bWV0YWRhdGE="}}},
                       {"encrypted", true},
                       {"created_at", "2026-12-14T05:00:00Z"},
                       {"updated_at", "2026-12-14T05:00:00Z"}};
}

// Feeds the same text straight into handleTextMessage, with no socket in the way, and then checks
// that each frame arrived. expectsDelegate picks the counter to check: the delegate's, or the one
// behind busIncoming. No event loop runs here, so the check holds only while the client calls both
// before handleTextMessage returns.
void runFrames(benchmark::State& state, const QByteArray& text, bool expectsDelegate)
{
    WebSocketClient client;
    CountingDelegate delegate;
    client.setDelegate(&delegate);
    qint64 busCount = 0;
    client.busIncoming = [&](const QJsonObject&) { ++busCount; };
    for (auto _ : state)
        client.handleTextMessage(text);
    const qint64 reached = expectsDelegate ? delegate.count : busCount;
    // Any difference is an error, so a frame delivered twice is reported as well as a lost one.
    if (reached != qint64(state.iterations()))
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations());
    // Counts the whole frame text, envelope included, not just the payload.
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_JoinReply(benchmark::State& state)
{
    // Ignored by the dispatcher: the cost of decoding alone.
    WebSocketClient client;
    const QByteArray text = WebSocketClient::frameText(
        QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("user:42"), QStringLiteral("phx_reply"),
        QJsonObject{{"status", "ok"}, {"response", QJsonObject{}}});
    // runFrames would not do here: an ignored reply reaches neither counter, and its check would
    // report every frame as missing.
    for (auto _ : state)
        client.handleTextMessage(text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinReply);

void BM_MailboxNew(benchmark::State& state)
{
    runFrames(state, frame(QStringLiteral("user:42"), QStringLiteral("mailbox:new"), {}), true);
}
BENCHMARK(BM_MailboxNew);

void BM_EventChange2KB(benchmark::State& state)
{
    // Built once, ahead of the loop, so that only decoding and dispatching are timed and not the
    // making of the JSON.
    const QByteArray text = frame(QStringLiteral("user:42"), QStringLiteral("event:change"),
                                  QJsonObject{{"action", "create"}, {"event", twoKilobyteEvent()}});
    // The size of the complete frame, to read next to the rate, since the event's 2 KB is only
    // approximate.
    state.counters["frame_bytes"] = double(text.size());
    runFrames(state, text, true);
}
BENCHMARK(BM_EventChange2KB);

void BM_BusMessage(benchmark::State& state)
{
    const QJsonObject message{{"id", "b7e1"},      {"to", "broadcast"},
                              {"plugin", "clipboard"}, {"kind", "data"},
                              {"topic", "items"},   {"from", "mac-4F2A9C1B"},
                              {"payload", QJsonObject{{"id", "c1"}, {"type", "text"}, {"content", "hello"}}},
                              {"ts", 1765688400}};
    // The false makes runFrames check busCount, as a "msg" on a bus topic goes to busIncoming and
    // not to the delegate.
    runFrames(state, frame(QStringLiteral("bus:42"), QStringLiteral("msg"), message), false);
}
BENCHMARK(BM_BusMessage);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
