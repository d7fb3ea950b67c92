#pragma once

#include "KeyItemStore.h"
#include "KeyLoadBackoff.h"
#include "Platform/Crypto.h"

#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class UserDefaults;

// This machine's identity: an Ed25519 signing key (requests and the channel
// proof are signed with it; its public key is the visible identity) and an
// X25519 agreement key announced beside it. Made on first use, kept in the
// keychain, never sent anywhere.
//
// A lost identity: when a marker in the defaults says an identity key was
// loaded here before and a load now has to make a new key, `onReplaced` runs
// once per process (the shared instance gives the device a new id and has
// the channel reconnect under it).
class DeviceIdentity {
public:
    static inline const QString service = QStringLiteral("pro.korvinta.Quarvelline.identity");
    static inline const QString signingAccount = QStringLiteral("ed25519-seed");
    static inline const QString agreementAccount = QStringLiteral("x25519-private");
    // Bool, true after every successful identity key load.
    static inline const QString existedKey = QStringLiteral("pro.korvinta.Quarvelline.identity.existed");

    // Over the keychain item store of `service` and the standard defaults.
    static DeviceIdentity& shared();
    // `onReplaced` runs inside the holder's lock: it must not call back in.
    DeviceIdentity(std::unique_ptr<KeyItemStore> store, UserDefaults& defaults, std::function<void()> onReplaced);

    // The cached key, else loaded or made and stored. Any thread; blocks
    // while the keychain is read. Both share one lock and one back-off: a
    // failure of either holds both back. Throws KeyLoadError, or CryptoError
    // when OpenSSL cannot make a key.
    Crypto::Ed25519Key signingKey();
    Crypto::X25519Key agreementKey();

    // keyFingerprint of the signing key's public key; none without the key.
    std::optional<QString> fingerprint();
    // "ed25519_pk", "x25519_pk" (standard base64 of the raw public keys),
    // "identity_v" 1, "proto" 3; empty when either key cannot be had.
    QVariantMap identityDocument();

    // The sync engine's start: the next request asks the keychain at once.
    void resetBackoffStamp() { m_backoff.resetStamp(); }

    // How the shared instance's replacement has the channel reconnect under
    // the new device id: installed by the sync engine, run on the main queue.
    static void setReconnectForNewDeviceId(std::function<void()> reconnect);

private:
    template <typename Key>
    Key load(const QString& account);

    std::unique_ptr<KeyItemStore> m_store;
    UserDefaults* m_defaults;
    std::function<void()> m_onReplaced;
    bool m_existedAtLaunch;
    bool m_replaced = false;
    std::optional<Crypto::Ed25519Key> m_signing;
    std::optional<Crypto::X25519Key> m_agreement;
    // Guards the caches and `m_replaced`; held across keychain access; taken
    // before the back-off's lock.
    std::mutex m_lock;
    KeyLoadBackoff m_backoff;
};
