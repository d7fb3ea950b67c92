#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

// The byte strings that messages signed with the identity key, and the key
// fingerprints shown to the user, are built from. Every signer and verifier
// must build them byte for byte alike.
class FieldEncoding {
public:
    // One two-digit lower-case hex string per byte, in order.
    static QStringList hexByteStrings(QByteArrayView bytes);
    // Four bytes, most significant first.
    static QByteArray bigEndianUInt32Data(quint32 value);
    // The length as bigEndianUInt32Data, then the bytes. Signed fields are
    // short texts; an input of 2^32 bytes or more has no encoding and
    // throws std::length_error rather than writing a wrong length.
    static QByteArray lengthPrefixed(QByteArrayView bytes);
    // The first five bytes of the SHA-256 digest as hex pairs joined by
    // single spaces ("ba 78 16 bf 8f"); empty when hashing fails.
    static QString keyFingerprint(QByteArrayView bytes);
};
