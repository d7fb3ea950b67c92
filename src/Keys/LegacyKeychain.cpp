#include "LegacyKeychain.h"

#include "KeyVault.h"

RawKeychain& LegacyKeychain::store() const
{
    // Asked on every call, so that a store installed later is the one used.
    return m_store ? *m_store : KeyVault::loginStore();
}

KeychainRead LegacyKeychain::read(const VaultItem& item)
{
    return store().read(item);
}

QStringList LegacyKeychain::list(const QString& service)
{
    return store().list(service);
}

OSStatus LegacyKeychain::add(const QByteArray& bytes, const VaultItem& item)
{
    return store().add(bytes, item);
}

OSStatus LegacyKeychain::update(const QByteArray& bytes, const VaultItem& item)
{
    const OSStatus status = store().update(bytes, item);
    if (status != KeychainStatus::itemNotFound)
        return status;
    const OSStatus added = store().add(bytes, item);
    if (added == KeychainStatus::duplicateItem)
        return store().update(bytes, item);
    return added;
}

OSStatus LegacyKeychain::remove(const VaultItem& item)
{
    return store().remove(item);
}
