#include "IdentityReport.h"

#include "Keys/DeviceIdentity.h"
#include "Keys/KeyLoadError.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Service/SyncConfiguration.h"

namespace {

// The raw public key in standard base64, or empty when the key cannot be
// had (an unreadable keychain, or OpenSSL unable to make one).
template <typename Load>
QString publicKeyText(Load load)
{
    try {
        return Base64::encode(load().publicKey());
    } catch (const KeyLoadError&) {
    } catch (const CryptoError&) {
    }
    return QString();
}

} // namespace

QJsonObject IdentityReport::build(DeviceIdentity& identity)
{
    const QString fingerprint = identity.fingerprint().value_or(unavailable);
    const QString signing = publicKeyText([&] { return identity.signingKey(); });
    const QString agreement = publicKeyText([&] { return identity.agreementKey(); });
    return {{QStringLiteral("device_id"), SyncConfiguration::deviceID()},
            {QStringLiteral("fingerprint"), fingerprint},
            {QStringLiteral("ed25519_pk"), signing},
            {QStringLiteral("x25519_pk"), agreement}};
}

void IdentityReport::send(const PageReply& reply, DeviceIdentity& identity)
{
    Dispatch::globalAsync([reply, identity = &identity] {
        const QJsonObject report = build(*identity);
        reply.later(QStringLiteral("identityState"), {report});
    });
}
