#pragma once

#include "Clipboard/ImageDecodeBudget.h"
#include "Clipboard/PictureHeader.h"
#include "Platform/X11SelectionReader.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

class QIODevice;

// Reads pictures that do not come from this device's clipboard (another
// device's blob, a page's argument, a library file) no larger than their
// user needs, scaled while decoding. QImage only, so safe on any thread.
//
// Such a picture is decoded only when its own bytes show one of a few
// plain raster formats (PictureHeader), in that format alone, so the
// reader never guesses one that reaches a file or the network (SVG). What
// its decode will really allocate, read from the frame header, is checked
// against maxDecodedPixels and maxDecodeBytes before a pixel is decoded:
// the clipboard reader lifts Qt's allocation limit to 2 GiB for the whole
// process. Decodes then take their bytes from ImageDecodeBudget, so a few
// at once never add up to gigabytes.
class ImageFileDecoder {
public:
    // The most pixels such a picture may have: what the clipboard reader
    // takes in (16384x8192), since another device's picture came from its
    // clipboard under the same cap, as did the library's pictures here.
    static constexpr qint64 maxDecodedPixels = X11SelectionReader::maxImagePixels;
    // The most one decode may allocate: that picture at 16 bits a channel.
    static constexpr qint64 maxDecodeBytes = maxDecodedPixels * 8;

    // The size to make a picture of `size`: `size` itself when it may stay
    // as it is, else a smaller one.
    using Fit = std::function<QSize(const QSize& size)>;

    // The file at `path`, upright per its orientation, at the size `fit`
    // gives for its own. A reader that cannot scale while decoding has its
    // result scaled to the fit afterwards. A null image when the file is
    // missing, truncated, not a picture of an allowed format, or too large
    // (logged).
    static QImage decode(const QString& path, const Fit& fit);

    // The same for the picture `device` holds (open, seekable); `what`
    // names it in a refusal's log line, `tooLarge`, when given, tells a
    // refusal for its size apart. With `held`, the decode's bytes stay in
    // the budget until the caller is done with the image (a re-encode)
    // and releases or drops the permit.
    static QImage decodeDevice(QIODevice& device, const QString& what, const Fit& fit, bool* tooLarge = nullptr,
                               ImageDecodeBudget::Permit* held = nullptr);

    // `bytes` decoded at their own size, as decodeDevice does.
    static QImage decodeData(const QByteArray& bytes, const QString& what, bool* tooLarge = nullptr,
                             ImageDecodeBudget::Permit* held = nullptr);

    // The header of the picture `device` holds when it may be decoded:
    // none when it is no picture of an allowed format, or when decoding it
    // would take more than maxDecodedPixels or maxDecodeBytes (logged with
    // `what`, and `tooLarge` set).
    static std::optional<PictureHeader> inspect(QIODevice& device, const QString& what, bool* tooLarge = nullptr);

    // `size` when it has at most `maxPixels` pixels, else scaled down to at
    // most that many with the aspect kept (each side at least 1).
    static QSize fitArea(const QSize& size, qint64 maxPixels);
};
