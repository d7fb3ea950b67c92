// The push of 10,000 unsynced clipboard texts of about 2 KB each, sealed
// with the account's content key, to the relay mailbox on loopback, from
// the push's start to the last row marked synced (goal under 5 s). The
// relay runs in a process of its own; its CPU time during the push is
// reported apart, as is this process's.

#include "AccountKeys.h"
#include "BenchSupport.h"
#include "Database/RecordMapping.h"
#include "RelayProcess.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <sys/resource.h>

namespace {

constexpr int kEvents = 10000;
constexpr int kTextSize = 2048;
const QString kSelf = QStringLiteral("mac-BENCH001");

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void insertTexts(DatabasePool& pool)
{
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    pool.write([&](Database& db) {
        for (int i = 0; i < kEvents; ++i) {
            EventRecord event = clipboardTextEvent(everydayText(i, kTextSize), base.addSecs(i), QJsonObject{{"app", "Terminal"}});
            event.sourceDevice = kSelf;
            Records::insert(db, event);
        }
    });
}

qint64 unsyncedCount(DatabasePool& pool)
{
    return pool.read([](Database& db) {
        return db.fetchAll(QStringLiteral("SELECT COUNT(*) AS n FROM event WHERE synced = 0"))
            .front()
            .value(QStringLiteral("n"))
            .toLongLong();
    });
}

void BM_PushSealedEvents(benchmark::State& state)
{
    const auto pool = TestDatabase::migratedPool(QStringLiteral("push"));
    insertTexts(*pool);
    SyncService sync;
    sync.pushDatabase = pool.get();
    sync.pushKeys = &accountKeys(QByteArray(32, 'k'));
    sync.pushAudioDirectory = TestEnvironment::root();

    double relaySeconds = 0;
    double clientSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pool->write([](Database& db) { db.execute(QStringLiteral("UPDATE event SET synced = 0")); });
        const double relayBefore = RelayProcess::cpuSeconds();
        const double clientBefore = processCpuSeconds();
        state.ResumeTiming();

        sync.pushUnsyncedItems();
        // The push runs off the main thread and hands its end back here.
        while (sync.isPushingUnsynced())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);

        state.PauseTiming();
        relaySeconds += RelayProcess::cpuSeconds() - relayBefore;
        clientSeconds += processCpuSeconds() - clientBefore;
        if (const qint64 left = unsyncedCount(*pool)) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 rows left unsynced").arg(left)));
            break;
        }
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    state.counters["envelopes_per_s"] = benchmark::Counter(double(kEvents) * iterations, benchmark::Counter::kIsRate);
    state.counters["relay_cpu_s"] = relaySeconds / iterations;
    state.counters["client_cpu_s"] = clientSeconds / iterations;
}
// Each push adds 10,000 envelopes to the relay's record, which it scans for
// every new id: one push into an empty relay keeps the runs alike.
BENCHMARK(BM_PushSealedEvents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return RelayProcess::runSignedIn<QCoreApplication>(argc, argv, kSelf);
}
