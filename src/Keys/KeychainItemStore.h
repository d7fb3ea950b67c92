#pragma once

#include "KeyItemStore.h"
#include "VaultRouter.h"

// The items of one service in the keychain, routed between the vault and
// the login store (`VaultRouter`), markers in the standard user defaults.
class KeychainItemStore : public KeyItemStore {
public:
    explicit KeychainItemStore(const QString& service) : m_router(service) {}
    // Over another router (tests route over in-memory stores).
    explicit KeychainItemStore(VaultRouter router) : m_router(std::move(router)) {}

    const QString& service() const { return m_router.service(); }
    const VaultRouter& router() const { return m_router; }

    KeychainRead read(const QString& account) override { return m_router.read(account); }
    OSStatus write(const QByteArray& bytes, const QString& account) override { return m_router.write(bytes, account); }
    OSStatus add(const QByteArray& bytes, const QString& account) override { return m_router.add(bytes, account); }
    OSStatus remove(const QString& account) override { return m_router.remove(account); }

private:
    VaultRouter m_router;
};
