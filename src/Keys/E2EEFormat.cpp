/*
 * Parses two sealed forms, a prefixed text and a binary blob, into epoch, nonce and ciphertext
 * with tag, and opens such pieces under a given key. The text path splits off the epoch, checks
 * the payload's shape and then decodes it; the blob path checks length and magic once and slices
 * at fixed offsets. Parsing needs no key: the epoch is returned so that a caller can choose one.
 * Input that does not fit gives nothing.
 */
#include "E2EEFormat.h"

#include "Platform/Base64.h"
#include "Platform/Crypto.h"

#include <QtEndian>

namespace {

const QLatin1StringView kEpochTextPrefix("e2ee:v3:");
constexpr QByteArrayView kBlobMagic("ZPX1");
constexpr qsizetype kMaxEpochDigits = 10;

bool isBase64Character(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/';
}

// Decimal digits without a leading zero (except "0" itself), at most
// 4294967295.
std::optional<quint32> parseEpochField(QStringView field)
{
    // Ten digits reach at most 9999999999, so the sum below cannot overflow 64 bits; 4294967296
    // gets through the loop and fails the range check after it.
    if (field.isEmpty() || field.size() > kMaxEpochDigits)
        return std::nullopt;
    if (field.size() > 1 && field.front() == u'0')
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : field) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return quint32(value);
}

// Base64 characters, a length that is a multiple of 4, "=" only as the
// final padding of at most two characters.
bool hasBase64Shape(QStringView payload)
{
    if (payload.size() % 4 != 0)
        return false;
    qsizetype padding = 0;
    // "QQ==" counts two and leaves "QQ". "Q===" also counts two and leaves "Q=", which the
    // character test refuses. An empty payload passes here and fails the box size check later.
    for (qsizetype i = payload.size() - 1; i >= 0 && i >= payload.size() - 2; --i)
        if (payload[i] == u'=')
            ++padding;
    const QStringView data = payload.first(payload.size() - padding);
    return std::all_of(data.begin(), data.end(), isBase64Character);
}

} // namespace

std::optional<E2EEFormat::TextCiphertext> E2EEFormat::parseTextCiphertext(QStringView text)
{
    const std::optional<Field> split = splitField(text, kEpochTextPrefix);
    if (!split)
        return std::nullopt;
    const std::optional<quint32> epoch = parseEpochField(split->field);
    if (!epoch)
        return std::nullopt;
    const QStringView payload = split->rest;
    if (!hasBase64Shape(payload))
        return std::nullopt;
    std::optional<QByteArray> box = Base64::decode(payload);
    // Guarantees the split below: a 28-byte box gives a 12-byte nonce and a 16-byte body that is
    // just the tag.
    if (!box || box->size() < minimumBoxSize)
        return std::nullopt;
    return TextCiphertext{*epoch, box->first(Crypto::kAesGcmNonceSize), box->sliced(Crypto::kAesGcmNonceSize)};
}

std::optional<E2EEFormat::Field> E2EEFormat::splitField(QStringView text, QLatin1StringView prefix)
{
    if (!text.startsWith(prefix))
        return std::nullopt;
    const QStringView afterPrefix = text.sliced(prefix.size());
    const qsizetype colon = afterPrefix.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    // "e2ee:v3:7:QUJD" gives "7" and "QUJD". The field may be empty; parseEpochField refuses that.
    return Field{afterPrefix.first(colon), afterPrefix.sliced(colon + 1)};
}

std::optional<E2EEFormat::BlobHeader> E2EEFormat::parseBlobHeader(QByteArrayView bytes)
{
    // This one length check covers the fixed offsets below: magic in bytes 0 to 3, epoch in 4 to
    // 7, flag in 8.
    if (bytes.size() < minimumBlobSize || !bytes.startsWith(kBlobMagic))
        return std::nullopt;
    BlobHeader blob;
    blob.epoch = qFromBigEndian<quint32>(bytes.data() + kBlobMagic.size());
    blob.flag = quint8(bytes[blobHeaderSize - 1]);
    blob.header = bytes.first(blobHeaderSize);
    blob.nonce = bytes.sliced(blobHeaderSize, Crypto::kAesGcmNonceSize);
    blob.body = bytes.sliced(blobHeaderSize + Crypto::kAesGcmNonceSize);
    return blob;
}

std::optional<QByteArray> E2EEFormat::openSealed(QByteArrayView nonce, QByteArrayView body, QByteArrayView aad,
                                                 QByteArrayView key)
{
    if (body.size() < Crypto::kAesGcmTagSize)
        return std::nullopt;
    return Crypto::aesGcmOpenBody(key, nonce, body, aad);
}
