#pragma once

// A small PNG that declares a huge picture: 16-bit RGBA of the given size,
// every pixel transparent black, with an image stream that really inflates
// to the whole picture (some 2 GiB for 16384 x 16384 in about 2 MB). A
// decoder that trusts its header allocates and fills all of it. Also the
// process's resident memory, to show that nothing that size was made.

#include <QByteArray>
#include <QFile>
#include <QtEndian>
#include <array>

namespace HugePicture {

inline quint32 crc32(const QByteArray& bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> entries{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Deflate's bits, least significant first into each byte.
class BitWriter {
public:
    // A number of `count` bits, lowest bit first (header fields, extra bits).
    void number(quint32 value, int count)
    {
        for (int n = 0; n < count; ++n)
            bit((value >> n) & 1);
    }
    // A Huffman code of `length` bits, highest bit first.
    void code(quint32 value, int length)
    {
        for (int n = length - 1; n >= 0; --n)
            bit((value >> n) & 1);
    }
    void zeros(qint64 count)
    {
        while (count > 0 && m_used != 0) {
            bit(0);
            --count;
        }
        m_bytes.append(QByteArray(qsizetype(count / 8), '\0'));
        for (qint64 n = 0; n < count % 8; ++n)
            bit(0);
    }
    QByteArray finish()
    {
        if (m_used != 0)
            m_bytes.append(char(m_partial));
        m_partial = 0;
        m_used = 0;
        return m_bytes;
    }

private:
    void bit(quint32 value)
    {
        m_partial |= quint8(value << m_used);
        if (++m_used == 8) {
            m_bytes.append(char(m_partial));
            m_partial = 0;
            m_used = 0;
        }
    }
    QByteArray m_bytes;
    quint8 m_partial = 0;
    int m_used = 0;
};

// A zlib stream of `count` zero bytes in one dynamic-Huffman block whose
// codes are one and two bits long: a literal 0, then matches of 258 at
// distance 1 (two bits each), the rest as literals.
inline QByteArray zeroStream(qint64 count)
{
    BitWriter bits;
    bits.number(1, 1); // last block
    bits.number(2, 2); // dynamic Huffman
    bits.number(286 - 257, 5);
    bits.number(1 - 1, 5);
    bits.number(18 - 4, 4);
    // Code-length code: 18 (a run of zeros) one bit, lengths 1 and 2 two bits.
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (const int symbol : order)
        bits.number(symbol == 18 ? 1 : symbol == 1 || symbol == 2 ? 2 : 0, 3);
    const auto length1 = [&] { bits.code(0b10, 2); };
    const auto length2 = [&] { bits.code(0b11, 2); };
    const auto zeroRun = [&](int run) {
        bits.code(0b0, 1);
        bits.number(quint32(run - 11), 7);
    };
    // Literal 0 and end of block two bits, length 258 (symbol 285) one.
    length2();         // 0
    zeroRun(138);      // 1..138
    zeroRun(117);      // 139..255
    length2();         // 256
    zeroRun(28);       // 257..284
    length1();         // 285
    length1();         // distance 1, the only distance code
    const auto literalZero = [&] { bits.code(0b10, 2); };
    literalZero();
    const qint64 matches = (count - 1) / 258;
    bits.zeros(2 * matches); // symbol 285 ("0") and distance code 0 ("0")
    for (qint64 n = 0; n < (count - 1) % 258; ++n)
        literalZero();
    bits.code(0b11, 2); // end of block
    const quint32 adler = quint32(count % 65521) << 16 | 1u;
    QByteArray stream("\x78\x01", 2);
    stream += bits.finish();
    stream.append(char(adler >> 24)).append(char(adler >> 16)).append(char(adler >> 8)).append(char(adler));
    return stream;
}

inline QByteArray chunk(const char* type, const QByteArray& data)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(data.size()), out.data());
    const QByteArray body = QByteArray(type, 4) + data;
    out += body;
    QByteArray crc(4, '\0');
    qToBigEndian(crc32(body), crc.data());
    return out + crc;
}

// The PNG; 16384 x 16384 is some 2 MB declaring 2 GiB of pixels.
inline QByteArray png(quint32 width, quint32 height)
{
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 16; // bits a channel
    header[9] = 6;  // RGBA
    // Each row: its filter byte (none), then 8 bytes a pixel.
    const qint64 raw = qint64(height) * (1 + qint64(width) * 8);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zeroStream(raw))
           + chunk("IEND", {});
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when missing.
inline qint64 statusBytes(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Whether the peak resident size tells how much the code held at once. A
// sanitizer's allocator keeps freed blocks resident for a while (the
// address sanitizer's quarantine), so one decode after another reads as
// both at once there; what fits a bound is measured in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool peaksTellWhatWasHeld = false;
#else
inline constexpr bool peaksTellWhatWasHeld = true;
#endif

// Starts the peak resident size (VmHWM) again from the current one, where
// the kernel allows it.
inline void resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace HugePicture
