#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <optional>

class QIODevice;

// What a picture from outside really is, read from its own bytes before
// any of it is decoded: one of a few plain raster formats, told by its
// signature, and the frame a decoder will really make of it, with the
// memory that takes. Every other format is refused: SVG can make the
// reader load a local file or an address, containers (ICO, TIFF) carry
// pictures whose size their own header does not tell.
class PictureHeader {
public:
    enum class Format { png, jpeg, gif, bmp, webp };

    Format format = Format::png;
    // The frame the decoder makes, before any turn its orientation asks for.
    QSize size;
    // Bytes of that frame decoded.
    qint64 frameBytes = 0;
    // Peak bytes the decode allocates for that frame: the decoded image
    // and, for a JPEG read in several scans, the coefficients it holds.
    // A picture whose orientation (EXIF) turns it a quarter is copied into
    // a turned frame once decoded: two frames at once.
    qint64 decodeBytes = 0;

    // The header of the picture `device` holds, read without moving its
    // position; none when it is none of the formats above, or its size
    // cannot be told. `device` must be open and allow seeking.
    static std::optional<PictureHeader> read(QIODevice& device);

    // The format's name as Qt's image reader knows it ("png", "jpeg", ...).
    QByteArray readerFormat() const;
    // The format's name for a person ("PNG", "JPEG", ...).
    QString formatName() const;

    qint64 pixels() const { return qint64(size.width()) * size.height(); }
};
