/*
 * Makes update create missing items by trying update, then add, then update again on the same
 * store.
 */
#include "LegacyKeychain.h"

#include "KeyVault.h"

LegacyKeychain::LegacyKeychain() : KeychainKind(nullptr, &KeyVault::loginStore) {}

LegacyKeychain::LegacyKeychain(RawKeychain& store) : KeychainKind(&store, &KeyVault::loginStore) {}

OSStatus LegacyKeychain::update(const QByteArray& bytes, const VaultItem& item)
{
    const OSStatus status = store().update(bytes, item);
    if (status != KeychainStatus::itemNotFound)
        return status;
    const OSStatus added = store().add(bytes, item);
    // Tried once more, not in a loop: if the item has vanished again, the caller gets that second
    // update's status.
    if (added == KeychainStatus::duplicateItem)
        return store().update(bytes, item);
    return added;
}
