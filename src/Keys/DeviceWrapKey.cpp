/*
 * Serves one P-256 private key, loaded from the store or created there on the first successful
 * call and cached after that. Failed loads go into the back-off, which is consulted before the
 * store is asked again.
 */
#include "DeviceWrapKey.h"

#include "CryptoKeyLoading.h"
#include "KeychainItemStore.h"
#include "Logging/Logger.h"

DeviceWrapKey& DeviceWrapKey::shared()
{
    static auto* instance = new DeviceWrapKey(std::make_unique<KeychainItemStore>(service));
    return *instance;
}

DeviceWrapKey::DeviceWrapKey(std::unique_ptr<KeyItemStore> store) : m_store(std::move(store)) {}

Crypto::P256Key DeviceWrapKey::privateKey()
{
    std::lock_guard lock(m_lock);
    // Tested before the back-off, so a key once loaded is returned whatever was recorded.
    if (m_cached)
        return *m_cached;
    m_backoff.throwIfBackingOff();
    try {
        auto loaded = CryptoKeyLoading::loadOrCreate<Crypto::P256Key>(*m_store, account);
        if (loaded.created)
            LOG("[DeviceKeys] created the wrap key");
        m_backoff.clear();
        m_cached = std::move(loaded.key);
        return *m_cached;
    } catch (const KeyLoadError& error) {
        if (m_backoff.record(error))
            LOG("[DeviceKeys] wrap key unavailable (" + error.description() + "); the stored key is untouched");
        throw;
    }
}
