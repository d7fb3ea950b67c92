// The pull of 10,000 clipboard texts of about 2 KB each, sealed with the
// account's content key, that another device left at the relay mailbox on
// loopback: from the pull's start until every event is stored here and the
// pull has ended (goal under 5 s). Beside it, the GUI thread's longest busy
// stretch during the pull (goal never over 16 ms). The relay runs in a
// process of its own; its CPU time is reported apart.

#include "AccountKeys.h"
#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Keys/E2EEFieldSealer.h"
#include "PeerTexts.h"
#include "RelayProcess.h"
#include "Service/EventConversion.h"
#include "Sync/SyncService.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

namespace {

constexpr int kEvents = 10000;
constexpr int kTextSize = 2048;
constexpr int kSeedBatch = 100;
const QString kSelf = QStringLiteral("mac-BENCH001");
const QString kPeer = QStringLiteral("mac-A");
const QByteArray kContentKey(32, 'k');

void seed(FakeService& relay, const QString& token)
{
    PeerTexts{kPeer, kContentKey, kEvents, kTextSize, kSeedBatch, QJsonObject{{"app", "Terminal"}}}.post(relay, token);
}

// The longest stretch the main thread was kept from a 1 ms heartbeat while
// it is watched: a busy stretch delays the next beat by its length.
class BusyWatch {
public:
    BusyWatch()
    {
        m_heartbeat.setTimerType(Qt::PreciseTimer);
        m_heartbeat.setInterval(1);
        QObject::connect(&m_heartbeat, &QTimer::timeout, [this] {
            m_longestGapNs = std::max(m_longestGapNs, m_sinceBeat.nsecsElapsed());
            m_sinceBeat.start();
        });
        m_sinceBeat.start();
        m_heartbeat.start();
    }
    double longestMs() const { return std::max(0.0, double(m_longestGapNs) / 1e6 - 1.0); }

private:
    QTimer m_heartbeat;
    QElapsedTimer m_sinceBeat;
    qint64 m_longestGapNs = 0;
};

qint64 storedCount()
{
    return DatabaseManager::shared().dbPool().read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE sourceDevice = ?"), {kPeer})
            .toLongLong();
    });
}

void BM_PullSealedEvents(benchmark::State& state)
{
    SyncService sync;
    double longestBusyMs = 0;
    double relaySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round receives everything again, into an empty history.
        UserDefaults::shared().remove(QLatin1String(SyncService::mailboxCursorKey));
        DatabaseManager::shared().dbPool().write(
            [](Database& db) { db.execute(QStringLiteral("DELETE FROM event")); });
        const double relayBefore = RelayProcess::cpuSeconds();
        state.ResumeTiming();

        bool done = false;
        {
            const BusyWatch watch;
            sync.performIncrementalSync([&done] { done = true; });
            while (!done)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            longestBusyMs = std::max(longestBusyMs, watch.longestMs());
        }

        state.PauseTiming();
        relaySeconds += RelayProcess::cpuSeconds() - relayBefore;
        if (const qint64 stored = storedCount(); stored != kEvents) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 of %2 events stored").arg(stored).arg(kEvents)));
            break;
        }
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    state.counters["envelopes_per_s"] = benchmark::Counter(double(kEvents) * iterations, benchmark::Counter::kIsRate);
    state.counters["gui_longest_busy_ms"] = longestBusyMs;
    state.counters["relay_cpu_s"] = relaySeconds / iterations;
}
BENCHMARK(BM_PullSealedEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return RelayProcess::runSignedIn<QGuiApplication>(argc, argv, kSelf, seed, [] {
        accountKeys(kContentKey);
        // As at launch, before any pull.
        ClipboardManager::shared();
    });
}
