#pragma once

#include "KeychainKind.h"

// The vault: the protected store the application's items move into. Its
// items carry the vault's access group and their class. An update of an
// absent item answers itemNotFound and creates nothing (the router adds).
// A missingEntitlement answer marks the vault refused for the process
// (`KeyVault::noteEntitlementMissing`) and is passed on. Over
// `KeyVault::vaultStore()` unless given another store.
class VaultKeychain : public KeychainKind {
public:
    VaultKeychain();
    explicit VaultKeychain(RawKeychain& store);

protected:
    OSStatus answered(OSStatus status) const override;
};
