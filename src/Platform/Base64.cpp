/*
 * Turns bytes into Base64 text and back by table lookup. Decoding first works out the exact output
 * size from the text's length and padding, then asks for a buffer of that size and fills it in one
 * pass, so no buffer grows on the way. One set of templates serves UTF-16 and 8-bit text and both
 * kinds of buffer. The lookup tables are built at compile time and calls share no changing state,
 * so they need no order.
 */
#include "Base64.h"

#include <array>

namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Alphabet values stop at 63, so 0xff cannot be taken for one of them.
constexpr unsigned char kInvalid = 0xff;

using DecodeTable = std::array<unsigned char, 128>;

constexpr DecodeTable makeTable(const char* alphabet)
{
    DecodeTable table{};
    for (auto& entry : table)
        entry = kInvalid;
    // 'A' (65) gets 0 and, in the standard alphabet, '/' (47) gets 63. What the alphabet lacks
    // keeps kInvalid, "=" among it, which is how padding in the wrong place is refused.
    for (unsigned char value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(alphabet[value])] = value;
    return table;
}

constexpr DecodeTable kStandardTable = makeTable(kStandardAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

// The number of characters that carry data and the number of bytes they
// decode to, or nothing when the length and padding are not a form the
// encoder writes. Characters themselves are checked while decoding.
struct Shape {
    qsizetype dataCharacters;
    qsizetype bytes;
};

template <class Char>
std::optional<Shape> shapeOf(const Char* text, qsizetype length, Base64::Encoding encoding)
{
    qsizetype dataCharacters = length;
    if (encoding == Base64::Encoding::standard) {
        if (length % 4 != 0)
            return std::nullopt;
        // At most two "=", and only at the very end; a third would be met
        // as a bad character while decoding.
        for (int i = 0; i < 2 && dataCharacters > 0 && text[dataCharacters - 1] == Char('='); ++i)
            --dataCharacters;
    }
    const qsizetype remainder = dataCharacters % 4;
    // One character over carries 6 bits, less than a byte, so no input encodes to such a length.
    if (remainder == 1)
        return std::nullopt;
    // "TWE=" has 3 data characters, so no full group and a remainder of 3: 0 + 3 - 1 = 2 bytes.
    // "TQ==" has 2 and gives 1 byte.
    const qsizetype bytes = dataCharacters / 4 * 3 + (remainder == 0 ? 0 : remainder - 1);
    return Shape{dataCharacters, bytes};
}

template <class Char>
bool decodeInto(const Char* text, const Shape& shape, const DecodeTable& table, unsigned char* out)
{
    auto value = [&](qsizetype index, unsigned& result) {
        // A plain char above 127 can be negative; made unsigned, it fails the size test below
        // instead of indexing before the table.
        const auto c = static_cast<std::make_unsigned_t<Char>>(text[index]);
        if (c >= table.size() || table[c] == kInvalid)
            return false;
        result = table[c];
        return true;
    };

    const qsizetype fullGroups = shape.dataCharacters / 4;
    qsizetype in = 0;
    unsigned char* byte = out;
    for (qsizetype group = 0; group < fullGroups; ++group, in += 4) {
        unsigned a, b, c, d;
        if (!value(in, a) || !value(in + 1, b) || !value(in + 2, c) || !value(in + 3, d))
            return false;
        const unsigned bits = (a << 18) | (b << 12) | (c << 6) | d;
        *byte++ = static_cast<unsigned char>(bits >> 16);
        *byte++ = static_cast<unsigned char>(bits >> 8);
        *byte++ = static_cast<unsigned char>(bits);
    }

    // A short last group of 2 or 3 characters: the bits past the last whole
    // byte must be zero, as the encoder leaves them.
    switch (shape.dataCharacters - in) {
    // Two characters hold 12 bits, 8 of data and 4 spare. "TQ" is 19 and 16: (19 << 2) | (16 >> 4)
    // = 77, the letter M. "TR" ends in 17, whose low bits are not zero, and is refused.
    case 2: {
        unsigned a, b;
        if (!value(in, a) || !value(in + 1, b) || (b & 0x0f) != 0)
            return false;
        *byte++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        break;
    }
    // Three characters hold 18 bits, 16 of data and 2 spare. "TWE" is 19, 22 and 4, which gives
    // 0x4d61, the bytes of "Ma".
    case 3: {
        unsigned a, b, c;
        if (!value(in, a) || !value(in + 1, b) || !value(in + 2, c) || (c & 0x03) != 0)
            return false;
        const unsigned bits = (a << 10) | (b << 4) | (c >> 2);
        *byte++ = static_cast<unsigned char>(bits >> 8);
        *byte++ = static_cast<unsigned char>(bits);
        break;
    }
    // Nothing is left over; a single leftover character was already refused by shapeOf().
    default:
        break;
    }
    return true;
}

const DecodeTable& tableFor(Base64::Encoding encoding)
{
    return encoding == Base64::Encoding::standard ? kStandardTable : kUrlTable;
}

// Decodes into whatever buffer `make(size)` provides (it returns the buffer
// and its writable bytes).
template <class Buffer, class Char, class Make>
std::optional<Buffer> decodeText(const Char* text, qsizetype length, Base64::Encoding encoding, Make make)
{
    const std::optional<Shape> shape = shapeOf(text, length, encoding);
    if (!shape)
        return std::nullopt;
    auto [buffer, bytes] = make(shape->bytes);
    // A bad character found part way drops the whole buffer, so callers never see a partial
    // result.
    if (!decodeInto(text, *shape, tableFor(encoding), bytes))
        return std::nullopt;
    return std::move(buffer);
}

// The pointer is taken before the move and stays good after it, because moving a QByteArray hands
// over its heap block.
auto makeByteArray = [](qsizetype size) {
    QByteArray buffer(size, Qt::Uninitialized);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    return std::pair<QByteArray, unsigned char*>(std::move(buffer), bytes);
};

} // namespace

QString Base64::encode(QByteArrayView bytes, Encoding encoding)
{
    const char* alphabet = encoding == Encoding::standard ? kStandardAlphabet : kUrlAlphabet;
    const bool padded = encoding == Encoding::standard;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype length = bytes.size();
    const qsizetype rest = length % 3;
    // Four bytes leave a rest of 1: 4 + 4 = 8 characters padded, 4 + 2 = 6 unpadded.
    const qsizetype size = length / 3 * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1);

    QString text(size, Qt::Uninitialized);
    QChar* out = text.data();
    qsizetype i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned bits = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *out++ = QLatin1Char(alphabet[(bits >> 18) & 0x3f]);
        *out++ = QLatin1Char(alphabet[(bits >> 12) & 0x3f]);
        *out++ = QLatin1Char(alphabet[(bits >> 6) & 0x3f]);
        *out++ = QLatin1Char(alphabet[bits & 0x3f]);
    }
    if (rest > 0) {
        // Absent bytes count as zero, which leaves the last character's spare bits zero, as
        // decodeInto() demands.
        const unsigned bits = (unsigned(in[i]) << 16) | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
        *out++ = QLatin1Char(alphabet[(bits >> 18) & 0x3f]);
        *out++ = QLatin1Char(alphabet[(bits >> 12) & 0x3f]);
        if (rest == 2)
            *out++ = QLatin1Char(alphabet[(bits >> 6) & 0x3f]);
        else if (padded)
            *out++ = QLatin1Char('=');
        if (padded)
            *out++ = QLatin1Char('=');
    }
    return text;
}

std::optional<QByteArray> Base64::decode(QStringView text, Encoding encoding)
{
    return decodeText<QByteArray>(text.utf16(), text.size(), encoding, makeByteArray);
}

std::optional<QByteArray> Base64::decode(QByteArrayView text, Encoding encoding)
{
    return decodeText<QByteArray>(text.data(), text.size(), encoding, makeByteArray);
}

std::optional<SecureBytes> Base64::decodeSecret(QStringView text, Encoding encoding)
{
    // As in makeByteArray, the pointer is taken first, so this relies on a moved SecureBytes
    // keeping its bytes in place.
    return decodeText<SecureBytes>(text.utf16(), text.size(), encoding, [](qsizetype size) {
        SecureBytes buffer(static_cast<std::size_t>(size));
        unsigned char* bytes = buffer.data();
        return std::pair<SecureBytes, unsigned char*>(std::move(buffer), bytes);
    });
}
