#include "SessionKeychain.h"

#include "E2EEManager.h"
#include "KeychainItemStore.h"
#include "Service/AuthManager.h"

SessionKeychain::SessionKeychain() : SessionKeychain(std::make_unique<KeychainItemStore>(AuthManager::tokenService)) {}

SessionKeychain::SessionKeychain(std::unique_ptr<KeyItemStore> items) : m_items(std::move(items)) {}

SessionKeychain::~SessionKeychain() = default;

KeychainRead SessionKeychain::read(const QString& account)
{
    return m_items->read(account);
}

OSStatus SessionKeychain::write(const QByteArray& bytes, const QString& account)
{
    return m_items->write(bytes, account);
}

OSStatus SessionKeychain::remove(const QString& account)
{
    return m_items->remove(account);
}

void SessionKeychain::install()
{
    AuthManager& session = AuthManager::shared();
    session.setKeyStateWriter({
        [] { return E2EEManager::shared().keyVersion(); },
        [](qint64 version, std::optional<qint64> owner) { E2EEManager::shared().writeKeyState(version, owner); },
    });
    session.installTokenStore(std::make_shared<SessionKeychain>());
}
