/*
 * Ties the shared keychain code to the vault's store and watches its statuses for a missing
 * entitlement.
 */
#include "VaultKeychain.h"

#include "KeyVault.h"

VaultKeychain::VaultKeychain() : KeychainKind(nullptr, &KeyVault::vaultStore) {}

VaultKeychain::VaultKeychain(RawKeychain& store) : KeychainKind(&store, &KeyVault::vaultStore) {}

OSStatus VaultKeychain::answered(OSStatus status) const
{
    if (status == KeychainStatus::missingEntitlement)
        KeyVault::noteEntitlementMissing();
    return status;
}
