// A plug-in's or another device's clipboard.list(50) over a history of
// 100,000 stored events: the namespace's own work (query, entries) and the
// whole headless call through the device proxy, its answer delivered.
// Goal: under 2 ms a call.

#include "BenchSupport.h"
#include "Bridge/ClipboardNamespace.h"
#include "Bridge/PluginBridge.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/RecordMapping.h"
#include "Platform/UserDefaults.h"

#include <QApplication>
#include <QJsonArray>
#include <QRandomGenerator>

namespace {

constexpr int kEvents = 100'000;

// Inserts the whole history inside a single write on the shared pool, the same one
// BM_ClipboardNamespaceList hands to its call.
void fillStore()
{
    // The fixed seed keeps the texts identical from run to run, so timings stay comparable.
    QRandomGenerator random(20261214);
    const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    DatabaseManager::shared().dbPool().write([&](Database& db) {
        for (int index = 0; index < kEvents; ++index) {
            QStringList words;
            // Gives 4 to 33 words per text; count is drawn once, in the loop's initializer.
            for (int word = 0, count = 4 + int(random.bounded(30)); word < count; ++word)
                words << everydayWords().at(int(random.bounded(quint32(everydayWords().size()))));
            // Rows go in oldest first, 30 seconds apart: index 2 is stamped 00:01:00. Every 25th
            // is a favorite, 4,000 in total.
            Records::insert(db, clipboardTextEvent(words.join(u' '), start.addSecs(index * 30),
                                                   QJsonObject{{QStringLiteral("isFavorite"), index % 25 == 0}}));
        }
    });
}

const QJsonObject listArgs{{QStringLiteral("limit"), 50}};

void BM_ClipboardNamespaceList(benchmark::State& state)
{
    const std::shared_ptr<PluginBridge> proxy = PluginBridge::deviceProxy();
    qsizetype rows = 0;
    // Built once and reused by each iteration. The callback writes to rows by reference, with -1
    // standing for an answer without a result, and the check right after handle() relies on the
    // answer arriving before handle() returns.
    const NamespaceCall call(proxy, ClipboardManager::shared(), DatabaseManager::shared().dbPool(),
                             [&](std::optional<QString>, std::optional<QJsonValue> result) {
                                 rows = result ? result->toArray().size() : -1;
                             });
    for (auto _ : state) {
        ClipboardNamespace(call).handle(QStringLiteral("list"), listArgs);
        if (rows != 50)
            state.SkipWithError("clipboard.list did not answer 50 rows");
    }
}
BENCHMARK(BM_ClipboardNamespaceList)->Unit(benchmark::kMicrosecond);

void BM_HeadlessClipboardList(benchmark::State& state)
{
    const std::shared_ptr<PluginBridge> proxy = PluginBridge::deviceProxy();
    for (auto _ : state) {
        bool answered = false;
        qsizetype rows = 0;
        proxy->handleRPC(QStringLiteral("clipboard"), QStringLiteral("list"), listArgs,
                         [&](std::optional<QString>, std::optional<QJsonValue> result) {
                             answered = true;
                             rows = result ? result->toArray().size() : -1;
                         });
        // The answer may come through the event loop, so it is pumped here. Waiting also keeps
        // answered and rows, which the callback holds by reference, alive until it has run.
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (rows != 50)
            state.SkipWithError("clipboard.list did not answer 50 rows");
    }
}
BENCHMARK(BM_HeadlessClipboardList)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Must precede the creation of the QApplication, which picks its platform plugin then; a value
    // already set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return runBenchmarks<QApplication>(argc, argv, [] {
        fillStore();
        // Touched once the events are stored, so its first-use setup stays out of the timed loops.
        ClipboardManager::shared();
    });
}
