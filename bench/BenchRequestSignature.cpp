// The cost of signing one REST request with the device identity key held
// in memory (goal under 100 µs): the token's user id, a nonce, the message
// and the Ed25519 signature, and the five headers.

#include "BenchSupport.h"
#include "Platform/Crypto.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"

#include <QCoreApplication>
#include <QNetworkRequest>

namespace {

QString accessToken()
{
    const QByteArray claims = R"({"token_type":"access","exp":4000000000,"jti":"b1","user_id":4242})";
    return QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.")
           + QString::fromLatin1(claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
           + QStringLiteral(".c2ln");
}

void BM_SignRequest(benchmark::State& state)
{
    const Crypto::Ed25519Key key = *Crypto::Ed25519Key::generate();
    RequestSigner::setSigningKeyProvider([key] { return std::optional(key); });
    AuthManager::shared().setTokens(accessToken(), QStringLiteral("refresh"));
    const QNetworkRequest prepared(QUrl("https://sync.example/api/mailbox/pending/?device_id=mac-1&after=10"));
    for (auto _ : state) {
        QNetworkRequest request = prepared;
        benchmark::DoNotOptimize(RequestSigner::sign(request, "GET"));
    }
    AuthManager::shared().clearTokens();
    RequestSigner::setSigningKeyProvider({});
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
