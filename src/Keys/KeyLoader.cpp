/*
 * Finds a key's bytes in the store or creates them, and returns only whether they were made; the
 * key itself stays with the parse or make callback. A stored item that parses ends the work at
 * once. Otherwise a new key is written, then read back before it counts.
 */
#include "KeyLoader.h"

#include "Logging/Logger.h"
#include "Platform/Clock.h"

bool KeyLoader::loadOrCreateBytes(KeyItemStore& store, const QString& account,
                                  const std::function<bool(const QByteArray&)>& parse,
                                  const std::function<QByteArray()>& make)
{
    bool replace = false;
    {
        const KeychainRead stored = store.read(account);
        if (stored.isUnavailable())
            throw KeyLoadError::unavailable(stored.status());
        if (stored.isFound()) {
            if (parse(stored.bytes()))
                return false;
            const QString aside =
                account + QStringLiteral(".unreadable-") + QString::number(Clock::now().toSecsSinceEpoch());
            const OSStatus kept = store.write(stored.bytes(), aside);
            if (kept != KeychainStatus::success)
                throw KeyLoadError::unavailable(kept);
            LOG("[Keychain] " + account + ": stored bytes do not parse; kept as " + aside);
            replace = true;
        }
    }

    QByteArray bytes = make();
    // An empty account uses add, so a writer that got there since the read is not overwritten;
    // write is for an account whose bytes were copied aside.
    const OSStatus status = replace ? store.write(bytes, account) : store.add(bytes, account);
    if (status == KeychainStatus::success) {
        const KeychainRead back = store.read(account);
        const bool readBack = back.isFound() && back.bytes() == bytes;
        KeychainRead::wipe(bytes);
        if (!readBack)
            throw KeyLoadError::notPersisted(KeychainStatus::io);
        return true;
    }
    KeychainRead::wipe(bytes);
    if (status == KeychainStatus::duplicateItem) {
        // Another writer came first: its key is adopted through parse, and the one just made goes
        // unused.
        const KeychainRead other = store.read(account);
        if (other.isFound() && parse(other.bytes()))
            return false;
        throw KeyLoadError::unavailable(KeychainStatus::duplicateItem);
    }
    throw KeyLoadError::notPersisted(status);
}
