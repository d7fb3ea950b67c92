// The costs of sealing and opening content and of deriving a password key:
// AES-256-GCM on a 2 KB text (goal under 50 µs) and a 10 MB blob (goal under
// 50 ms), and PBKDF2-HMAC-SHA256 at the 600,000 iterations of a sign-in.

#include "BenchSupport.h"
#include "Platform/Crypto.h"

#include <QCoreApplication>

namespace {

constexpr qsizetype kTextSize = 2 * 1024;
constexpr qsizetype kBlobSize = 10 * 1024 * 1024;
constexpr quint32 kPasswordIterations = 600'000;

const QByteArray& key()
{
    static const QByteArray bytes = *Crypto::randomBytes(32);
    return bytes;
}

void BM_AesGcmSeal(benchmark::State& state)
{
    const QByteArray plaintext = *Crypto::randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::aesGcmSeal(key(), plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(kTextSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesGcmSeal)->Arg(kBlobSize)->Unit(benchmark::kMillisecond);

void BM_AesGcmOpen(benchmark::State& state)
{
    const QByteArray box = *Crypto::aesGcmSeal(key(), *Crypto::randomBytes(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::aesGcmOpen(key(), box));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmOpen)->Arg(kTextSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesGcmOpen)->Arg(kBlobSize)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2PasswordKey(benchmark::State& state)
{
    const QByteArray salt = *Crypto::randomBytes(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::pbkdf2HmacSha256("correct horse battery staple", salt, kPasswordIterations, 32));
}
BENCHMARK(BM_Pbkdf2PasswordKey)->Unit(benchmark::kMillisecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
