#pragma once

// Pictures another device or a page could hand over that are not what
// they seem: an SVG that has its reader load a file of this computer, and
// containers (SVG, ICO) whose own header gives a small size while they
// carry a huge picture. Also small real pictures of the plain formats.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QString>
#include <QtEndian>

namespace OutsidePictures {

// An SVG of `side` pixels whose one element is the picture at `href` (a
// local path or a data address).
inline QByteArray svgShowing(const QString& href, int side = 8)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"%1\" height=\"%1\"><image xlink:href=\"%2\" x=\"0\" y=\"0\" width=\"%1\" "
                          "height=\"%1\"/></svg>")
        .arg(side)
        .arg(href)
        .toUtf8();
}

// An SVG declaring 16x16 that embeds `png` as a data address.
inline QByteArray svgEmbedding(const QByteArray& png)
{
    return svgShowing(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()), 16);
}

// An icon file of one entry that says 256x256 and holds `png`.
inline QByteArray icoCarrying(const QByteArray& png)
{
    QByteArray ico(6 + 16, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2); // an icon
    qToLittleEndian<quint16>(1, ico.data() + 4); // one entry
    char* entry = ico.data() + 6;
    entry[0] = 0; // 256 wide
    entry[1] = 0; // 256 high
    qToLittleEndian<quint16>(1, entry + 4);
    qToLittleEndian<quint16>(32, entry + 6);
    qToLittleEndian<quint32>(quint32(png.size()), entry + 8);
    qToLittleEndian<quint32>(quint32(ico.size()), entry + 12);
    return ico + png;
}

// `image` written by Qt in `format`, progressive when asked (JPEG).
inline QByteArray encoded(const QImage& image, const char* format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        return {};
    return bytes;
}

inline QImage filled(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// `jpeg` (as Qt writes it: its first segment the JFIF one) with an EXIF
// segment after that one giving `orientation` (1 upright, 3 a half turn, 6
// a quarter turn clockwise, ...).
inline QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation)
{
    // Big-endian TIFF: its header, then the first directory at offset 8
    // with one entry, Orientation (0x0112), one SHORT.
    QByteArray tiff("MM\0\x2A\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01\x01\x12\0\x03\0\0\0\x01", 10);
    QByteArray value(4, '\0');
    qToBigEndian(orientation, value.data());
    tiff += value + QByteArray(4, '\0'); // no next directory
    const QByteArray data = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1\0\0", 4);
    qToBigEndian(quint16(data.size() + 2), segment.data() + 2);
    segment += data;
    if (jpeg.size() < 6 || quint8(jpeg[2]) != 0xFF || quint8(jpeg[3]) != 0xE0)
        return {};
    const qsizetype afterFirst = 4 + qFromBigEndian<quint16>(jpeg.constData() + 4);
    return jpeg.left(afterFirst) + segment + jpeg.mid(afterFirst);
}

// A GIF of one red pixel.
inline QByteArray gifPixel()
{
    return QByteArray::fromBase64("R0lGODlhAQABAIAAAP8AAAAAACwAAAAAAQABAAACAkQBADs=");
}

} // namespace OutsidePictures
