#include "IdentityRequestSigner.h"

#include "DeviceIdentity.h"
#include "Service/RequestSigner.h"

void IdentityRequestSigner::install()
{
    RequestSigner::setSigningKeyProvider([]() -> std::optional<Crypto::Ed25519Key> {
        try {
            return DeviceIdentity::shared().signingKey();
        } catch (...) {
            // Its own back-off and log cover the failure; the request goes out unsigned.
            return std::nullopt;
        }
    });
}
