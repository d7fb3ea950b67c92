/*
 * Builds a content key manager from the starting state a test describes in a Setup, and turns key
 * material into plain byte arrays and maps that QCOMPARE can compare. makeManager first writes the
 * version to the shared defaults and the given items to the keychain, then constructs the manager
 * over both. Each call to router() makes a new VaultRouter for the same service, so a test can use
 * stored() to look at items put there through another router.
 */
#pragma once

// What the key ring and sealed-format tests share: a content key manager
// over the in-memory keychains, set up at a key version with a content
// key, a legacy key and a stored "keyring" item.

#include "Keys/E2EEManager.h"
#include "Keys/KeychainKeyStore.h"
#include "Platform/Base64.h"
#include "Platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTest>

namespace KeyRingFixture {

using Bytes = std::optional<QByteArray>;
using Ring = QMap<qint64, QByteArray>;

inline const QString kVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");

inline QByteArray key(char fill)
{
    return QByteArray(32, fill);
}

inline VaultRouter router()
{
    return VaultRouter(E2EEManager::keychainService);
}

inline void put(const QString& account, const QByteArray& bytes)
{
    // QCOMPARE returns from this function alone: a failed write marks the test as failed, but the
    // caller runs on.
    QCOMPARE(router().write(bytes, account), KeychainStatus::success);
}

inline Bytes stored(const QString& account)
{
    const KeychainRead answer = router().read(account);
    // A failed read and an absent item both come back as nullopt.
    return answer.isFound() ? Bytes(answer.bytes()) : std::nullopt;
}

inline Bytes bytesOf(const std::optional<SecureBytes>& key)
{
    return key ? Bytes(key->toByteArray()) : std::nullopt;
}

// The "keyring" item as other devices write it.
inline QByteArray ringItem(const Ring& ring)
{
    QJsonObject object;
    // JSON member names are strings, so epoch 7 becomes the name "7" with the Base64 of its key as
    // value.
    for (auto entry = ring.begin(); entry != ring.end(); ++entry)
        object.insert(QString::number(entry.key()), Base64::encode(entry.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline Ring ringOf(const E2EEManager::KeyRing& ring)
{
    Ring plain;
    for (const auto& [epoch, key] : ring)
        plain.insert(epoch, key.toByteArray());
    return plain;
}

// The content key manager's lines among logged messages.
inline QStringList e2eeLines(const QStringList& messages)
{
    QStringList kept;
    for (const QString& message : messages)
        if (message.startsWith(QStringLiteral("E2EE: ")))
            kept << message;
    return kept;
}

inline E2EEManager::KeyRing keyRing(const Ring& ring)
{
    E2EEManager::KeyRing keys;
    for (auto entry = ring.begin(); entry != ring.end(); ++entry)
        keys.emplace(entry.key(), SecureBytes::copyOf(entry.value()));
    return keys;
}

struct Setup {
    qint64 version = 0;
    Bytes content;
    Bytes legacy;
    Bytes ring;
};

inline std::unique_ptr<E2EEManager> makeManager(const Setup& setup = {})
{
    // Written on every call, so a default Setup stores 0 instead of leaving the entry unset.
    UserDefaults::shared().set(kVersionDefault, setup.version);
    if (setup.content)
        put(QStringLiteral("encryptionKey"), *setup.content);
    if (setup.legacy)
        put(QStringLiteral("encryptionKeyLegacy"), *setup.legacy);
    if (setup.ring)
        put(QStringLiteral("keyring"), *setup.ring);
    auto manager = std::make_unique<E2EEManager>(std::make_unique<KeychainKeyStore>(router()), UserDefaults::shared());
    manager->pbkdf2Iterations = 10;
    return manager;
}

} // namespace KeyRingFixture
