// The record of received pictures refused for their size: one refusal, and
// one lookup (the check before each blob fetch), with none, 8,000 and the
// bound of 10,000 refusals already held. Goal: neither grows with the list.
// The settings array it replaced rewrote the whole settings file at every
// refusal: 27 refusals a second at 8,000 held.

#include "BenchSupport.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"

#include <QCoreApplication>

namespace {

std::unique_ptr<DatabasePool> poolHolding(int held)
{
    auto pool = TestDatabase::migratedPool(QStringLiteral("refused-%1").arg(held));
    pool->write([&](Database& db) {
        for (int n = 0; n < held; ++n)
            db.execute(QStringLiteral("INSERT INTO refusedMedia (eventId) VALUES (?)"),
                       {QStringLiteral("held-%1").arg(n)});
    });
    return pool;
}

void BM_RememberRefusedMedia(benchmark::State& state)
{
    const auto pool = poolHolding(int(state.range(0)));
    int n = 0;
    for (auto _ : state)
        SyncService::rememberRefusedMedia(QStringLiteral("new-%1").arg(n++), *pool);
}
BENCHMARK(BM_RememberRefusedMedia)->Arg(0)->Arg(8000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Alternately an id held and one that is not.
void BM_IsRefusedMedia(benchmark::State& state)
{
    const int held = int(state.range(0));
    const auto pool = poolHolding(held);
    int n = 0;
    for (auto _ : state) {
        const QString id = n % 2 || held == 0 ? QStringLiteral("absent-%1").arg(n) : QStringLiteral("held-%1").arg(n % held);
        benchmark::DoNotOptimize(SyncService::isRefusedMedia(id, *pool));
        ++n;
    }
}
BENCHMARK(BM_IsRefusedMedia)->Arg(0)->Arg(8000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Iterations(5000);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
