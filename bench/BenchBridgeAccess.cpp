// One access decision with 1,000 grants in the scope store's cache (goal:
// under 1 µs): a caller whose grant matches, one refused on a dotted target,
// one let in through the namespace fallback, and a caller that holds 100 of
// the grants itself and is refused after walking them all.

#include "BenchSupport.h"
#include "Bridge/AccessDecision.h"
#include "Plugins/ScopeStore.h"
#include "Plugins/ScopeSubject.h"
#include "TestDatabase.h"

#include <QCoreApplication>

namespace {

struct Fixture {
    std::unique_ptr<DatabasePool> pool = TestDatabase::migratedPool(QStringLiteral("bench-access"));
    ScopeStore store{*pool};

    Fixture()
    {
        // 100 plug-ins with 9 grants each, and one plug-in holding 100.
        for (int plugin = 0; plugin < 100; ++plugin) {
            for (int channel = 0; channel < 9; ++channel) {
                store.grant(ScopeSubject::plugin(QStringLiteral("plugin-%1").arg(plugin)),
                            QStringLiteral("space%1.channel%2").arg(channel).arg(plugin), ScopeMode::read,
                            QStringLiteral("manifest"));
            }
        }
        for (int channel = 0; channel < 100; ++channel) {
            store.grant(ScopeSubject::plugin(QStringLiteral("hoarder")), QStringLiteral("hoard%1.items").arg(channel),
                        ScopeMode::write, QStringLiteral("user"));
        }
        (void)store.loadIfNeeded();
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void run(benchmark::State& state, const QString& pluginId, const QString& target, ScopeMode mode, bool expected)
{
    const AccessDecision decision(pluginId, false, false, fixture().store);
    if (decision.checkAccess(target, mode) != expected) {
        state.SkipWithError("unexpected decision");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decision.checkAccess(target, mode));
}

void BM_CheckAccessGranted(benchmark::State& state)
{
    run(state, QStringLiteral("plugin-42"), QStringLiteral("space8.channel42"), ScopeMode::read, true);
}

void BM_CheckAccessDottedRefused(benchmark::State& state)
{
    run(state, QStringLiteral("plugin-42"), QStringLiteral("space8.other"), ScopeMode::read, false);
}

void BM_CheckAccessNamespaceFallback(benchmark::State& state)
{
    run(state, QStringLiteral("plugin-42"), QStringLiteral("space8"), ScopeMode::read, true);
}

void BM_CheckAccessRefusedAfterHundredGrants(benchmark::State& state)
{
    run(state, QStringLiteral("hoarder"), QStringLiteral("elsewhere"), ScopeMode::read, false);
}

BENCHMARK(BM_CheckAccessGranted);
BENCHMARK(BM_CheckAccessDottedRefused);
BENCHMARK(BM_CheckAccessNamespaceFallback);
BENCHMARK(BM_CheckAccessRefusedAfterHundredGrants);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
