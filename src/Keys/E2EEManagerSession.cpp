/*
 * Loads the content key on demand at sign-in, and at sign-out drops the account's keys and puts
 * the key version back to 1, both under the shared lock.
 */
#include "E2EEManager.h"

#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"

// The account session's steps on the content key at sign-in and sign-out.

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
} // namespace

bool E2EEManager::loadContentKeyNow()
{
    Lock lock(m_lock);
    // Cleared before the load, so an earlier miss cannot count against this attempt.
    m_lastKeyMissAt.reset();
    return loadContentKey().has_value();
}

void E2EEManager::forgetAccountKeys()
{
    Lock lock(m_lock);
    clearKey();
    m_legacyCachedKey.reset();
    m_legacyKnownAbsent = true;
    store->remove(keychainLegacyAccount);
    defaults.remove(AuthManager::ownerUserIdKey);
    store->remove(keychainKeyStateAccount);
    m_cachedKeyState.reset();
    m_keyStateLoaded = true;
    defaults.set(keyVersionDefault, 1);
    const std::optional<KeyState> state = keyState();
    writeKeyState(1, state ? state->owner : std::nullopt);
}
