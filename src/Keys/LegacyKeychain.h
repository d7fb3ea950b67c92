#pragma once

#include "KeychainKind.h"

// The login store, where older versions kept the application's items. An
// update of an absent item creates it. Over `KeyVault::loginStore()` unless
// given another store.
class LegacyKeychain : public KeychainKind {
public:
    LegacyKeychain();
    explicit LegacyKeychain(RawKeychain& store);

    // itemNotFound adds instead; when another writer created the item in
    // between (duplicateItem), updates once more.
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
};
