// One question to the assistant's local back end answering in 10,000
// "text_delta" frames, each streamed to the asking device, the answer
// stored and replied. Goals: the whole answer under 1 s; the GUI thread
// never busy for more than 16 ms at a stretch (the longest gap between the
// ticks of a 1 ms timer on it).

#include "BenchSupport.h"
#include "Bridge/RPCHandler.h"
#include "FakeAssistantBackend.h"
#include "FakeService.h"
#include "Platform/AppPaths.h"
#include "Plugins/PluginManager.h"
#include "Service/AuthManager.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <QTimer>

namespace {

// Times "ask" calls made through the shared RPCHandler on the main thread, while the fake service
// and the fake back end each run on a thread of their own. The setup goes in order: tokens and
// address from the service, a connected SyncService, a database for the handler, then the back
// end's port passed to PluginManager. Each iteration opens a new session untimed and then runs the
// event loop until the reply arrives, with a ticker on the same loop recording the longest gap.
// The handler outlives the benchmark function and borrows its locals, so the pointers are cleared
// at the end.
constexpr int frameCount = 10000;

// A fake on a thread of its own, so that its work does not count as the
// application's.
template <class T>
class OnItsOwnThread {
public:
    // make runs on m_thread, so a QObject it creates belongs to that thread. The call blocks,
    // which means m_object is set by the time the constructor returns.
    template <class Make>
    explicit OnItsOwnThread(Make make)
    {
        m_thread.start();
        m_anchor = new QObject;
        m_anchor->moveToThread(&m_thread);
        run([&] { m_object = make(); });
    }
    // The order matters: the object is deleted on its own thread while that event loop still runs,
    // then the loop ends, and the anchor goes last because run needs it until then.
    ~OnItsOwnThread()
    {
        run([this] { delete m_object; });
        m_thread.quit();
        m_thread.wait();
        delete m_anchor;
    }
    // Blocks until work has finished, which is why callers may capture locals by reference.
    // Calling it from the fake's own thread would deadlock.
    void run(const std::function<void()>& work) { QMetaObject::invokeMethod(m_anchor, work, Qt::BlockingQueuedConnection); }
    // Gives the bare pointer, so a call through it runs on the calling thread; use it inside run
    // to stay on the fake's thread.
    T* operator->() const { return m_object; }

private:
    QThread m_thread;
    QObject* m_anchor = nullptr;
    T* m_object = nullptr;
};

// Has no time limit: a condition that never turns true keeps the benchmark here for good.
void waitUntil(const std::function<bool()>& condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

void BM_TextDeltaFrames(benchmark::State& state)
{
    OnItsOwnThread<FakeService> service([] { return new FakeService; });
    QString url, accessToken, refreshToken;
    service.run([&] {
        service->setJSON(QStringLiteral("/api/rpc/pending/"), "[]");
        service->issueTokens(7);
        url = service->baseURL().toString();
        accessToken = service->accessToken();
        refreshToken = service->refreshTokenValue();
    });
    ServiceTestSetup::serveFrom(url);
    AuthManager::shared().setTokens(accessToken, refreshToken);
    SyncService engine;
    engine.webSocket().connect();
    waitUntil([&] { return engine.webSocket().state() == WebSocketClient::State::connected; });
    const std::unique_ptr<DatabasePool> db = TestDatabase::migratedPool(QStringLiteral("bench-assistant"));
    RPCHandler& handler = RPCHandler::shared();
    handler.database = db.get();
    handler.syncService = &engine;
    handler.workspacesRoot = AppPaths::temporaryDirectory() + QStringLiteral("bench_workspaces");

    QList<FakeAssistantBackend::Step> script;
    // The shortest piece, "token 0", has 7 characters; the length check after the reply builds on
    // that.
    for (int index = 0; index < frameCount; ++index)
        script << FakeAssistantBackend::output(QStringLiteral("text_delta"), QStringLiteral("token %1").arg(index));
    script << FakeAssistantBackend::result({{"cost", 0.01}, {"turns", 1}, {"duration_ms", 900}});
    OnItsOwnThread<FakeAssistantBackend> backend([&] {
        auto* fake = new FakeAssistantBackend;
        fake->script = script;
        return fake;
    });
    quint16 port = 0;
    backend.run([&] { port = backend->port(); });
    PluginManager::shared().helperDidReceiveMessage(
        QStringLiteral(R"({"type":"backend_started","pluginId":"claude","port":%1})").arg(port));

    // Kept outside the loop, so the reported figure is the worst gap of all iterations, not of the
    // last one.
    qint64 longestBusyMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QString sessionId;
        // No event loop runs between this call and the "ask" that uses sessionId, so the answer
        // has to come before handle returns.
        handler.handle(QStringLiteral("create"), QStringLiteral("createSession"), {},
                       [&](std::optional<QJsonValue> result, std::optional<QString>) {
                           sessionId = result ? result->toObject().value(QStringLiteral("id")).toString() : QString();
                       });
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        // restart returns the milliseconds since the previous tick. If one handler holds the
        // thread for 12 ms, the next tick comes late and the gap reads about 12.
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestBusyMs = std::max(longestBusyMs, sinceTick.restart()); });
        state.ResumeTiming();

        bool replied = false;
        std::optional<QString> failure;
        qsizetype answerLength = 0;
        // Started before the ticker, since the first tick already calls restart and needs a valid
        // starting point.
        sinceTick.start();
        ticker.start();
        handler.handle(QStringLiteral("bench"), QStringLiteral("ask"),
                       {{"prompt", "Write it out"}, {"sessionId", sessionId}},
                       [&](std::optional<QJsonValue> result, std::optional<QString> error) {
                           replied = true;
                           failure = error;
                           answerLength = result ? result->toObject().value(QStringLiteral("content")).toString().size() : 0;
                       });
        waitUntil([&] { return replied; });
        ticker.stop();
        // The bound is 10,000 * 7 = 70,000 characters; all the pieces joined come to 98,890, as
        // most numbers have four digits.
        if (failure || answerLength < frameCount * 7) {
            state.SkipWithError(qPrintable(failure.value_or(QStringLiteral("short answer"))));
            break;
        }
    }
    // Five iterations make 50,000 frames, which kIsRate divides by the measured time.
    state.counters["frames_per_s"] = benchmark::Counter(double(frameCount) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["gui_busy_max_ms"] = double(longestBusyMs);
    handler.database = nullptr;
    handler.syncService = nullptr;
    handler.workspacesRoot.clear();
    engine.webSocket().disconnect();
    AuthManager::shared().clearTokens();
}
// Real time, because the main thread's CPU time would leave out the waits for the other threads.
BENCHMARK(BM_TextDeltaFrames)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
