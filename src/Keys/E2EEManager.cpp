/*
 * Holds the content key in memory over a key store and carries out its replacement by a
 * password-derived key, a random key or a recovery code. Replacing by password or recovery code
 * first sets a different stored key aside; the new key is then written, read back and adopted, and
 * its version goes into the defaults and the key state. The version in force is the larger of
 * those two records. Caches and miss markers share one recursive lock, because locked operations
 * call one another.
 */
#include "E2EEManager.h"

#include "KeychainKeyStore.h"
#include "Clipboard/ContentSealer.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/ServiceConstants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A JSON number that is a whole number, as the other devices write integers.
std::optional<qint64> integerValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Up to 2^53 a double holds whole numbers exactly, so the cast loses nothing. 3.0 passes, 2.5
    // and larger magnitudes are refused.
    if (std::trunc(number) != number || std::abs(number) > 9007199254740992.0)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

const QString E2EEManager::keychainService = QStringLiteral("pro.korvinta.Quarvelline.e2ee");

E2EEManager& E2EEManager::shared()
{
    static auto* instance =
        new E2EEManager(std::make_unique<KeychainKeyStore>(VaultRouter(keychainService)), UserDefaults::shared());
    return *instance;
}

E2EEManager::E2EEManager(std::unique_ptr<E2EEKeyStore> store, UserDefaults& defaults)
    : store(std::move(store)), defaults(defaults), hkdfInfo(ServiceConstants::hkdfInfo)
{
    // The history re-seals its stored texts through these boxes.
    ContentSealer::install(&E2EEManager::encrypt, &E2EEManager::decrypt);
    // Called to fill the caches; the returned copies are dropped. Until a key is cached
    // isEnabled() answers false. Virtual calls made in a constructor run this class's own
    // versions, so a subclass override has no effect here.
    loadContentKey();
    legacyKey();
}

E2EEManager::~E2EEManager() = default;

bool E2EEManager::isEnabled() const
{
    Lock lock(m_lock);
    return m_cachedKey.has_value();
}

qint64 E2EEManager::keyVersion()
{
    const qint64 recorded = defaults.integer(keyVersionDefault, 0);
    const std::optional<KeyState> state = keyState();
    // A default of 1 beside a key state of 2 gives 2, so a default that lags behind cannot lower
    // the version. When the key state is absent or unreadable, the default stands alone.
    return state ? std::max(recorded, state->version) : recorded;
}

std::optional<E2EEManager::KeyState> E2EEManager::keyState()
{
    Lock lock(m_lock);
    if (m_keyStateLoaded)
        return m_cachedKeyState;
    const KeychainRead answer = store->lookup(keychainKeyStateAccount);
    if (answer.isUnavailable()) {
        m_cachedKeyState.reset();
        return std::nullopt;
    }
    m_keyStateLoaded = true;
    if (answer.isNotFound()) {
        m_cachedKeyState.reset();
        return std::nullopt;
    }
    // An item that is found but holds no JSON object is cached as version 0 without an owner;
    // keyVersion() then falls back on the default.
    KeyState state;
    const QJsonDocument document = QJsonDocument::fromJson(answer.bytes());
    if (document.isObject()) {
        const QJsonObject object = document.object();
        state.version = integerValue(object.value(QStringLiteral("keyVersion"))).value_or(0);
        state.owner = integerValue(object.value(QStringLiteral("owner")));
    }
    m_cachedKeyState = state;
    return state;
}

void E2EEManager::writeKeyState(qint64 version, std::optional<qint64> owner)
{
    Lock lock(m_lock);
    QJsonObject object{{QStringLiteral("keyVersion"), version}};
    if (owner)
        object.insert(QStringLiteral("owner"), *owner);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const OSStatus status = store->write(bytes, keychainKeyStateAccount);
    if (status == KeychainStatus::success) {
        const KeychainRead back = store->lookup(keychainKeyStateAccount);
        if (back.isFound() && back.bytes() == bytes) {
            m_cachedKeyState = KeyState{version, owner};
            m_keyStateLoaded = true;
            return;
        }
    }
    // Reached after a refused write and after a read-back that differs; in the second case the
    // logged status is the success value. The cached state keeps what it held before.
    LOG(QStringLiteral("E2EE: key state did not persist (%1); preferences still hold it").arg(status));
}

bool E2EEManager::deriveAndStoreKey(const QString& password, QByteArrayView salt)
{
    const auto refused = [this] {
        if (keyVersion() < 2)
            return false;
        LOG("E2EE: refusing to derive a password key over the v2 device key");
        return true;
    };
    // Deriving takes long on purpose; other threads (the GUI's among them)
    // must not wait for it on the lock.
    if (refused())
        return false;
    const std::optional<SecureBytes> key = deriveKey(password, salt);
    if (!key)
        return false;
    Lock lock(m_lock);
    // Asked again because another thread may have activated a random key while the derivation ran
    // without the lock; version 2 must not fall back to 1.
    if (refused())
        return false;
    // Content sealed under the key being replaced (after a password change,
    // or a sign-in to another account) stays readable from the kept copy.
    OSStatus unreadable = KeychainStatus::success;
    // A stored key that cannot be kept aside is left as it is; the derived key
    // serves this run from memory either way (a refused write too): without it
    // a sign-in on a locked or absent keyring would leave the account with no
    // key to seal its content with.
    const bool keptAside = keepReplacedKey(*key, &unreadable) != KeepAside::failed;
    const bool stored = keptAside && persist(*key, keychainAccount);
    adoptContentKey(*key);
    defaults.set(keyVersionDefault, 1);
    if (!keptAside) {
        if (unreadable != KeychainStatus::success)
            LOG(QStringLiteral("E2EE: password key held for this run only: the current key is unreadable (%1)")
                    .arg(unreadable));
        else
            LOG("E2EE: password key held for this run only: the current key could not be kept");
        // Leaves before the key state is written, as the stored key is still the earlier one. The
        // default already says 1.
        return false;
    }
    // The key state item is replaced as a whole, so the owner has to be carried over or it would
    // be lost.
    const std::optional<KeyState> state = keyState();
    writeKeyState(1, state ? state->owner : std::nullopt);
    LOG(stored ? "E2EE: key derived and stored (v1)" : "E2EE: password key held for this run only: it did not persist");
    return stored;
}

std::optional<SecureBytes> E2EEManager::deriveKey(const QString& password, QByteArrayView salt)
{
    QByteArray passwordBytes = password.toUtf8();
    CryptoError error;
    const std::optional<SecureBytes> material =
        Crypto::pbkdf2HmacSha256(passwordBytes, salt, pbkdf2Iterations, Crypto::kAesKeySize, &error);
    // Wiped before the result is examined, so the failure path leaves no password bytes in this
    // buffer either.
    SecureBytes::wipe(passwordBytes);
    if (!material) {
        LOG(QStringLiteral("E2EE: PBKDF2 failed with status %1").arg(error.status));
        return std::nullopt;
    }
    std::optional<SecureBytes> key =
        Crypto::hkdfSha256(material->view(), {}, hkdfInfo.toUtf8(), Crypto::kAesKeySize, &error);
    if (!key)
        LOG(QStringLiteral("E2EE: HKDF failed: %1").arg(error.description));
    return key;
}

std::optional<SecureBytes> E2EEManager::generateRandomKey()
{
    CryptoError error;
    std::optional<SecureBytes> key = Crypto::randomSecret(Crypto::kAesKeySize, &error);
    if (!key)
        LOG(QStringLiteral("E2EE: SecRandomCopyBytes failed with status %1").arg(error.status));
    return key;
}

bool E2EEManager::activateRandomKey(const SecureBytes& key)
{
    Lock lock(m_lock);
    // Persisting comes first: a key that did not hold is not adopted and the version stays,
    // otherwise content could be sealed under a key that is gone after a restart. No copy of the
    // overwritten key is made here; importRecoveryCode() does that before it calls.
    if (!persist(key, keychainAccount)) {
        LOG("E2EE: random DEK not activated: it did not persist");
        return false;
    }
    adoptContentKey(key);
    defaults.set(keyVersionDefault, 2);
    const std::optional<KeyState> state = keyState();
    writeKeyState(2, state ? state->owner : std::nullopt);
    LOG("E2EE: random DEK activated (keyVersion=2)");
    return true;
}

bool E2EEManager::importRecoveryCode(const QString& code)
{
    const std::optional<SecureBytes> key = Base64::decodeSecret(code.trimmed());
    if (!key || key->size() != Crypto::kAesKeySize)
        return false;
    // Held over both steps, so no other thread using this manager can swap the stored key between
    // the copy and the overwrite. activateRandomKey() locks again, which the recursive mutex
    // permits.
    Lock lock(m_lock);
    OSStatus unreadable = KeychainStatus::success;
    if (keepReplacedKey(*key, &unreadable) == KeepAside::failed) {
        if (unreadable != KeychainStatus::success)
            LOG(QStringLiteral("E2EE: recovery code not applied: the current key is unreadable (%1)").arg(unreadable));
        return false;
    }
    return activateRandomKey(*key);
}

std::optional<SecureBytes> E2EEManager::loadContentKey()
{
    Lock lock(m_lock);
    if (m_cachedKey)
        return m_cachedKey->clone();
    const QDateTime now = Clock::now();
    // After a miss, calls in the next 29999 ms give nothing without touching the store; at 30000
    // ms it is asked again. Adopting a key clears the stamp.
    if (m_lastKeyMissAt && m_lastKeyMissAt->msecsTo(now) < keyMissRetrySeconds * 1000)
        return std::nullopt;
    m_cachedKey = readKey(keychainAccount);
    if (!m_cachedKey) {
        m_lastKeyMissAt = now;
        return std::nullopt;
    }
    m_lastKeyMissAt.reset();
    // Callers get their own copy, so clearing or replacing the cached key does not affect one
    // already handed out.
    return m_cachedKey->clone();
}

std::optional<SecureBytes> E2EEManager::readKey(const QString& account)
{
    std::optional<SecureBytes> bytes = store->read(account);
    if (!bytes || bytes->size() != Crypto::kAesKeySize)
        return std::nullopt;
    return bytes;
}

bool E2EEManager::persist(const SecureBytes& key, const QString& account)
{
    const OSStatus status = store->write(key.view(), account);
    if (status == KeychainStatus::success) {
        // A success status alone is not accepted: the item must read back equal to the key, since
        // callers treat true as proof that it will survive a restart.
        const KeychainRead back = store->lookup(account);
        if (back.isFound() && key.equals(back.bytes()))
            return true;
    }
    LOG(QStringLiteral("E2EE: key for %1 did not persist (%2)").arg(account).arg(status));
    return false;
}

void E2EEManager::clearKey()
{
    Lock lock(m_lock);
    // The version records stay, so keyVersion() answers as before although no key is held.
    m_cachedKey.reset();
    store->remove(keychainAccount);
    LOG("E2EE: key cleared");
}

std::optional<SecureBytes> E2EEManager::legacyKey()
{
    Lock lock(m_lock);
    if (m_legacyCachedKey)
        return m_legacyCachedKey->clone();
    if (m_legacyKnownAbsent)
        return std::nullopt;
    const KeychainRead answer = store->lookup(keychainLegacyAccount);
    // Just a definite absence is remembered. An unreadable store or an item of the wrong size
    // gives nothing this time and is looked up again on the next call.
    if (answer.isNotFound())
        m_legacyKnownAbsent = true;
    if (!answer.isFound() || answer.bytes().size() != qsizetype(Crypto::kAesKeySize))
        return std::nullopt;
    m_legacyCachedKey = SecureBytes::copyOf(answer.bytes());
    return m_legacyCachedKey->clone();
}

bool E2EEManager::storeLegacyKey(const SecureBytes& key)
{
    Lock lock(m_lock);
    const bool stored = persist(key, keychainLegacyAccount);
    m_legacyCachedKey = key.clone();
    m_legacyKnownAbsent = false;
    return stored;
}

E2EEManager::KeepAside E2EEManager::keepReplacedKey(const SecureBytes& key, OSStatus* unreadable)
{
    // Uses lookup() because read() gives nothing for both cases: an unreadable key has to stop the
    // overwrite, while an absent one leaves nothing to keep.
    const KeychainRead current = store->lookup(keychainAccount);
    if (current.isUnavailable()) {
        *unreadable = current.status();
        return KeepAside::failed;
    }
    // Applying the key that is already stored makes no copy.
    if (current.isNotFound() || key.equals(current.bytes()))
        return KeepAside::unneeded;
    // A key replaced at second 1700000000 is kept as "encryptionKey.replaced-1700000000".
    const QString account =
        keychainAccount + QStringLiteral(".replaced-") + QString::number(Clock::now().toSecsSinceEpoch());
    if (store->write(current.bytes(), account) != KeychainStatus::success)
        return KeepAside::failed;
    LOG(QStringLiteral("E2EE: kept the replaced device key as %1").arg(account));
    return KeepAside::kept;
}

void E2EEManager::adoptContentKey(const SecureBytes& key)
{
    // Takes no lock itself; both callers hold it. Clearing the miss stamp lets a later load, once
    // this key is dropped, ask the store at once.
    m_cachedKey = key.clone();
    m_lastKeyMissAt.reset();
}
