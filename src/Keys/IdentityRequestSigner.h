#pragma once

// Lends this machine's identity key to the service client's request
// signature, which cannot reach the Keys layer itself.
class IdentityRequestSigner {
public:
    // Installs DeviceIdentity::shared()'s signing key as the key of
    // RequestSigner; a key that cannot be loaded leaves requests unsigned.
    static void install();
};
