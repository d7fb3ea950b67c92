/*
 * Turns bytes into hex text and into length-prefixed fields; a fingerprint is the hex of a
 * shortened SHA-256 digest.
 */
#include "FieldEncoding.h"

#include "Crypto.h"

#include <limits>
#include <stdexcept>

QStringList FieldEncoding::hexByteStrings(QByteArrayView bytes)
{
    QStringList strings;
    strings.reserve(bytes.size());
    // Without the unsigned cast, a signed char holding 0xff would widen to ffffffff.
    for (const char byte : bytes)
        strings << QStringLiteral("%1").arg(uint(static_cast<unsigned char>(byte)), 2, 16, QLatin1Char('0'));
    return strings;
}

QByteArray FieldEncoding::bigEndianUInt32Data(quint32 value)
{
    QByteArray data(4, Qt::Uninitialized);
    // The shifts are 24, 16, 8 and 0, so 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
    return data;
}

QByteArray FieldEncoding::lengthPrefixed(QByteArrayView bytes)
{
    if (static_cast<quint64>(bytes.size()) > std::numeric_limits<quint32>::max())
        throw std::length_error("lengthPrefixed: field longer than 2^32 - 1 bytes");
    // The prefix keeps neighbouring fields apart: "ab", "c" and "a", "bc" encode differently.
    QByteArray data = bigEndianUInt32Data(static_cast<quint32>(bytes.size()));
    data.append(bytes);
    return data;
}

QString FieldEncoding::keyFingerprint(QByteArrayView bytes)
{
    const auto digest = Crypto::sha256(bytes);
    if (!digest)
        return {};
    return hexByteStrings(QByteArrayView(*digest).first(5)).join(u' ');
}
