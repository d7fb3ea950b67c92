#pragma once

#include "E2EEKeyStore.h"
#include "VaultRouter.h"

// The content key manager's items in the keychain, through the vault router
// of its service. Logs unreadable reads and failed writes by account only.
class KeychainKeyStore : public E2EEKeyStore {
public:
    explicit KeychainKeyStore(VaultRouter router) : router(std::move(router)) {}

    std::optional<SecureBytes> read(const QString& account) override;
    OSStatus write(QByteArrayView bytes, const QString& account) override;
    void remove(const QString& account) override;
    KeychainRead lookup(const QString& account) override;

    const VaultRouter router;
};
