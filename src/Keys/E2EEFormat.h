#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QStringView>
#include <optional>

// The sealed forms other devices of an account write and this one only
// reads: the epoch text "e2ee:v3:<epoch>:<base64 box>" and the "ZPX1" blob
// (magic, big-endian epoch, flag byte, nonce, ciphertext, tag; the nine
// header bytes authenticated). Nothing here logs: a value that does not
// parse or open is an ordinary answer.
class E2EEFormat {
public:
    // Smallest box: a 12-byte nonce and a 16-byte tag around no ciphertext.
    static constexpr qsizetype minimumBoxSize = 28;
    static constexpr qsizetype blobHeaderSize = 9;
    // Header, nonce and tag.
    static constexpr qsizetype minimumBlobSize = blobHeaderSize + minimumBoxSize;

    struct TextCiphertext {
        quint32 epoch = 0;
        QByteArray nonce;
        // Ciphertext, then the tag.
        QByteArray body;
    };
    // Views into the bytes given to parseBlobHeader; valid while they are.
    struct BlobHeader {
        quint32 epoch = 0;
        quint8 flag = 0;
        QByteArrayView header;
        QByteArrayView nonce;
        QByteArrayView body;
    };

    static std::optional<TextCiphertext> parseTextCiphertext(QStringView text);
    static std::optional<BlobHeader> parseBlobHeader(QByteArrayView bytes);
    // AES-256-GCM open of `body` (ciphertext ‖ tag) with `nonce` and `aad`.
    static std::optional<QByteArray> openSealed(QByteArrayView nonce, QByteArrayView body, QByteArrayView aad,
                                                QByteArrayView key);

private:
    friend class E2EEManager;
    struct Field {
        QStringView field;
        QStringView rest;
    };
    // `prefix` + field + ":" + rest, the field ending at the first ":".
    static std::optional<Field> splitField(QStringView text, QLatin1StringView prefix);
};
