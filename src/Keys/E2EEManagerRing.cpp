/*
 * Chooses the key for each epoch and keeps keys by epoch in one keychain item, the ring. Lookups
 * go through loadRing, which caches the item, folds in the content key and the legacy key, and
 * hands out clones. Writes go through saveRing, which first copies an item that could not be fully
 * read to another account. The key version decides which key seals: the content key below version
 * 3, a ring entry from 3 on. The lock is recursive because these methods call each other while
 * holding it.
 */
#include "E2EEManager.h"

#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Epoch of the password-era key and of the random device key of version 2.
constexpr qint64 kPasswordEpoch = 0;
constexpr qint64 kDeviceKeyEpoch = 1;

E2EEManager::KeyRing cloned(const E2EEManager::KeyRing& ring)
{
    E2EEManager::KeyRing copy;
    for (const auto& [epoch, key] : ring)
        copy.emplace(epoch, key.clone());
    return copy;
}

// The ring item: a JSON object of epoch (decimal) → standard base64 key.
// Built by hand so that every copy of the key texts can be wiped.
QByteArray ringItem(const E2EEManager::KeyRing& ring)
{
    QByteArray json("{");
    for (const auto& [epoch, key] : ring) {
        if (json.size() > 1)
            json += ',';
        QString text = Base64::encode(key.view());
        json += '"' + QByteArray::number(epoch) + "\":\"";
        for (const QChar c : text)
            json += char(c.unicode());
        json += '"';
        SecureBytes::wipe(text);
    }
    json += '}';
    return json;
}

} // namespace

// An unavailable keychain yields an empty ring that is not cached, so the next call asks again.
// Damage has two degrees: an item that is no JSON object, or holds a non-string value, gives no
// entries, while a bad epoch or key skips only its own entry. Either way m_ringItemIncomplete
// makes saveRing keep the stored bytes before overwriting them.
E2EEManager::KeyRing E2EEManager::loadRing()
{
    Lock lock(m_lock);
    if (m_cachedRing)
        return cloned(*m_cachedRing);
    const KeychainRead answer = store->lookup(keychainRingAccount);
    if (answer.isUnavailable()) {
        LOG(QStringLiteral("E2EE: key ring unreadable (%1); asked again later").arg(answer.status()));
        return {};
    }
    KeyRing ring;
    bool whole = true;
    if (answer.isFound()) {
        const QJsonDocument document = QJsonDocument::fromJson(answer.bytes());
        const QJsonObject object = document.object();
        whole = document.isObject()
                && std::all_of(object.begin(), object.end(), [](const auto& value) { return value.isString(); });
        if (whole) {
            for (auto entry = object.begin(); entry != object.end(); ++entry) {
                QString text = entry.value().toString();
                const std::optional<qint64> epoch = signedDecimal(entry.key());
                std::optional<SecureBytes> key = Base64::decodeSecret(text);
                SecureBytes::wipe(text);
                if (!epoch || !key || key->size() != Crypto::kAesKeySize) {
                    whole = false;
                    continue;
                }
                ring.insert_or_assign(*epoch, std::move(*key));
            }
        }
    }
    m_ringItemIncomplete = !whole;
    // The cache must be filled before the fold, which returns early without it; cloning afterwards
    // lets this first caller see the folded keys too.
    m_cachedRing = std::move(ring);
    foldKeysIntoRing();
    return cloned(*m_cachedRing);
}

void E2EEManager::foldKeysIntoRing()
{
    Lock lock(m_lock);
    if (m_foldedThisLaunch || keyVersion() < 2 || !m_cachedRing)
        return;
    // Set before any key is loaded, so a nested or later call stops above. A version below 2
    // returns without setting it, which leaves the fold open for a later version.
    m_foldedThisLaunch = true;
    KeyRing ring = cloned(*m_cachedRing);
    bool added = false;
    if (!ring.contains(kDeviceKeyEpoch)) {
        if (std::optional<SecureBytes> contentKey = loadContentKey()) {
            ring.emplace(kDeviceKeyEpoch, std::move(*contentKey));
            added = true;
        }
    }
    if (!ring.contains(kPasswordEpoch)) {
        if (std::optional<SecureBytes> legacy = legacyKey()) {
            ring.emplace(kPasswordEpoch, std::move(*legacy));
            added = true;
        }
    }
    if (!added)
        return;
    saveRing(ring);
    // Still set: the stored item could not be kept aside, so nothing was
    // written and no epoch became active.
    if (m_ringItemIncomplete)
        return;
    // Only a definite absence writes the epoch; an unavailable keychain leaves whatever is stored.
    // At version 2 the text written is 1.
    if (store->lookup(keychainActiveEpochAccount).isNotFound())
        store->write(QByteArray::number(currentEpoch()), keychainActiveEpochAccount);
}

void E2EEManager::saveRing(const KeyRing& ring)
{
    Lock lock(m_lock);
    // The cache takes the new ring even when the item cannot be written below, so its keys still
    // work in memory.
    m_cachedRing = cloned(ring);
    if (m_ringItemIncomplete) {
        if (!keepUnreadableRing()) {
            LOG("E2EE: key ring not saved: its unreadable item could not be kept");
            return;
        }
        m_ringItemIncomplete = false;
    }
    QByteArray item = ringItem(ring);
    store->write(item, keychainRingAccount);
    SecureBytes::wipe(item);
}

bool E2EEManager::keepUnreadableRing()
{
    const KeychainRead current = store->lookup(keychainRingAccount);
    if (current.isNotFound())
        return true;
    if (current.isUnavailable())
        return false;
    const QString account =
        keychainRingAccount + QStringLiteral(".unreadable-") + QString::number(Clock::now().toSecsSinceEpoch());
    if (store->write(current.bytes(), account) != KeychainStatus::success)
        return false;
    // The bytes count as kept only when they read back equal, since true lets saveRing overwrite
    // the original.
    const KeychainRead back = store->lookup(account);
    if (!back.isFound() || back.bytes() != current.bytes())
        return false;
    LOG(QStringLiteral("E2EE: kept the unreadable key ring as %1").arg(account));
    return true;
}

std::optional<SecureBytes> E2EEManager::ringKey(qint64 epoch)
{
    const KeyRing ring = loadRing();
    const auto entry = ring.find(epoch);
    if (entry == ring.end())
        return std::nullopt;
    return entry->second.clone();
}

std::optional<SecureBytes> E2EEManager::key(qint64 epoch)
{
    Lock lock(m_lock);
    if (epoch == kDeviceKeyEpoch) {
        if (std::optional<SecureBytes> contentKey = loadContentKey())
            return contentKey;
        return ringKey(kDeviceKeyEpoch);
    }
    if (epoch == kPasswordEpoch) {
        if (std::optional<SecureBytes> legacy = legacyKey())
            return legacy;
        if (std::optional<SecureBytes> entry = ringKey(kPasswordEpoch))
            return entry;
        // Before the move to a device key the content key is the password key.
        return keyVersion() <= 1 ? loadContentKey() : std::nullopt;
    }
    return ringKey(epoch);
}

// Versions up to 1 map to epoch 0, version 2 to epoch 1, and version 3 on to itself, so no version
// yields epoch 2.
qint64 E2EEManager::currentEpoch()
{
    const qint64 version = keyVersion();
    if (version <= 1)
        return kPasswordEpoch;
    if (version == 2)
        return kDeviceKeyEpoch;
    return version;
}

std::optional<SecureBytes> E2EEManager::sealingKey()
{
    Lock lock(m_lock);
    const qint64 version = keyVersion();
    if (version < 3)
        return loadContentKey();
    return ringKey(version);
}

bool E2EEManager::isContentKeyLocked()
{
    Lock lock(m_lock);
    return keyVersion() >= 2 && !sealingKey();
}

// At version 1 without a key this is true while isContentKeyLocked is false; from version 2 on
// both agree.
bool E2EEManager::isSealingKeyMissing()
{
    Lock lock(m_lock);
    return keyVersion() >= 1 && !sealingKey();
}
