/*
 * Seals text and JSON with AES-GCM under sealingKey, and opens them and blobs with the key that
 * the data's prefix or header names. Sealed text is a version prefix followed by the Base64 box,
 * so ciphertextPrefix and the branches of decryptString must stay in step. A combined box names no
 * key and is opened by trying several in turn. Failure comes back as an empty optional, while text
 * without a known prefix passes through decryptString unchanged.
 */
#include "E2EEManager.h"

#include "E2EEFormat.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"

#include <QJsonDocument>
#include <QStringDecoder>

namespace {

const QLatin1StringView kVersionedPrefix("e2ee:v");
const QLatin1StringView kVersion1Prefix("e2ee:v1:");
const QLatin1StringView kVersion2Prefix("e2ee:v2:");
// Epochs travel as signed 32-bit numbers on the other devices.
constexpr quint32 kMaxEpoch = 2147483647;

// An empty optional passes through, so a failed decryption and bytes that are not UTF-8 both end
// as no text, instead of text with replacement characters.
std::optional<QString> utf8Text(const std::optional<QByteArray>& bytes)
{
    if (!bytes)
        return std::nullopt;
    // A leading byte order mark is part of the text, as it was sealed.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QByteArray> E2EEManager::encrypt(QByteArrayView plaintext, const SecureBytes& key)
{
    CryptoError error;
    std::optional<QByteArray> box = Crypto::aesGcmSeal(key.view(), plaintext, {}, &error);
    if (!box)
        LOG(QStringLiteral("E2EE: encrypt failed: ") + error.description);
    return box;
}

std::optional<QByteArray> E2EEManager::decrypt(QByteArrayView box, const SecureBytes& key)
{
    // A sealed empty text is exactly 28 bytes and must open like any other.
    if (box.size() < E2EEFormat::minimumBoxSize)
        return std::nullopt;
    CryptoError error;
    std::optional<QByteArray> plaintext = Crypto::aesGcmOpen(key.view(), box, {}, &error);
    if (!plaintext)
        LOG(QStringLiteral("E2EE: decrypt failed: ") + error.description);
    return plaintext;
}

// Version 5 gives e2ee:v5:, while versions 0 and 1 both give e2ee:v1:, which decryptString opens
// with the epoch 0 key first.
QString E2EEManager::ciphertextPrefix()
{
    const qint64 version = keyVersion();
    if (version <= 1)
        return kVersion1Prefix;
    return kVersionedPrefix + QString::number(version) + QLatin1Char(':');
}

std::optional<QString> E2EEManager::encryptString(const QString& text)
{
    if (!isEnabled()) {
        // An account without encryption sends plain text; one that encrypts
        // but cannot seal here sends nothing.
        if (keyVersion() <= 1)
            return text;
        return std::nullopt;
    }
    const std::optional<SecureBytes> sealing = sealingKey();
    if (!sealing)
        return std::nullopt;
    const std::optional<QByteArray> box = encrypt(text.toUtf8(), *sealing);
    if (!box)
        return std::nullopt;
    return ciphertextPrefix() + Base64::encode(*box);
}

// Unlike encryptString this has no plain-text way out: without a sealing key the result is empty
// at every version.
std::optional<QString> E2EEManager::sealJSON(const QJsonObject& object)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    const std::optional<SecureBytes> sealing = sealingKey();
    if (!sealing)
        return std::nullopt;
    const std::optional<QByteArray> box = encrypt(json, *sealing);
    if (!box)
        return std::nullopt;
    return ciphertextPrefix() + Base64::encode(*box);
}

// One leading sign is accepted and leading zeros do not matter, so +3 and 03 both read as 3; a
// sign alone is refused.
std::optional<qint64> E2EEManager::signedDecimal(QStringView field)
{
    bool negative = false;
    if (!field.isEmpty() && (field.front() == u'+' || field.front() == u'-')) {
        negative = field.front() == u'-';
        field = field.sliced(1);
    }
    if (field.isEmpty())
        return std::nullopt;
    // Digits only, and no overflow: a number no device can have written.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    quint64 magnitude = 0;
    for (const QChar c : field) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const quint64 digit = c.unicode() - u'0';
        // Tested before multiplying, so magnitude cannot wrap. With the positive limit
        // 9223372036854775807 and magnitude 922337203685477580, a last digit 7 compares against
        // 922337203685477580 and passes; 8 compares against 922337203685477579 and is refused. A
        // minus sign raises the limit by one, so there 8 passes as well.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic keeps the smallest qint64 reachable, whose magnitude does
    // not fit the signed type.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

std::optional<E2EEManager::VersionedText> E2EEManager::parseVersionedText(QStringView text)
{
    const auto split = E2EEFormat::splitField(text, kVersionedPrefix);
    if (!split)
        return std::nullopt;
    const std::optional<qint64> version = signedDecimal(split->field);
    if (!version)
        return std::nullopt;
    return VersionedText{*version, split->rest.toString()};
}

std::optional<QString> E2EEManager::decryptString(const QString& text)
{
    // Rule by rule; the first that takes the text decides.
    if (const auto sealed = E2EEFormat::parseTextCiphertext(text)) {
        if (sealed->epoch > kMaxEpoch)
            return std::nullopt;
        const std::optional<SecureBytes> epochKey = key(sealed->epoch);
        if (!epochKey)
            return std::nullopt;
        return utf8Text(E2EEFormat::openSealed(sealed->nonce, sealed->body, {}, epochKey->view()));
    }

    std::optional<SecureBytes> textKey;
    // A view into versioned or text, both of which outlive the decoding below.
    QStringView rest;
    const std::optional<VersionedText> versioned = parseVersionedText(text);
    // Versions 3 and up take their key from the ring alone. Version 2 reads the content key, and
    // version 1 prefers the epoch 0 key before falling back to the content key.
    if (versioned && versioned->version >= 3) {
        textKey = ringKey(versioned->version);
        rest = versioned->rest;
    } else if (text.startsWith(kVersion2Prefix)) {
        textKey = loadContentKey();
        rest = QStringView(text).sliced(kVersion2Prefix.size());
    } else if (text.startsWith(kVersion1Prefix)) {
        textKey = key(0);
        if (!textKey)
            textKey = loadContentKey();
        rest = QStringView(text).sliced(kVersion1Prefix.size());
    } else {
        return text;
    }
    if (!textKey)
        return std::nullopt;
    const std::optional<QByteArray> box = Base64::decode(rest);
    if (!box)
        return std::nullopt;
    return utf8Text(decrypt(*box, *textKey));
}

std::optional<QJsonObject> E2EEManager::openJSON(const QString& text)
{
    QString json = text;
    // Text without a version prefix is parsed as plain JSON; with one, a failed opening ends here
    // and nothing is parsed.
    if (parseVersionedText(text)) {
        const std::optional<QString> opened = decryptString(text);
        if (!opened)
            return std::nullopt;
        json = *opened;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// When the header, its key or the opening fails, the bytes are still tried as a combined box,
// because the start of such a box can happen to look like a header.
std::optional<QByteArray> E2EEManager::openBlob(QByteArrayView sealed)
{
    if (const auto blob = E2EEFormat::parseBlobHeader(sealed); blob && blob->epoch <= kMaxEpoch) {
        if (const std::optional<SecureBytes> epochKey = key(blob->epoch)) {
            if (auto plaintext = E2EEFormat::openSealed(blob->nonce, blob->body, blob->header, epochKey->view()))
                return plaintext;
        }
    }
    return openCombinedBox(sealed);
}

// The sealing key goes first, then the other ring entries, the content key and the legacy key. A
// wrong key fails the GCM authentication tag and yields nothing, which lets the search go on; each
// such failure also writes a log line.
std::optional<QByteArray> E2EEManager::openCombinedBox(QByteArrayView sealed)
{
    const auto attempt = [&](const std::optional<SecureBytes>& candidate) -> std::optional<QByteArray> {
        return candidate ? decrypt(sealed, *candidate) : std::nullopt;
    };
    if (auto plaintext = attempt(sealingKey()))
        return plaintext;
    // The ring's entry for the current version was the sealing key above.
    const qint64 sealingEpoch = std::max<qint64>(1, keyVersion());
    for (const auto& [epoch, ringEntry] : loadRing()) {
        if (epoch == sealingEpoch)
            continue;
        if (auto plaintext = decrypt(sealed, ringEntry))
            return plaintext;
    }
    if (auto plaintext = attempt(loadContentKey()))
        return plaintext;
    return attempt(legacyKey());
}
