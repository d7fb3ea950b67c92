#pragma once

#include "Platform/RawKeychain.h"

// What the login and vault kinds share: the store they work over (the one
// given, else the installed one, asked on every call so that a store
// installed later is the one used), and every status of an answer passing
// through `answered` on its way back.
class KeychainKind : public RawKeychain {
public:
    KeychainRead read(const VaultItem& item) override;
    QStringList list(const QString& service) override;
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override;
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
    OSStatus remove(const VaultItem& item) override;

protected:
    using InstalledStore = RawKeychain& (*)();
    KeychainKind(RawKeychain* store, InstalledStore installed) : m_store(store), m_installed(installed) {}

    RawKeychain& store() const { return m_store ? *m_store : m_installed(); }
    virtual OSStatus answered(OSStatus status) const { return status; }

private:
    RawKeychain* m_store;
    InstalledStore m_installed;
};
