/*
 * Builds the bytes a request is signed over and, when every ingredient is at hand, signs them and
 * puts the result on the request as headers. Signing gathers the token's user id, the URL path,
 * the time, a nonce and the key, and gives up with false at the first that is missing. The two
 * replaceable hooks are shared by the whole process and guarded by one lock, which is held just
 * long enough to copy or replace them.
 */
#include "RequestSigner.h"

#include "AuthManager.h"
#include "ServiceConstants.h"
#include "SyncConfiguration.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/FieldEncoding.h"

#include <QUrl>
#include <mutex>

namespace {
constexpr qsizetype kNonceSize = 16;

std::mutex& hookLock()
{
    static std::mutex lock;
    return lock;
}
RequestSigner::SigningKeyProvider& keyProvider()
{
    static RequestSigner::SigningKeyProvider provider;
    return provider;
}
RequestSigner::RandomSource& randomSource()
{
    static RequestSigner::RandomSource source;
    return source;
}
} // namespace

void RequestSigner::setSigningKeyProvider(SigningKeyProvider provider)
{
    std::lock_guard guard(hookLock());
    keyProvider() = std::move(provider);
}

void RequestSigner::setRandomSource(RandomSource source)
{
    std::lock_guard guard(hookLock());
    randomSource() = std::move(source);
}

QByteArray RequestSigner::message(qint64 userID, const QString& deviceID, const QByteArray& method,
                                  const QByteArray& path, const QByteArray& timestamp, const QByteArray& nonce)
{
    // A GET of /api/x at second 1700000000 gives "GET\n/api/x\n1700000000\n" and then the nonce
    // text. The verifier must rebuild these bytes exactly, so a change of order or separator
    // breaks every signature.
    const QByteArray canonical = method + '\n' + path + '\n' + timestamp + '\n' + nonce;
    QByteArray bytes = ServiceConstants::signatureContextLabel;
    bytes += ServiceConstants::requestSignaturePurpose;
    bytes += FieldEncoding::lengthPrefixed(QByteArray::number(userID));
    bytes += FieldEncoding::lengthPrefixed(deviceID.toUtf8());
    bytes += FieldEncoding::lengthPrefixed(canonical);
    return bytes;
}

bool RequestSigner::sign(QNetworkRequest& request, const QByteArray& method)
{
    const std::optional<QString> token = AuthManager::shared().accessToken();
    if (!token)
        return false;
    // The id is read from the token copy taken above, so a token change in between can't mix two
    // users.
    const std::optional<qint64> userID = AuthManager::userID(*token);
    if (!userID)
        return false;
    const QUrl url = request.url();
    if (!url.isValid())
        return false;
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const QByteArray timestamp = QByteArray::number(Clock::now().toSecsSinceEpoch());

    SigningKeyProvider provider;
    RandomSource random;
    {
        // Both hooks are copied out and called after the lock is released: the mutex isn't
        // recursive, so a hook that called a setter under it would deadlock.
        std::lock_guard guard(hookLock());
        provider = keyProvider();
        random = randomSource();
    }
    const std::optional<QByteArray> nonceBytes = random ? random(kNonceSize) : Crypto::randomBytes(kNonceSize);
    if (!nonceBytes || nonceBytes->size() != kNonceSize || !provider)
        return false;
    // The nonce is signed as this encoded text, the same text the header carries, not as the raw
    // 16 bytes.
    const QByteArray nonce = Base64::encode(*nonceBytes).toLatin1();
    const QByteArray verb = method.isEmpty() ? QByteArrayLiteral("GET") : method.toUpper();

    std::optional<Crypto::Ed25519Key> key;
    try {
        key = provider();
    } catch (...) {
        // The key holder records and logs its own failures.
    }
    if (!key)
        return false;
    // Read once for both the signature and the header: a rotation between two reads would make
    // them disagree.
    const QString deviceID = SyncConfiguration::deviceID();
    const std::optional<QByteArray> signature =
        key->sign(message(*userID, deviceID, verb, path, timestamp, nonce));
    if (!signature)
        return false;

    // Headers are set after the last step that can fail, so a false return leaves the request as
    // it came.
    request.setRawHeader("X-Device-Id", deviceID.toUtf8());
    request.setRawHeader("X-Device-Ts", timestamp);
    request.setRawHeader("X-Device-Nonce", nonce);
    request.setRawHeader("X-Device-Sig", Base64::encode(*signature).toLatin1());
    request.setRawHeader("X-Device-Pk", Base64::encode(key->publicKey()).toLatin1());
    return true;
}
