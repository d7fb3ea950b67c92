#pragma once

#include "SecureBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// Why a cryptographic operation failed. `description` is fit for a log line:
// it names the operation and OpenSSL's reason, never key or message bytes.
struct CryptoError {
    enum class Code {
        randomFailed,          // the system's random generator gave no bytes
        invalidArgument,       // a length, count or nonce the operation cannot take
        invalidKey,            // key bytes that are no valid key of their kind
        authenticationFailed,  // a box or signature that does not verify
        libraryFailed,         // OpenSSL refused for another reason
    };
    Code code = Code::libraryFailed;
    // OpenSSL's return value for the failing call where it has one (0 or -1),
    // else 0.
    int status = 0;
    QString description;
};

// The cryptographic primitives, as thin wrappers over OpenSSL 3's EVP
// interface, laid out the way the other devices of an account write them:
// AES-GCM boxes in the combined form nonce ‖ ciphertext ‖ tag, Curve25519
// keys as their raw 32 bytes, P-256 keys as the 32-byte private scalar and
// the 65-byte uncompressed X9.63 public point.
//
// Every operation is thread-safe and reports failure as std::nullopt (or
// false), filling `error` when one is passed; nothing here logs. Secret
// outputs come back as SecureBytes; secret inputs are taken as views
// (SecureBytes::view()), so no plain copy is made on the way in.
class Crypto {
public:
    static constexpr std::size_t kAesKeySize = 32;
    static constexpr qsizetype kAesGcmNonceSize = 12;
    static constexpr qsizetype kAesGcmTagSize = 16;
    // A combined box is this much longer than its plaintext.
    static constexpr qsizetype kAesGcmOverhead = kAesGcmNonceSize + kAesGcmTagSize;
    static constexpr qsizetype kSha256Size = 32;
    static constexpr std::size_t kCurve25519KeySize = 32;
    static constexpr qsizetype kEd25519SignatureSize = 64;
    static constexpr std::size_t kP256ScalarSize = 32;
    static constexpr qsizetype kP256PublicKeySize = 65;

    // --- random --------------------------------------------------------------
    // `size` bytes from OpenSSL's CSPRNG (seeded by the kernel). A failure is
    // always reported; no partial or predictable bytes are handed out.
    static std::optional<QByteArray> randomBytes(qsizetype size, CryptoError* error = nullptr);
    static std::optional<SecureBytes> randomSecret(std::size_t size, CryptoError* error = nullptr);

    // --- hashing and key derivation ------------------------------------------
    static std::optional<QByteArray> sha256(QByteArrayView data, CryptoError* error = nullptr);
    // PBKDF2 with HMAC-SHA256 (RFC 8018). `iterations` must be at least 1.
    static std::optional<SecureBytes> pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt,
                                                       quint32 iterations, std::size_t length,
                                                       CryptoError* error = nullptr);
    // HKDF-SHA256 (RFC 5869), extract then expand. An empty `salt` is "no
    // salt", which the RFC defines as 32 zero bytes. `length` is at most
    // 255 × 32 bytes.
    static std::optional<SecureBytes> hkdfSha256(QByteArrayView keyMaterial, QByteArrayView salt, QByteArrayView info,
                                                 std::size_t length, CryptoError* error = nullptr);

    // --- AES-256-GCM ----------------------------------------------------------
    // Seals under a 32-byte key with a fresh random 12-byte nonce and returns
    // the combined box: nonce (12) ‖ ciphertext (as long as the plaintext) ‖
    // tag (16). `aad` is authenticated, not stored; empty means none.
    static std::optional<QByteArray> aesGcmSeal(QByteArrayView key, QByteArrayView plaintext,
                                                QByteArrayView aad = {}, CryptoError* error = nullptr);
    // The same with a nonce of the caller's (12 bytes). Only for fixed test
    // vectors: a nonce used twice under one key gives the key stream away.
    static std::optional<QByteArray> aesGcmSealWithNonce(QByteArrayView key, QByteArrayView nonce,
                                                         QByteArrayView plaintext, QByteArrayView aad = {},
                                                         CryptoError* error = nullptr);
    // Opens a combined box (at least 28 bytes; exactly 28 is an empty
    // plaintext). A wrong key, wrong `aad` or any changed byte fails with
    // authenticationFailed.
    static std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView box, QByteArrayView aad = {},
                                                CryptoError* error = nullptr);
    // Opens a box whose nonce travels apart from the rest: `nonce` (12 bytes)
    // and `body` = ciphertext ‖ tag (at least 16 bytes).
    static std::optional<QByteArray> aesGcmOpenBody(QByteArrayView key, QByteArrayView nonce, QByteArrayView body,
                                                    QByteArrayView aad = {}, CryptoError* error = nullptr);

    // --- asymmetric keys ------------------------------------------------------
    // The key classes hold an OpenSSL key object; copies share it (it is
    // never changed), and the private half leaves only through
    // rawRepresentation().

    // What the two Curve25519 key kinds share: the raw 32-byte private and
    // public forms.
    class Curve25519Key {
    public:
        std::optional<SecureBytes> rawRepresentation() const;
        // The raw 32-byte public key.
        QByteArray publicKey() const { return m_publicKey; }

    protected:
        bool load(int type, QByteArrayView raw, const char* kind, CryptoError* error);

        std::shared_ptr<EVP_PKEY> m_key;
        QByteArray m_publicKey;
    };

    // An Ed25519 signing key; raw form the 32-byte seed (RFC 8032).
    class Ed25519Key : public Curve25519Key {
    public:
        static std::optional<Ed25519Key> fromRaw(QByteArrayView seed, CryptoError* error = nullptr);
        static std::optional<Ed25519Key> generate(CryptoError* error = nullptr);
        // The 64-byte signature of `message` (deterministic, RFC 8032).
        std::optional<QByteArray> sign(QByteArrayView message, CryptoError* error = nullptr) const;
    };
    // Whether `signature` is a valid Ed25519 signature of `message` under the
    // raw 32-byte `publicKey`; false for malformed keys or signatures.
    static bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

    // An X25519 key-agreement key; raw form the 32-byte private key as given
    // (clamped only when used, RFC 7748).
    class X25519Key : public Curve25519Key {
    public:
        static std::optional<X25519Key> fromRaw(QByteArrayView raw, CryptoError* error = nullptr);
        static std::optional<X25519Key> generate(CryptoError* error = nullptr);
        // The 32-byte shared secret with the peer's raw public key; refused
        // (invalidKey) when it would be all zeros, as for a low-order point.
        std::optional<SecureBytes> sharedSecret(QByteArrayView peerPublicKey, CryptoError* error = nullptr) const;
    };

    // A P-256 (secp256r1) private key; raw form the 32-byte big-endian scalar,
    // which must lie in 1 … n−1 (0 and n or more are refused as invalidKey).
    class P256Key {
    public:
        static std::optional<P256Key> fromRaw(QByteArrayView scalar, CryptoError* error = nullptr);
        static std::optional<P256Key> generate(CryptoError* error = nullptr);
        std::optional<SecureBytes> rawRepresentation() const;
        // The 65-byte uncompressed X9.63 public point: 0x04 ‖ X ‖ Y.
        QByteArray publicKey() const { return m_publicKey; }

    private:
        std::shared_ptr<EVP_PKEY> m_key;
        QByteArray m_publicKey;
    };
};
