#include "VaultKeychain.h"

#include "KeyVault.h"

RawKeychain& VaultKeychain::store() const
{
    // Asked on every call, so that a store installed later is the one used.
    return m_store ? *m_store : KeyVault::vaultStore();
}

OSStatus VaultKeychain::noted(OSStatus status)
{
    if (status == KeychainStatus::missingEntitlement)
        KeyVault::noteEntitlementMissing();
    return status;
}

KeychainRead VaultKeychain::read(const VaultItem& item)
{
    KeychainRead answer = store().read(item);
    if (answer.isUnavailable())
        noted(answer.status());
    return answer;
}

QStringList VaultKeychain::list(const QString& service)
{
    return store().list(service);
}

OSStatus VaultKeychain::add(const QByteArray& bytes, const VaultItem& item)
{
    return noted(store().add(bytes, item));
}

OSStatus VaultKeychain::update(const QByteArray& bytes, const VaultItem& item)
{
    return noted(store().update(bytes, item));
}

OSStatus VaultKeychain::remove(const VaultItem& item)
{
    return noted(store().remove(item));
}
