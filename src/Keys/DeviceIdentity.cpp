/*
 * Hands out two private keys, loading either from the store or creating it when first asked for,
 * and caching it afterwards. Both getters take the object's lock and go through one load routine,
 * which checks the back-off, calls the loader and notices a new key made where an earlier one was
 * on record. The public-key readers build on the getters and turn a failed load into an empty
 * answer.
 */
#include "DeviceIdentity.h"

#include "CryptoKeyLoading.h"
#include "Platform/FieldEncoding.h"
#include "KeychainItemStore.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Service/SyncConfiguration.h"

namespace {
std::mutex g_reconnectLock;
std::function<void()> g_reconnect;
} // namespace

void DeviceIdentity::setReconnectForNewDeviceId(std::function<void()> reconnect)
{
    std::lock_guard lock(g_reconnectLock);
    g_reconnect = std::move(reconnect);
}

DeviceIdentity& DeviceIdentity::shared()
{
    static auto* instance =
        new DeviceIdentity(std::make_unique<KeychainItemStore>(service), UserDefaults::shared(), [] {
            SyncConfiguration::rotateDeviceID();
            std::function<void()> reconnect;
            {
                // Copied under the lock and queued after it is released, so a setter on another
                // thread cannot change the closure in mid-copy. With none installed, a replacement
                // just rotates the id.
                std::lock_guard lock(g_reconnectLock);
                reconnect = g_reconnect;
            }
            if (reconnect)
                Dispatch::mainAsync(std::move(reconnect));
        });
    return *instance;
}

// The marker is read once, before load() can set it. On a fresh start the first key made sets the
// stored marker, yet the second is still not taken for a loss.
DeviceIdentity::DeviceIdentity(std::unique_ptr<KeyItemStore> store, UserDefaults& defaults,
                               std::function<void()> onReplaced)
    : m_store(std::move(store)),
      m_defaults(&defaults),
      m_onReplaced(std::move(onReplaced)),
      m_existedAtLaunch(defaults.optionalBool(existedKey).value_or(false))
{
}

template <typename Key>
Key DeviceIdentity::load(const QString& account)
{
    m_backoff.throwIfBackingOff();
    KeyLoader::Loaded<Key> loaded = [&] {
        try {
            return CryptoKeyLoading::loadOrCreate<Key>(*m_store, account);
        } catch (const KeyLoadError& error) {
            // A CryptoError passes by this handler, so it starts no back-off.
            if (m_backoff.record(error))
                LOG("[Identity] " + account + " unavailable (" + error.description() +
                    "); the stored key is untouched");
            throw;
        }
    }();
    m_backoff.clear();
    // With both keys gone, the first one made runs the callback and the second finds m_replaced
    // set.
    if (loaded.created && m_existedAtLaunch && !m_replaced) {
        m_replaced = true;
        LOG("[Identity] the identity key was not found although one existed on this computer");
        if (m_onReplaced)
            m_onReplaced();
    }
    m_defaults->set(existedKey, true);
    return std::move(loaded.key);
}

Crypto::Ed25519Key DeviceIdentity::signingKey()
{
    std::lock_guard lock(m_lock);
    if (!m_signing)
        m_signing = load<Crypto::Ed25519Key>(signingAccount);
    return *m_signing;
}

Crypto::X25519Key DeviceIdentity::agreementKey()
{
    std::lock_guard lock(m_lock);
    if (!m_agreement)
        m_agreement = load<Crypto::X25519Key>(agreementAccount);
    return *m_agreement;
}

std::optional<QString> DeviceIdentity::fingerprint()
{
    try {
        return FieldEncoding::keyFingerprint(signingKey().publicKey());
    } catch (const KeyLoadError&) {
    } catch (const CryptoError&) {
    }
    return std::nullopt;
}

QVariantMap DeviceIdentity::identityDocument()
{
    try {
        // The getters lock one after the other; m_lock is not recursive, so it must not be held
        // here.
        const QString signingPublic = Base64::encode(signingKey().publicKey());
        const QString agreementPublic = Base64::encode(agreementKey().publicKey());
        return {{QStringLiteral("ed25519_pk"), signingPublic},
                {QStringLiteral("x25519_pk"), agreementPublic},
                {QStringLiteral("identity_v"), 1},
                {QStringLiteral("proto"), 3}};
    } catch (const KeyLoadError&) {
    } catch (const CryptoError&) {
    }
    return {};
}
