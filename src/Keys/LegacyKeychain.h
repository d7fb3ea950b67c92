#pragma once

#include "Platform/RawKeychain.h"

// The login store, where older versions kept the application's items. An
// update of an absent item creates it. Over `KeyVault::loginStore()` unless
// given another store; holds nothing else.
class LegacyKeychain : public RawKeychain {
public:
    LegacyKeychain() = default;
    explicit LegacyKeychain(RawKeychain& store) : m_store(&store) {}

    KeychainRead read(const VaultItem& item) override;
    QStringList list(const QString& service) override;
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override;
    // itemNotFound adds instead; when another writer created the item in
    // between (duplicateItem), updates once more.
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
    OSStatus remove(const VaultItem& item) override;

private:
    RawKeychain& store() const;
    RawKeychain* m_store = nullptr;
};
