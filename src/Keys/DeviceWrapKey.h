#pragma once

#include "KeyItemStore.h"
#include "KeyLoadBackoff.h"
#include "Platform/Crypto.h"

#include <memory>
#include <mutex>
#include <optional>

// This machine's P-256 key-agreement key, whose public half the device
// announcement publishes. Made on first use, kept in the keychain, never
// sent anywhere, never deleted or rotated here.
class DeviceWrapKey {
public:
    static inline const QString service = QStringLiteral("pro.korvinta.Quarvelline.devicekey");
    static inline const QString account = QStringLiteral("p256-private");

    // Over the keychain item store of `service`; lives as long as the process.
    static DeviceWrapKey& shared();
    explicit DeviceWrapKey(std::unique_ptr<KeyItemStore> store);

    // The key: the cached one, else loaded or made and stored. Any thread;
    // blocks while the keychain is read (concurrent first calls wait for one
    // load). Throws KeyLoadError (recorded; within the back-off interval the
    // recorded error again without asking the keychain), or CryptoError
    // when OpenSSL cannot make a key.
    Crypto::P256Key privateKey();

    // The sync engine's start: the next request asks the keychain at once.
    void resetBackoffStamp() { m_backoff.resetStamp(); }

private:
    std::unique_ptr<KeyItemStore> m_store;
    std::optional<Crypto::P256Key> m_cached;
    // Held for the whole of privateKey(), keychain access included; taken
    // before the back-off's lock.
    std::mutex m_lock;
    KeyLoadBackoff m_backoff;
};
