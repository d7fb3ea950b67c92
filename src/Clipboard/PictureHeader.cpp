#include "Clipboard/PictureHeader.h"

#include <QIODevice>
#include <QImageReader>
#include <QtEndian>
#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Reads the picture's bytes at any offset, leaving the device where it was.
class Bytes {
public:
    explicit Bytes(QIODevice& device) : m_device(device), m_start(device.pos()) {}
    ~Bytes() { m_device.seek(m_start); }

    // `count` bytes at `offset`, or an empty array when the picture is
    // shorter.
    QByteArray at(qint64 offset, qint64 count)
    {
        if (!m_device.seek(m_start + offset))
            return {};
        QByteArray bytes = m_device.read(count);
        return bytes.size() == count ? bytes : QByteArray();
    }

private:
    QIODevice& m_device;
    qint64 m_start;
};

quint32 big16(const QByteArray& bytes, int at) { return qFromBigEndian<quint16>(bytes.constData() + at); }
quint32 big32(const QByteArray& bytes, int at) { return qFromBigEndian<quint32>(bytes.constData() + at); }
quint32 little16(const QByteArray& bytes, int at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }
quint32 little32(const QByteArray& bytes, int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }
quint32 little24(const QByteArray& bytes, int at)
{
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 | quint32(quint8(bytes[at + 2])) << 16;
}

std::optional<PictureHeader> make(PictureHeader::Format format, qint64 width, qint64 height, qint64 extraBytes,
                                  int bytesPerPixel)
{
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max())
        return std::nullopt;
    PictureHeader header;
    header.format = format;
    header.size = QSize(int(width), int(height));
    // Sides of up to 2^31 - 1 multiply to less than 2^62, but a few bytes
    // a pixel more would pass 64 bits: such a frame counts as taking the
    // most there is, which every cap refuses.
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    const qint64 pixels = width * height;
    header.frameBytes = pixels > most / bytesPerPixel ? most : pixels * bytesPerPixel;
    header.decodeBytes = header.frameBytes > most - extraBytes ? most : header.frameBytes + extraBytes;
    return header;
}

// The header chunk, which must come first: the decoded depth follows from
// its bit depth (16 bits a channel decode to 8 bytes a pixel, anything
// else to at most 4).
std::optional<PictureHeader> png(Bytes& bytes)
{
    const QByteArray head = bytes.at(0, 26);
    if (head.isEmpty() || big32(head, 8) != 13 || head.mid(12, 4) != "IHDR")
        return std::nullopt;
    const int depth = quint8(head[24]);
    return make(PictureHeader::Format::png, big32(head, 16), big32(head, 20), 0, depth == 16 ? 8 : 4);
}

// The first frame header, then the first scan's: a picture read in several
// scans (progressive, or one component a scan) is held whole as 16-bit
// coefficients, per component at its own sampling, beside the 4-byte
// pixels it decodes to.
std::optional<PictureHeader> jpeg(Bytes& bytes)
{
    // Past this many segments before the first scan it is no real picture.
    constexpr int maxSegments = 4096;
    struct Component {
        int h = 0, v = 0;
    };
    std::optional<QSize> frame;
    bool progressive = false;
    QList<Component> components;
    qint64 at = 2;
    for (int segment = 0; segment < maxSegments; ++segment) {
        QByteArray marker = bytes.at(at, 2);
        if (marker.isEmpty() || quint8(marker[0]) != 0xFF)
            return std::nullopt;
        // Fill bytes before a marker, a few at most in a real picture.
        for (int fill = 0; quint8(marker[1]) == 0xFF; ++fill) {
            ++at;
            marker = bytes.at(at, 2);
            if (marker.isEmpty() || fill == maxSegments)
                return std::nullopt;
        }
        const int code = quint8(marker[1]);
        at += 2;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8))
            continue;
        if (code == 0xD9)
            return std::nullopt;
        const QByteArray lengthBytes = bytes.at(at, 2);
        if (lengthBytes.isEmpty() || big16(lengthBytes, 0) < 2)
            return std::nullopt;
        const int length = int(big16(lengthBytes, 0));
        const bool startOfFrame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (startOfFrame && !frame) {
            const QByteArray data = bytes.at(at + 2, length - 2);
            if (data.size() < 6)
                return std::nullopt;
            const int count = quint8(data[5]);
            if (count == 0 || data.size() < 6 + 3 * count)
                return std::nullopt;
            // A height of 0 is given later, after the picture: not known.
            frame = QSize(int(big16(data, 3)), int(big16(data, 1)));
            progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
            for (int n = 0; n < count; ++n) {
                const int sampling = quint8(data[6 + 3 * n + 1]);
                const Component component{sampling >> 4, sampling & 0x0F};
                if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
                    return std::nullopt;
                components << component;
            }
        } else if (code == 0xDA) {
            const QByteArray scan = bytes.at(at + 2, 1);
            if (!frame || scan.isEmpty())
                return std::nullopt;
            qint64 coefficients = 0;
            if (progressive || quint8(scan[0]) < components.size()) {
                int hMax = 1, vMax = 1;
                for (const Component& component : components) {
                    hMax = std::max(hMax, component.h);
                    vMax = std::max(vMax, component.v);
                }
                const auto blocks = [](qint64 pixels, int factor, int maxFactor) {
                    const qint64 samples = (pixels * factor + maxFactor - 1) / maxFactor;
                    const qint64 count = (samples + 7) / 8;
                    return (count + factor - 1) / factor * factor;
                };
                for (const Component& component : components)
                    coefficients += blocks(frame->width(), component.h, hMax) * blocks(frame->height(), component.v, vMax)
                                    * 64 * 2;
            }
            return make(PictureHeader::Format::jpeg, frame->width(), frame->height(), coefficients, 4);
        }
        at += length;
    }
    return std::nullopt;
}

// The logical screen, into which the first frame is drawn (cut to it), and
// a store of the same size for frames that restore what was under them. A
// screen with a side of 0 takes its size from a frame: not known here.
std::optional<PictureHeader> gif(Bytes& bytes)
{
    const QByteArray head = bytes.at(0, 10);
    if (head.isEmpty())
        return std::nullopt;
    return make(PictureHeader::Format::gif, little16(head, 6), little16(head, 8), 0, 8);
}

// The bitmap header: the old one with 16-bit sides, the later ones with
// 32-bit sides (a negative height runs top down). At most 4 bytes a pixel.
std::optional<PictureHeader> bmp(Bytes& bytes)
{
    const QByteArray head = bytes.at(0, 26);
    if (head.isEmpty())
        return std::nullopt;
    const quint32 headerSize = little32(head, 14);
    if (headerSize == 12)
        return make(PictureHeader::Format::bmp, little16(head, 18), little16(head, 20), 0, 4);
    if (headerSize < 40 || headerSize > 124)
        return std::nullopt;
    const qint64 width = qint32(little32(head, 18));
    const qint64 height = qint32(little32(head, 22));
    return make(PictureHeader::Format::bmp, width, std::abs(height), 0, 4);
}

// The first chunk: a lossy or lossless picture, or the extended header
// with the canvas of an animation. The decoder holds the canvas and a
// frame (or its own lossless buffer) beside it: 8 bytes a pixel.
std::optional<PictureHeader> webp(Bytes& bytes)
{
    const QByteArray head = bytes.at(0, 30);
    if (head.isEmpty())
        return std::nullopt;
    const QByteArray chunk = head.mid(12, 4);
    if (chunk == "VP8 ") {
        if (quint8(head[23]) != 0x9D || quint8(head[24]) != 0x01 || quint8(head[25]) != 0x2A)
            return std::nullopt;
        return make(PictureHeader::Format::webp, little16(head, 26) & 0x3FFF, little16(head, 28) & 0x3FFF, 0, 8);
    }
    if (chunk == "VP8L") {
        if (quint8(head[20]) != 0x2F)
            return std::nullopt;
        const quint32 bits = little32(head, 21);
        return make(PictureHeader::Format::webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, 0, 8);
    }
    if (chunk == "VP8X")
        return make(PictureHeader::Format::webp, qint64(little24(head, 24)) + 1, qint64(little24(head, 27)) + 1, 0, 8);
    return std::nullopt;
}

// Whether Qt's reader, told by the picture's orientation (EXIF), turns the
// frame a quarter once decoded. That turn makes a new frame beside the
// decoded one; a mirror or a half turn is made in place. Read from the
// header alone, leaving the device where it was.
bool turnsAQuarter(QIODevice& device, const QByteArray& format)
{
    const qint64 start = device.pos();
    bool turns = false;
    {
        QImageReader reader(&device, format);
        reader.setAutoDetectImageFormat(false);
        reader.setDecideFormatFromContent(false);
        turns = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    }
    device.seek(start);
    return turns;
}

std::optional<PictureHeader> parse(QIODevice& device)
{
    Bytes bytes(device);
    // Every picture of these formats is longer than this.
    const QByteArray signature = bytes.at(0, 12);
    if (signature.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n")))
        return png(bytes);
    if (signature.startsWith(QByteArrayLiteral("\xFF\xD8\xFF")))
        return jpeg(bytes);
    if (signature.startsWith("GIF87a") || signature.startsWith("GIF89a"))
        return gif(bytes);
    if (signature.startsWith("BM"))
        return bmp(bytes);
    if (signature.startsWith("RIFF") && signature.mid(8, 4) == "WEBP")
        return webp(bytes);
    return std::nullopt;
}

} // namespace

std::optional<PictureHeader> PictureHeader::read(QIODevice& device)
{
    if (!device.isOpen() || device.isSequential())
        return std::nullopt;
    std::optional<PictureHeader> header = parse(device);
    if (!header || !turnsAQuarter(device, header->readerFormat()))
        return header;
    // What else the decode held (a JPEG's coefficients) is given back when
    // its frame is whole, before the turned copy is made.
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    const qint64 beside = std::max(header->decodeBytes - header->frameBytes, header->frameBytes);
    header->decodeBytes = header->frameBytes > most - beside ? most : header->frameBytes + beside;
    return header;
}

QByteArray PictureHeader::readerFormat() const
{
    switch (format) {
    case Format::png:
        return QByteArrayLiteral("png");
    case Format::jpeg:
        return QByteArrayLiteral("jpeg");
    case Format::gif:
        return QByteArrayLiteral("gif");
    case Format::bmp:
        return QByteArrayLiteral("bmp");
    case Format::webp:
        return QByteArrayLiteral("webp");
    }
    return {};
}

QString PictureHeader::formatName() const
{
    return QString::fromLatin1(readerFormat().toUpper());
}
