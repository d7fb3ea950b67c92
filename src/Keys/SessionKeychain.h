#pragma once

#include "KeyItemStore.h"
#include "Service/TokenStore.h"

#include <memory>

class AuthManager;
class E2EEManager;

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
    // the session stored there, and the content key manager
    // (installKeyManager with E2EEManager::shared()).
    static void install();
    // Gives `session` what it needs of `manager`: the key version and the
    // key-state write for the owner id, and the key steps of sign-in and
    // sign-out.
    static void installKeyManager(AuthManager& session, E2EEManager& manager);

private:
    std::unique_ptr<KeyItemStore> m_items;
};
