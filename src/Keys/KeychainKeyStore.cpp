/*
 * Passes calls to the router and adapts the answers for the key manager. read returns nullopt for
 * an absent item and for an unreadable one, logging only the latter; a caller that must tell them
 * apart uses lookup.
 */
#include "KeychainKeyStore.h"

#include "Logging/Logger.h"

std::optional<SecureBytes> KeychainKeyStore::read(const QString& account)
{
    KeychainRead answer = router.read(account);
    if (answer.isFound())
        return SecureBytes::copyOf(answer.bytes());
    if (answer.isUnavailable())
        LOG(QStringLiteral("E2EE: Keychain read unavailable (%1): %2").arg(account).arg(answer.status()));
    return std::nullopt;
}

OSStatus KeychainKeyStore::write(QByteArrayView bytes, const QString& account)
{
    QByteArray copy = bytes.toByteArray();
    const OSStatus status = router.write(copy, account);
    // Wiped before the status is examined, so the temporary key copy is cleared on failure too.
    SecureBytes::wipe(copy);
    if (status != KeychainStatus::success)
        LOG(QStringLiteral("E2EE: Keychain store failed (%1): %2").arg(account).arg(status));
    return status;
}

void KeychainKeyStore::remove(const QString& account)
{
    router.remove(account);
}

KeychainRead KeychainKeyStore::lookup(const QString& account)
{
    return router.read(account);
}
