#pragma once

#include "Platform/RawKeychain.h"

// The vault: the protected store the application's items move into. Its
// items carry the vault's access group and their class. An update of an
// absent item answers itemNotFound and creates nothing (the router adds).
// A missingEntitlement answer marks the vault refused for the process
// (`KeyVault::noteEntitlementMissing`) and is passed on. Over
// `KeyVault::vaultStore()` unless given another store.
class VaultKeychain : public RawKeychain {
public:
    VaultKeychain() = default;
    explicit VaultKeychain(RawKeychain& store) : m_store(&store) {}

    KeychainRead read(const VaultItem& item) override;
    QStringList list(const QString& service) override;
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override;
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
    OSStatus remove(const VaultItem& item) override;

private:
    RawKeychain& store() const;
    static OSStatus noted(OSStatus status);
    RawKeychain* m_store = nullptr;
};
