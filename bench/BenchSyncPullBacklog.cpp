// Mail that piled up while this device was off: 200 clipboard texts of
// 700 KB each, sealed with the account's content key, which the relay on
// loopback answers in one pending answer of some 190 MB, far over the
// 64 MiB cap on one envelope. The pull at the real caps: from its start
// until every text is stored and the cursor acknowledged after the last
// one (goal: all 200 stored, under 30 s), and this process's memory peak
// over its start. The pull holds one envelope and a batch of events, not
// the answer; the peak also holds the clipboard history reloaded with the
// 200 texts (some 280 MB as Qt strings) and the database's cache. The
// relay runs in a process of its own.

#include "AccountKeys.h"
#include "BenchSupport.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Keys/E2EEFieldSealer.h"
#include "Platform/UserDefaults.h"
#include "PeerTexts.h"
#include "RelayProcess.h"
#include "Service/EventConversion.h"
#include "Sync/SyncService.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

constexpr int kEvents = 200;
constexpr int kTextSize = 700 * 1000;
constexpr int kSeedBatch = 10;
const QString kSelf = QStringLiteral("mac-BENCH001");
const QString kPeer = QStringLiteral("mac-A");
const QByteArray kContentKey(32, 'k');

void seed(FakeService& relay, const QString& token)
{
    PeerTexts{kPeer, kContentKey, kEvents, kTextSize, kSeedBatch, QJsonObject{}}.post(relay, token);
}

// A line of /proc/self/status in KiB.
qint64 statusKiB(const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}

qint64 storedCount()
{
    return DatabaseManager::shared().dbPool().read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE sourceDevice = ?"), {kPeer})
            .toLongLong();
    });
}

void BM_PullBacklogOverTheCap(benchmark::State& state)
{
    SyncService sync;
    const qint64 startKiB = statusKiB("VmRSS");
    for (auto _ : state) {
        state.PauseTiming();
        UserDefaults::shared().remove(QLatin1String(SyncService::mailboxCursorKey));
        DatabaseManager::shared().dbPool().write([](Database& db) { db.execute(QStringLiteral("DELETE FROM event")); });
        state.ResumeTiming();

        bool done = false;
        sync.performIncrementalSync([&done] { done = true; });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);

        state.PauseTiming();
        if (const qint64 stored = storedCount(); stored != kEvents) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 of %2 texts stored").arg(stored).arg(kEvents)));
            break;
        }
        if (sync.skippedOversizedEnvelopes() != 0) {
            state.SkipWithError("texts under the cap were skipped");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["texts"] = double(kEvents);
    state.counters["cursor"] =
        double(UserDefaults::shared().optionalInteger(QLatin1String(SyncService::mailboxCursorKey)).value_or(0));
    state.counters["peak_over_start_MiB"] = double(statusKiB("VmHWM") - startKiB) / 1024.0;
}
BENCHMARK(BM_PullBacklogOverTheCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return RelayProcess::runSignedIn<QGuiApplication>(argc, argv, kSelf, seed, [] {
        accountKeys(kContentKey);
        ClipboardManager::shared();
    });
}
