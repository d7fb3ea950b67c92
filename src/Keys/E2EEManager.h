#pragma once

#include "E2EEKeyStore.h"
#include "Platform/SecureBytes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class UserDefaults;

// The content key: the one 32-byte AES-256-GCM key under which the
// account's synchronised content is sealed, with the key version and the
// key state kept beside it. Version 1 is derived from the account password,
// version 2 is a random device key, later versions live in the key ring.
//
// Keys stay in SecureBytes; nothing of a key reaches a log line or the
// defaults. One mutex guards the caches, so the manager may be called from
// the main thread and from background tasks alike; it is held across the
// keychain calls of an operation, so an operation sees and leaves the
// caches consistent.
class E2EEManager {
public:
    struct KeyState {
        qint64 version = 0;
        std::optional<qint64> owner;
        friend bool operator==(const KeyState&, const KeyState&) = default;
    };

    // Keychain service of the manager's items.
    static const QString keychainService;
    // After a content key read that found nothing, the keychain is not asked
    // again for this long.
    static constexpr qint64 keyMissRetrySeconds = 30;

    static E2EEManager& shared();

    // Loads the content key and the legacy key from `store` at once.
    E2EEManager(std::unique_ptr<E2EEKeyStore> store, UserDefaults& defaults);
    virtual ~E2EEManager();
    E2EEManager(const E2EEManager&) = delete;
    E2EEManager& operator=(const E2EEManager&) = delete;

    // True exactly while a content key is held in memory; never reads the
    // keychain.
    virtual bool isEnabled() const;

    // True when the account seals (key version 2 or more) but this device
    // holds no sealing key; the sync engine holds its pushes meanwhile.
    virtual bool isContentKeyLocked();
    // True when the account seals (key version 1 or more) but this device
    // holds no sealing key. Wider than isContentKeyLocked: a password-key
    // account without its key here must not send its content in the clear
    // either, so the push holds meanwhile.
    virtual bool isSealingKeyMissing();

    // With a content key: the sealed text (ciphertextPrefix + base64 of the
    // box under the sealing key), nothing without a sealing key. Without
    // one: the text unchanged while the key version is at most 1; nothing
    // otherwise, because devices that have moved to a later key must never
    // send plain text.
    virtual std::optional<QString> encryptString(const QString& text);

    // The combined AES-GCM box (nonce ‖ ciphertext ‖ tag) of `plaintext`
    // under `key`, with a fresh random nonce; nothing when sealing fails
    // (logged).
    static std::optional<QByteArray> encrypt(QByteArrayView plaintext, const SecureBytes& key);
    // Opens a combined box under `key`. Boxes of 28 bytes and more are
    // opened (exactly 28 is a sealed empty text); shorter ones give nothing
    // without a log line, a box that does not open gives nothing (logged).
    static std::optional<QByteArray> decrypt(QByteArrayView box, const SecureBytes& key);

    // "e2ee:v1:" up to key version 1, "e2ee:v2:" at 2, "e2ee:v<n>:" above.
    virtual QString ciphertextPrefix();
    // Opens a sealed text; a text that carries no prefix this device reads
    // is plain text and comes back unchanged. Nothing when a sealed text
    // cannot be opened (no key, damaged, not UTF-8).
    virtual std::optional<QString> decryptString(const QString& text);
    // The sealed text of the compact JSON of `object`; nothing without a
    // sealing key. Callers decide whether to seal at all.
    virtual std::optional<QString> sealJSON(const QJsonObject& object);
    // A sealed or plain JSON text; nothing unless it holds a JSON object.
    virtual std::optional<QJsonObject> openJSON(const QString& text);
    // Opens media: a "ZPX1" blob under its epoch's key, else a combined box
    // under each key this device holds in turn.
    virtual std::optional<QByteArray> openBlob(QByteArrayView sealed);

    struct VersionedText {
        qint64 version = 0;
        QString rest;
    };
    // "e2ee:v" + n + ":" + rest, n a decimal integer with an optional sign.
    static std::optional<VersionedText> parseVersionedText(QStringView text);

    // The larger of the key-version default and the stored key state's
    // version; computed afresh at every use.
    qint64 keyVersion();

    // The stored key state; cached once the keychain answered (found or
    // absent), asked again while it cannot be read.
    virtual std::optional<KeyState> keyState();
    // Stores the key state; the cache follows only when it reads back.
    // Callers set the key-version default before.
    virtual void writeKeyState(qint64 version, std::optional<qint64> owner);

    // Derives the password key and makes it the content key at version 1,
    // unless the account is at version 2 or more. A different stored key is
    // first kept under "encryptionKey.replaced-<secs>", so content still
    // sealed under it can be opened; when that is impossible (the current
    // key unreadable, the copy refused) the keychain is left unchanged. The
    // derived key is held in memory for this run whenever the keychain does
    // not take it. True when the derived key is the stored content key
    // afterwards: a caller about to re-seal content under it must know. The
    // slow derivation runs before the manager's lock is taken.
    virtual bool deriveAndStoreKey(const QString& password, QByteArrayView salt);
    // HKDF-SHA256(PBKDF2-HMAC-SHA256(password, salt, pbkdf2Iterations, 32),
    // no salt, hkdfInfo, 32); nothing when PBKDF2 or HKDF fails.
    virtual std::optional<SecureBytes> deriveKey(const QString& password, QByteArrayView salt);
    // 32 fresh random bytes; stores nothing; nothing when the generator fails.
    virtual std::optional<SecureBytes> generateRandomKey();
    // Makes `key` the content key at version 2 when it persists.
    virtual bool activateRandomKey(const SecureBytes& key);
    // Applies a recovery code (the standard base64 of the 32 key bytes),
    // keeping a different stored key aside first.
    virtual bool importRecoveryCode(const QString& code);
    virtual std::optional<SecureBytes> loadContentKey();
    // The 32-byte key under `account`; nothing for any other content.
    virtual std::optional<SecureBytes> readKey(const QString& account);
    // True when the keychain holds exactly `key` under `account` afterwards.
    virtual bool persist(const SecureBytes& key, const QString& account);
    // Forgets the content key and deletes its item; nothing else.
    virtual void clearKey();
    // The version 1 key of an account that moved to a random key.
    virtual std::optional<SecureBytes> legacyKey();
    // Before the move to a random key: writes `key` as the legacy key and,
    // whether or not the write held, keeps it in memory as the legacy key
    // for this run. True when the keychain holds it.
    virtual bool storeLegacyKey(const SecureBytes& key);

    // Sign-in: reads the content key from the keychain whatever the back-off
    // after an earlier miss; true when a key is held afterwards.
    bool loadContentKeyNow();
    // Sign-out, as one step under the lock: forgets the content key and the
    // legacy key (item and cache), the owner id in the defaults and the
    // stored key state, and starts over at key version 1 without an owner.
    // The key ring stays.
    void forgetAccountKeys();

    // ---- key ring ---------------------------------------------------------
    // Epoch → key. Epoch 0 is the password-era key, 1 the random device key
    // of version 2, n ≥ 3 the key of version n.
    using KeyRing = std::map<qint64, SecureBytes>;

    // The ring, loaded once from the keychain (an unreadable keychain gives
    // an empty ring for this call only); the first load folds the content
    // and legacy keys in.
    virtual KeyRing loadRing();
    // Once per process, from key version 2: adds the content key under
    // epoch 1 and the legacy key under epoch 0 when the ring lacks them.
    virtual void foldKeysIntoRing();
    // Writes the ring and caches it. A stored ring that did not read back
    // whole is first kept under "keyring.unreadable-<secs>"; when that fails
    // nothing is written.
    virtual void saveRing(const KeyRing& ring);
    virtual std::optional<SecureBytes> ringKey(qint64 epoch);
    // The key that opens content of `epoch`.
    virtual std::optional<SecureBytes> key(qint64 epoch);
    // The epoch of the key version: 0 up to 1, 1 at 2, the version above.
    virtual qint64 currentEpoch();
    // The key that seals new content: the content key below version 3, the
    // ring's key of the version from 3.
    virtual std::optional<SecureBytes> sealingKey();

    const std::unique_ptr<E2EEKeyStore> store;
    UserDefaults& defaults;
    const QString keychainAccount = QStringLiteral("encryptionKey");
    const QString keychainLegacyAccount = QStringLiteral("encryptionKeyLegacy");
    const QString keyVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");
    // Tests derive with other labels and fewer iterations.
    QString hkdfInfo;
    quint32 pbkdf2Iterations = 600000;
    const QString keychainKeyStateAccount = QStringLiteral("keyState");
    const QString keychainRingAccount = QStringLiteral("keyring");
    const QString keychainActiveEpochAccount = QStringLiteral("activeEpoch");

private:
    // A decimal integer with an optional "+" or "-"; nothing on overflow.
    static std::optional<qint64> signedDecimal(QStringView field);

    enum class KeepAside { kept, unneeded, failed };
    // Before `key` replaces the content key: keeps a different stored key
    // under a ".replaced-" account. Fails when the current key cannot be
    // read (its status in `unreadable`) or the copy cannot be written.
    KeepAside keepReplacedKey(const SecureBytes& key, OSStatus* unreadable);
    void adoptContentKey(const SecureBytes& key);
    // Keeps the stored ring item aside before it is overwritten, when it
    // held more than the ring read from it.
    bool keepUnreadableRing();
    // `sealed` under each key that may have sealed a plain combined box.
    std::optional<QByteArray> openCombinedBox(QByteArrayView sealed);

    mutable std::recursive_mutex m_lock;
    std::optional<KeyState> m_cachedKeyState;
    bool m_keyStateLoaded = false;
    std::optional<SecureBytes> m_cachedKey;
    std::optional<SecureBytes> m_legacyCachedKey;
    std::optional<QDateTime> m_lastKeyMissAt;
    bool m_legacyKnownAbsent = false;
    std::optional<KeyRing> m_cachedRing;
    // The stored ring item held something the ring could not take in.
    bool m_ringItemIncomplete = false;
    bool m_foldedThisLaunch = false;
};
