// The content key manager's sealed forms: a 2 KB text sealed and opened
// (goal under 50 µs), a 10 MB blob opened as a "ZPX1" blob and as a plain
// combined box (goal under 50 ms), and the password key derivation at the
// 600,000 iterations of a sign-in.

#include "BenchSupport.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainKeyStore.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>

namespace {

constexpr qsizetype kTextSize = 2 * 1024;
constexpr qsizetype kBlobSize = 10 * 1024 * 1024;
constexpr quint32 kBlobEpoch = 7;

const QByteArray& contentKey()
{
    static const QByteArray bytes = *Crypto::randomBytes(32);
    return bytes;
}

const QByteArray& epochKey()
{
    static const QByteArray bytes = *Crypto::randomBytes(32);
    return bytes;
}

// At key version 2 with the content key, and a ring that holds the blob
// epoch's key; the ring is loaded before the first measurement.
E2EEManager& manager()
{
    static E2EEManager* instance = [] {
        UserDefaults::shared().set(QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion"), 2);
        const VaultRouter router(E2EEManager::keychainService);
        router.write(contentKey(), QStringLiteral("encryptionKey"));
        const QJsonObject ring{{QString::number(kBlobEpoch), Base64::encode(epochKey())}};
        router.write(QJsonDocument(ring).toJson(QJsonDocument::Compact), QStringLiteral("keyring"));
        auto* created = new E2EEManager(std::make_unique<KeychainKeyStore>(router), UserDefaults::shared());
        created->loadRing();
        return created;
    }();
    return *instance;
}

QString text()
{
    return QString::fromLatin1(Crypto::randomBytes(kTextSize / 2)->toHex());
}

void BM_EncryptString(benchmark::State& state)
{
    const QString plain = text();
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().encryptString(plain));
    state.SetBytesProcessed(state.iterations() * kTextSize);
}
BENCHMARK(BM_EncryptString)->Unit(benchmark::kMicrosecond);

void BM_DecryptString(benchmark::State& state)
{
    const QString sealed = *manager().encryptString(text());
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().decryptString(sealed));
    state.SetBytesProcessed(state.iterations() * kTextSize);
}
BENCHMARK(BM_DecryptString)->Unit(benchmark::kMicrosecond);

// The epoch text form other devices write.
void BM_DecryptEpochText(benchmark::State& state)
{
    const QByteArray box = *Crypto::aesGcmSeal(epochKey(), text().toUtf8());
    const QString sealed = QStringLiteral("e2ee:v3:%1:").arg(kBlobEpoch) + Base64::encode(box);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().decryptString(sealed));
    state.SetBytesProcessed(state.iterations() * kTextSize);
}
BENCHMARK(BM_DecryptEpochText)->Unit(benchmark::kMicrosecond);

void BM_OpenBlobHeader(benchmark::State& state)
{
    QByteArray header("ZPX1");
    header.append(char(0)).append(char(0)).append(char(0)).append(char(kBlobEpoch)).append(char(1));
    const QByteArray box = *Crypto::aesGcmSeal(epochKey(), *Crypto::randomBytes(kBlobSize), header);
    const QByteArray sealed = header + box;
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().openBlob(sealed));
    state.SetBytesProcessed(state.iterations() * kBlobSize);
}
BENCHMARK(BM_OpenBlobHeader)->Unit(benchmark::kMillisecond);

// A plain combined box under the content key: the first attempt opens it.
void BM_OpenBlobCombinedBox(benchmark::State& state)
{
    const QByteArray sealed = *Crypto::aesGcmSeal(contentKey(), *Crypto::randomBytes(kBlobSize));
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().openBlob(sealed));
    state.SetBytesProcessed(state.iterations() * kBlobSize);
}
BENCHMARK(BM_OpenBlobCombinedBox)->Unit(benchmark::kMillisecond);

void BM_DeriveKey(benchmark::State& state)
{
    const QByteArray salt = *Crypto::randomBytes(16);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager().deriveKey(QStringLiteral("correct horse battery staple"), salt));
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
