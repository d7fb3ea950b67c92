#pragma once

#include "SecureBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

// The one Base64 codec for keys, sealed boxes and tokens. Decoding is strict:
// a text is accepted only in the exact form the encoder of the same encoding
// writes for some bytes, so two different texts never stand for the same
// bytes and damage is never silently skipped. Refused: any character outside
// the alphabet (white space and line breaks included; callers that accept
// surrounding white space trim it first), a length the encoding cannot have,
// misplaced or missing "=", and a final character whose unused low bits are
// not zero. The empty text is the encoding of no bytes and decodes to them.
class Base64 {
public:
    enum class Encoding {
        // A-Z a-z 0-9 + /, padded with "=" to a multiple of 4 characters.
        standard,
        // A-Z a-z 0-9 - _, without "=" (RFC 4648 base64url, unpadded).
        urlUnpadded,
    };

    static QString encode(QByteArrayView bytes, Encoding encoding = Encoding::standard);

    static std::optional<QByteArray> decode(QStringView text, Encoding encoding = Encoding::standard);
    static std::optional<QByteArray> decode(QByteArrayView text, Encoding encoding = Encoding::standard);
    // The same, straight into a wiping buffer: for keys and recovery codes.
    static std::optional<SecureBytes> decodeSecret(QStringView text, Encoding encoding = Encoding::standard);
};
