/*
 * Connects the account session to the keychain and to the content key manager. Token reads, writes
 * and removals pass straight to the item store, statuses unchanged, while installKeyManager()
 * hands the session closures that call the manager on demand.
 */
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
    // The key closures go in first, because installing the token store restores the stored
    // session, which may already need them.
    AuthManager& session = AuthManager::shared();
    installKeyManager(session, E2EEManager::shared());
    session.installTokenStore(std::make_shared<SessionKeychain>());
}

void SessionKeychain::installKeyManager(AuthManager& session, E2EEManager& manager)
{
    // The closures keep this bare pointer, so the manager must outlive the session's use of them.
    E2EEManager* keys = &manager;
    session.setKeyStateWriter({
        [keys] { return keys->keyVersion(); },
        [keys](qint64 version, std::optional<qint64> owner) { keys->writeKeyState(version, owner); },
    });
    session.setContentKeys({
        [keys]() -> std::optional<qint64> {
            // No key state and a key state without an owner both answer nullopt.
            const std::optional<E2EEManager::KeyState> state = keys->keyState();
            return state ? state->owner : std::nullopt;
        },
        [keys] { return keys->loadContentKeyNow(); },
        [keys](const SecureBytes& password, QByteArrayView salt) {
            // The manager takes the password as text; the copy made for it
            // is overwritten as soon as the key is derived.
            QString text = QString::fromUtf8(password.view());
            keys->deriveAndStoreKey(text, salt);
            std::fill(text.begin(), text.end(), QChar(u'\0'));
        },
        [keys] { keys->forgetAccountKeys(); },
    });
}
