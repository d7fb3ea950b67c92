/*
 * Wraps OpenSSL for random bytes, hashing, key derivation, AES-256-GCM and three kinds of key
 * pair. Functions that take a CryptoError report through fail(), which moves OpenSSL's queued
 * reasons into it and yields an empty optional. Each key type is built by fromRaw(), which also
 * works out the public key; generate() draws random bytes and goes the same way. Derived secrets
 * and raw private keys are returned in SecureBytes. A sealed box is nonce, ciphertext and tag in
 * that order, and opening takes it apart again.
 */
#include "Crypto.h"

#include <QStringList>
#include <algorithm>
#include <climits>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace {

using Code = CryptoError::Code;

// OpenSSL's queued reasons for the last failure, oldest first; the queue is
// emptied so that a later failure does not report this one's reasons.
QString openSslReasons()
{
    QStringList reasons;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reasons << QString::fromLatin1(text);
    }
    return reasons.join(QLatin1String("; "));
}

// The queue is drained even when the caller passed no error, or old reasons would turn up in a
// later failure's text. The nullopt result lets a caller return any kind of optional straight from
// this call; load(), which answers with a bool, ignores it. `status` is the OpenSSL return value,
// or 0 where none was kept.
std::nullopt_t fail(CryptoError* error, Code code, const QString& what, int status = 0)
{
    const QString reasons = openSslReasons();
    if (error) {
        error->code = code;
        error->status = status;
        error->description = reasons.isEmpty() ? what : what + QLatin1String(" (") + reasons + QLatin1Char(')');
    }
    return std::nullopt;
}

// These deleters let the early returns below free their contexts without further code. Freeing a
// cipher context also clears the key material inside it.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

// Takes over the caller's reference, and copies of a key object then share it. A null key gives a
// pointer that tests false, and EVP_PKEY_free accepts null at the end.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

const unsigned char* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

// Implementations are fetched once: a fetch per call costs more than sealing
// a short text.
const EVP_CIPHER* aes256Gcm()
{
    // The initializer runs once, even with several threads, so a failed fetch leaves null for the
    // rest of the run. Sealing and opening test for that before use.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

const EVP_MD* sha256Digest()
{
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

// EVP's update calls take int lengths: longer inputs go through in pieces.
constexpr qsizetype kMaxUpdate = INT_MAX / 2;

// Feeds `input` to `update` in pieces of at most 1,073,741,823 bytes: 1,500,000,000 bytes go as
// one such piece and one of 426,258,177. The output moves on by the input's count, which holds
// because GCM writes one byte for each it reads. A null `out` stays null, for input that yields no
// output. Empty input makes no call and succeeds.
template <class Update>
bool updateInPieces(QByteArrayView input, unsigned char* out, Update update)
{
    qsizetype done = 0;
    while (done < input.size()) {
        const int piece = static_cast<int>(std::min(kMaxUpdate, input.size() - done));
        int written = 0;
        if (update(out ? out + done : nullptr, &written, bytesOf(input) + done, piece) != 1)
            return false;
        done += piece;
    }
    return true;
}

// --- asymmetric helpers ------------------------------------------------------

// A Curve25519 key drawn at random: any 32 bytes make one.
template <class Key>
std::optional<Key> generateCurve25519Key(CryptoError* error)
{
    const std::optional<SecureBytes> raw = Crypto::randomSecret(Crypto::kCurve25519KeySize, error);
    if (!raw)
        return std::nullopt;
    // Going through fromRaw() gives a drawn key the same checks and the same public key as a
    // loaded one.
    return Key::fromRaw(raw->view(), error);
}

// The group order n of P-256, big-endian.
constexpr unsigned char kP256Order[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};

// 0 < scalar < n, decided without branching on the scalar's bytes.
bool isValidP256Scalar(const unsigned char* scalar)
{
    unsigned nonZero = 0;
    int less = 0;     // scalar < n, settled by the first differing byte
    int settled = 0;
    for (int i = 0; i < 32; ++i) {
        nonZero |= scalar[i];
        const int below = scalar[i] < kP256Order[i];
        const int above = scalar[i] > kP256Order[i];
        // `~settled & 1` is 1 until some byte differs and 0 from then on. A scalar starting ff ff
        // ff ff 01 is above n at its fifth byte, so lower bytes after that can no longer set
        // `less`.
        less |= below & ~settled & 1;
        settled |= below | above;
    }
    // A scalar equal to n never differs, so `less` stays 0 and it is refused. Zero does count as
    // less than n, and `nonZero` is what refuses it.
    return nonZero != 0 && less;
}

// ECPrivateKey (RFC 5915) without the public key, for the P-256 curve:
// OpenSSL derives the public point while decoding it.
SecureBytes p256PrivateKeyDer(QByteArrayView scalar)
{
    static constexpr unsigned char head[] = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr unsigned char curve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    // The scalar must hold exactly 32 bytes, since the copy below reads that many unchecked;
    // fromRaw() tests the size first. The result is 7 + 32 + 12 = 51 bytes, kept in SecureBytes
    // because it contains the private key.
    SecureBytes der(sizeof head + 32 + sizeof curve);
    std::memcpy(der.data(), head, sizeof head);
    std::memcpy(der.data() + sizeof head, scalar.data(), 32);
    std::memcpy(der.data() + sizeof head + 32, curve, sizeof curve);
    return der;
}

} // namespace

// --- random -----------------------------------------------------------------

std::optional<QByteArray> Crypto::randomBytes(qsizetype size, CryptoError* error)
{
    if (size < 0 || size > INT_MAX)
        return fail(error, Code::invalidArgument, QStringLiteral("random byte count out of range"));
    QByteArray bytes(size, Qt::Uninitialized);
    // A count of 0 skips the generator and succeeds with an empty array. The limit above keeps the
    // cast to int from overflowing.
    const int status = size == 0 ? 1 : RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
    if (status != 1)
        return fail(error, Code::randomFailed, QStringLiteral("random generator failed"), status);
    return bytes;
}

std::optional<SecureBytes> Crypto::randomSecret(std::size_t size, CryptoError* error)
{
    if (size > INT_MAX)
        return fail(error, Code::invalidArgument, QStringLiteral("random byte count out of range"));
    SecureBytes bytes(size);
    // RAND_priv_bytes draws from a generator OpenSSL keeps apart for private values, so secrets do
    // not share a stream with the public values of randomBytes(), such as nonces.
    const int status = size == 0 ? 1 : RAND_priv_bytes(bytes.data(), static_cast<int>(size));
    if (status != 1)
        return fail(error, Code::randomFailed, QStringLiteral("random generator failed"), status);
    return bytes;
}

// --- hashing and key derivation ---------------------------------------------

std::optional<QByteArray> Crypto::sha256(QByteArrayView data, CryptoError* error)
{
    const DigestContext context(EVP_MD_CTX_new());
    QByteArray digest(kSha256Size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(digest.data());
    // The chain stops at the first step that fails. Hashing gives no output until the final call,
    // so the pieces go in with a null output. Empty data makes no update call and gives the digest
    // of the empty message.
    if (!context || !sha256Digest() || EVP_DigestInit_ex(context.get(), sha256Digest(), nullptr) != 1
        || !updateInPieces(data, nullptr,
                           [&](unsigned char*, int*, const unsigned char* in, int length) {
                               return EVP_DigestUpdate(context.get(), in, static_cast<std::size_t>(length));
                           })
        || EVP_DigestFinal_ex(context.get(), out, nullptr) != 1)
        return fail(error, Code::libraryFailed, QStringLiteral("SHA-256 failed"));
    return digest;
}

std::optional<SecureBytes> Crypto::pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, quint32 iterations,
                                                    std::size_t length, CryptoError* error)
{
    // OpenSSL takes these counts as int, so larger ones are refused before the casts below could
    // change them. An empty password or salt is let through.
    if (iterations == 0 || iterations > INT_MAX || length == 0 || length > INT_MAX || password.size() > INT_MAX
        || salt.size() > INT_MAX)
        return fail(error, Code::invalidArgument, QStringLiteral("PBKDF2 argument out of range"));
    SecureBytes key(length);
    const int status = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytesOf(salt),
                                         static_cast<int>(salt.size()), static_cast<int>(iterations), sha256Digest(),
                                         static_cast<int>(length), key.data());
    if (status != 1)
        return fail(error, Code::libraryFailed, QStringLiteral("PBKDF2 failed"), status);
    return key;
}

std::optional<SecureBytes> Crypto::hkdfSha256(QByteArrayView keyMaterial, QByteArrayView salt, QByteArrayView info,
                                              std::size_t length, CryptoError* error)
{
    // HKDF numbers its output blocks with a single byte, so it ends after 255 blocks of 32 bytes,
    // 8160 in all.
    if (length == 0 || length > 255 * static_cast<std::size_t>(kSha256Size))
        return fail(error, Code::invalidArgument, QStringLiteral("HKDF output length out of range"));

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    const KdfContext context(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
    // The context holds its own reference to the algorithm, so this one can go now, whether or not
    // the context was made.
    EVP_KDF_free(kdf);
    if (!context)
        return fail(error, Code::libraryFailed, QStringLiteral("HKDF unavailable"));

    // OpenSSL reads the buffers without changing them; its parameter
    // structure simply has no const.
    auto octets = [](const char* name, QByteArrayView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()),
                                                 static_cast<std::size_t>(bytes.size()));
    };
    char digestName[] = "SHA256";
    // Room for digest, key, salt, info and the end mark. Without a salt only four entries are
    // used, and the end mark follows the last one filled.
    OSSL_PARAM params[5];
    int count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, keyMaterial);
    // HKDF without a salt uses a block of zeros in its place, which an empty salt amounts to as
    // well, so it can be left out.
    if (!salt.isEmpty())
        params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count] = OSSL_PARAM_construct_end();

    SecureBytes key(length);
    const int status = EVP_KDF_derive(context.get(), key.data(), length, params);
    if (status != 1)
        return fail(error, Code::libraryFailed, QStringLiteral("HKDF failed"), status);
    return key;
}

// --- AES-256-GCM ------------------------------------------------------------

std::optional<QByteArray> Crypto::aesGcmSeal(QByteArrayView key, QByteArrayView plaintext, QByteArrayView aad,
                                             CryptoError* error)
{
    // Every call draws a new nonce: two texts sealed with the same key and nonce would give away
    // their relation and let tags be forged. When drawing fails, randomBytes() has already filled
    // in the error.
    const std::optional<QByteArray> nonce = randomBytes(kAesGcmNonceSize, error);
    if (!nonce)
        return std::nullopt;
    return aesGcmSealWithNonce(key, *nonce, plaintext, aad, error);
}

std::optional<QByteArray> Crypto::aesGcmSealWithNonce(QByteArrayView key, QByteArrayView nonce,
                                                      QByteArrayView plaintext, QByteArrayView aad, CryptoError* error)
{
    // A caller of this variant must itself make sure that no nonce is used twice with one key.
    if (static_cast<std::size_t>(key.size()) != kAesKeySize)
        return fail(error, Code::invalidKey, QStringLiteral("AES-256-GCM key must be 32 bytes"));
    if (nonce.size() != kAesGcmNonceSize)
        return fail(error, Code::invalidArgument, QStringLiteral("AES-GCM nonce must be 12 bytes"));

    // A 5-byte text gives a box of 12 + 5 + 16 = 33 bytes. The nonce is copied to the front first,
    // and the cipher then reads it from there.
    QByteArray box(kAesGcmOverhead + plaintext.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    std::memcpy(out, nonce.data(), kAesGcmNonceSize);
    unsigned char* ciphertext = out + kAesGcmNonceSize;

    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    // The order is fixed by GCM: key and nonce, then the additional data, then the text, then the
    // final step. The tag exists only after that step and is written right behind the ciphertext.
    const bool sealed =
        context && aes256Gcm() && EVP_EncryptInit_ex2(context.get(), aes256Gcm(), bytesOf(key), out, nullptr) == 1
        && updateInPieces(aad, nullptr,
                          [&](unsigned char*, int* length, const unsigned char* in, int size) {
                              // A null output tells OpenSSL that this input is additional data, to
                              // be authenticated but not encrypted.
                              return EVP_EncryptUpdate(context.get(), nullptr, length, in, size);
                          })
        && updateInPieces(plaintext, ciphertext,
                          [&](unsigned char* to, int* length, const unsigned char* in, int size) {
                              return EVP_EncryptUpdate(context.get(), to, length, in, size);
                          })
        && EVP_EncryptFinal_ex(context.get(), ciphertext + plaintext.size(), &written) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                               ciphertext + plaintext.size()) == 1;
    if (!sealed)
        return fail(error, Code::libraryFailed, QStringLiteral("AES-GCM seal failed"));
    return box;
}

std::optional<QByteArray> Crypto::aesGcmOpen(QByteArrayView key, QByteArrayView box, QByteArrayView aad,
                                             CryptoError* error)
{
    // This must come before the split, because first() and sliced() require the box to be long
    // enough. A 33-byte box becomes a nonce of 12 and a body of 21; one of exactly 28 holds an
    // empty text and still has its tag checked.
    if (box.size() < kAesGcmOverhead)
        return fail(error, Code::invalidArgument, QStringLiteral("AES-GCM box shorter than 28 bytes"));
    return aesGcmOpenBody(key, box.first(kAesGcmNonceSize), box.sliced(kAesGcmNonceSize), aad, error);
}

std::optional<QByteArray> Crypto::aesGcmOpenBody(QByteArrayView key, QByteArrayView nonce, QByteArrayView body,
                                                 QByteArrayView aad, CryptoError* error)
{
    if (static_cast<std::size_t>(key.size()) != kAesKeySize)
        return fail(error, Code::invalidKey, QStringLiteral("AES-256-GCM key must be 32 bytes"));
    if (nonce.size() != kAesGcmNonceSize)
        return fail(error, Code::invalidArgument, QStringLiteral("AES-GCM nonce must be 12 bytes"));
    if (body.size() < kAesGcmTagSize)
        return fail(error, Code::invalidArgument, QStringLiteral("AES-GCM body shorter than its tag"));

    // A body of 21 bytes is 5 of ciphertext followed by the 16-byte tag. The size test above keeps
    // this length from going negative.
    const QByteArrayView ciphertext = body.first(body.size() - kAesGcmTagSize);
    // OpenSSL takes the expected tag through a non-const pointer.
    unsigned char tag[kAesGcmTagSize];
    std::memcpy(tag, body.data() + ciphertext.size(), kAesGcmTagSize);

    QByteArray plaintext(ciphertext.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    // Same order as in sealing, since the additional data must go in before the ciphertext. The
    // expected tag has to be set before the final step, which compares it. A failure up to here is
    // the library's and says nothing about the box.
    const bool ready =
        context && aes256Gcm()
        && EVP_DecryptInit_ex2(context.get(), aes256Gcm(), bytesOf(key), bytesOf(nonce), nullptr) == 1
        && updateInPieces(aad, nullptr,
                          [&](unsigned char*, int* length, const unsigned char* in, int size) {
                              return EVP_DecryptUpdate(context.get(), nullptr, length, in, size);
                          })
        && updateInPieces(ciphertext, out,
                          [&](unsigned char* to, int* length, const unsigned char* in, int size) {
                              return EVP_DecryptUpdate(context.get(), to, length, in, size);
                          })
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) == 1;
    if (!ready)
        return fail(error, Code::libraryFailed, QStringLiteral("AES-GCM open failed"));
    // Only now is the plaintext known to be genuine. A wrong key or nonce, other additional data
    // and a changed box all end here alike, so the error cannot tell them apart.
    if (EVP_DecryptFinal_ex(context.get(), out + ciphertext.size(), &written) != 1) {
        // Whatever was decrypted did not verify: leave none of it behind.
        if (!plaintext.isEmpty())
            SecureBytes::wipe(plaintext);
        return fail(error, Code::authenticationFailed, QStringLiteral("AES-GCM authentication failed"));
    }
    return plaintext;
}

// --- Curve25519 keys -------------------------------------------------------

bool Crypto::Curve25519Key::load(int type, QByteArrayView raw, const char* kind, CryptoError* error)
{
    // The size is checked here for both Curve25519 key types; `type` picks the algorithm and
    // `kind` only names it in messages.
    if (static_cast<std::size_t>(raw.size()) != kCurve25519KeySize) {
        fail(error, Code::invalidKey, QString::fromLatin1(kind) + QStringLiteral(" private key must be 32 bytes"));
        return false;
    }
    m_key = ownKey(EVP_PKEY_new_raw_private_key(type, nullptr, bytesOf(raw), static_cast<std::size_t>(raw.size())));
    if (!m_key) {
        fail(error, Code::invalidKey, QString::fromLatin1(kind) + QStringLiteral(" private key refused"));
        return false;
    }
    m_publicKey = QByteArray(static_cast<qsizetype>(kCurve25519KeySize), Qt::Uninitialized);
    // Goes in as the buffer's size and comes back as the bytes written, so the test below also
    // catches a short result.
    std::size_t length = kCurve25519KeySize;
    const int status =
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char*>(m_publicKey.data()), &length);
    if (status != 1 || length != kCurve25519KeySize) {
        fail(error, Code::libraryFailed, QString::fromLatin1(kind) + QStringLiteral(" public key unavailable"), status);
        return false;
    }
    return true;
}

std::optional<SecureBytes> Crypto::Curve25519Key::rawRepresentation() const
{
    SecureBytes raw(kCurve25519KeySize);
    std::size_t length = raw.size();
    // There is no error to report into, so the queue is cleared here, or these reasons would be
    // added to the next failure's description.
    if (EVP_PKEY_get_raw_private_key(m_key.get(), raw.data(), &length) != 1 || length != raw.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return raw;
}

// --- Ed25519 ----------------------------------------------------------------

std::optional<Crypto::Ed25519Key> Crypto::Ed25519Key::fromRaw(QByteArrayView seed, CryptoError* error)
{
    Ed25519Key key;
    if (!key.load(EVP_PKEY_ED25519, seed, "Ed25519", error))
        return std::nullopt;
    return key;
}

std::optional<Crypto::Ed25519Key> Crypto::Ed25519Key::generate(CryptoError* error)
{
    return generateCurve25519Key<Ed25519Key>(error);
}

std::optional<QByteArray> Crypto::Ed25519Key::sign(QByteArrayView message, CryptoError* error) const
{
    const DigestContext context(EVP_MD_CTX_new());
    QByteArray signature(kEd25519SignatureSize, Qt::Uninitialized);
    std::size_t length = static_cast<std::size_t>(signature.size());
    // The digest arguments are null because Ed25519 does its own hashing. It also signs in one
    // call over the whole message, so this does not go through updateInPieces().
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, m_key.get(), nullptr) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytesOf(message),
                          static_cast<std::size_t>(message.size())) != 1
        || length != static_cast<std::size_t>(kEd25519SignatureSize))
        return fail(error, Code::libraryFailed, QStringLiteral("Ed25519 signing failed"));
    return signature;
}

bool Crypto::ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    // Wrong sizes are answered with false, just like a signature that does not match; the caller
    // gets no reason.
    if (publicKey.size() != 32 || signature.size() != kEd25519SignatureSize)
        return false;
    const std::shared_ptr<EVP_PKEY> key = ownKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), static_cast<std::size_t>(publicKey.size())));
    const DigestContext context(EVP_MD_CTX_new());
    const bool valid =
        key && context
        && EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1
        && EVP_DigestVerify(context.get(), bytesOf(signature), static_cast<std::size_t>(signature.size()),
                            bytesOf(message), static_cast<std::size_t>(message.size()))
               == 1;
    // A refused key or signature can leave reasons in the queue, and a plain yes or no has nowhere
    // to put them.
    ERR_clear_error();
    return valid;
}

// --- X25519 -----------------------------------------------------------------

std::optional<Crypto::X25519Key> Crypto::X25519Key::fromRaw(QByteArrayView raw, CryptoError* error)
{
    X25519Key key;
    if (!key.load(EVP_PKEY_X25519, raw, "X25519", error))
        return std::nullopt;
    return key;
}

std::optional<Crypto::X25519Key> Crypto::X25519Key::generate(CryptoError* error)
{
    return generateCurve25519Key<X25519Key>(error);
}

std::optional<SecureBytes> Crypto::X25519Key::sharedSecret(QByteArrayView peerPublicKey, CryptoError* error) const
{
    // The peer's key comes from outside this object, so its size is checked before OpenSSL reads
    // it.
    if (peerPublicKey.size() != 32)
        return fail(error, Code::invalidKey, QStringLiteral("X25519 public key must be 32 bytes"));
    const std::shared_ptr<EVP_PKEY> peer = ownKey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, bytesOf(peerPublicKey), static_cast<std::size_t>(peerPublicKey.size())));
    if (!peer)
        return fail(error, Code::invalidKey, QStringLiteral("X25519 public key refused"));
    const PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        return fail(error, Code::libraryFailed, QStringLiteral("X25519 agreement unavailable"));
    // This is the plain X25519 result, the same for both sides, with no key derivation applied to
    // it.
    SecureBytes secret(kCurve25519KeySize);
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result, which a low-order peer point gives.
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size())
        return fail(error, Code::invalidKey, QStringLiteral("X25519 agreement refused"));
    return secret;
}

// --- P-256 ------------------------------------------------------------------

std::optional<Crypto::P256Key> Crypto::P256Key::fromRaw(QByteArrayView scalar, CryptoError* error)
{
    if (static_cast<std::size_t>(scalar.size()) != kP256ScalarSize)
        return fail(error, Code::invalidKey, QStringLiteral("P-256 private key must be 32 bytes"));
    // The range is checked here so that 0 and values from n upwards get their own message and
    // never reach the decoder.
    if (!isValidP256Scalar(bytesOf(scalar)))
        return fail(error, Code::invalidKey, QStringLiteral("P-256 private key out of range"));

    const SecureBytes der = p256PrivateKeyDer(scalar);
    // d2i_PrivateKey moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* cursor = der.data();
    P256Key key;
    key.m_key = ownKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size())));
    if (!key.m_key)
        return fail(error, Code::invalidKey, QStringLiteral("P-256 private key refused"));

    QByteArray publicKey(kP256PublicKeySize, Qt::Uninitialized);
    std::size_t length = 0;
    // The leading 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes with both coordinates.
    // A compressed point would fail the length and first-byte tests, so m_publicKey has just one
    // form.
    if (EVP_PKEY_get_octet_string_param(key.m_key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(publicKey.data()),
                                        static_cast<std::size_t>(publicKey.size()), &length)
            != 1
        || length != static_cast<std::size_t>(kP256PublicKeySize) || publicKey.at(0) != 0x04)
        return fail(error, Code::libraryFailed, QStringLiteral("P-256 public key unavailable"));
    key.m_publicKey = std::move(publicKey);
    return key;
}

std::optional<Crypto::P256Key> Crypto::P256Key::generate(CryptoError* error)
{
    // A random 32-byte value is a valid scalar unless it is 0 or at least n,
    // which happens about once in 2^32 draws: draw again then.
    for (;;) {
        // A failing generator ends the loop with its error; only an out-of-range draw leads to
        // another round.
        const std::optional<SecureBytes> scalar = randomSecret(kP256ScalarSize, error);
        if (!scalar)
            return std::nullopt;
        if (isValidP256Scalar(scalar->data()))
            return fromRaw(scalar->view(), error);
    }
}

std::optional<SecureBytes> Crypto::P256Key::rawRepresentation() const
{
    // Starting from null makes OpenSSL allocate the number, which this method must then free.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &number) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    SecureBytes scalar(kP256ScalarSize);
    // Pads with leading zeros to the full 32 bytes, so a scalar of 1 becomes 31 zero bytes and a
    // 0x01, and fromRaw() accepts the result again.
    const bool written = BN_bn2binpad(number, scalar.data(), static_cast<int>(scalar.size())) == 32;
    // Freed before the outcome is looked at, so both paths release it, and cleared first because
    // it holds the private key.
    BN_clear_free(number);
    if (!written)
        return std::nullopt;
    return scalar;
}
