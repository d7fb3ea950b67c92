#pragma once

#include "KeyItemStore.h"
#include "Service/TokenStore.h"

#include <memory>

// The account session's tokens in the keychain: AuthManager's token store
// over the item store of the service "pro.korvinta.Quarvelline.sync".
class SessionKeychain : public TokenStore {
public:
    // Over a KeychainItemStore for AuthManager::tokenService.
    SessionKeychain();
    // Over another item store (tests).
    explicit SessionKeychain(std::unique_ptr<KeyItemStore> items);
    ~SessionKeychain() override;

    KeychainRead read(const QString& account) override;
    OSStatus write(const QByteArray& bytes, const QString& account) override;
    OSStatus remove(const QString& account) override;

    // At launch: gives AuthManager::shared() this keychain, which restores
    // the session stored there, and the content key manager's key version
    // and key-state write for the owner id.
    static void install();

private:
    std::unique_ptr<KeyItemStore> m_items;
};
