#pragma once

#include "Platform/X11SelectionReader.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>

class QImageReader;

// Reads image files no larger than their user needs, scaled while decoding,
// so a huge file (a 20,000-pixel square) never exists at full size in
// memory. QImage only, so safe on any thread.
//
// Every picture that does not come from this device's clipboard (another
// device's blob, a page's argument, a library file) is checked against
// maxDecodedPixels by the size its header declares, before a pixel is
// decoded: the clipboard reader lifts Qt's allocation limit to 2 GiB for
// the whole process, so that limit alone lets a 2 MB file ask for gigabytes
// and most of a minute of decoding.
class ImageFileDecoder {
public:
    // The most pixels such a picture may declare: what the clipboard reader
    // takes in (16384x8192), since another device's picture came from its
    // clipboard under the same cap, as did the library's pictures here. A
    // 16-bit picture that large still decodes to 1 GiB.
    static constexpr qint64 maxDecodedPixels = X11SelectionReader::maxImagePixels;

    // The size to make a picture of `size`: `size` itself when it may stay
    // as it is, else a smaller one.
    using Fit = std::function<QSize(const QSize& size)>;

    // The file at `path`, upright per its orientation, at the size `fit`
    // gives for its own. A reader that cannot tell the size before decoding
    // has its result scaled to the fit afterwards. A null image when the
    // file is missing, truncated or not an image, or declares more than
    // maxDecodedPixels (logged).
    static QImage decode(const QString& path, const Fit& fit);

    // Decodes `bytes` in any format Qt reads. A null image when they are no
    // image or declare more than maxDecodedPixels, which `tooLarge`, when
    // given, tells apart. `what` names the bytes in the refusal's log line.
    static QImage decodeData(const QByteArray& bytes, const QString& what, bool* tooLarge = nullptr);

    // Whether the picture `reader` would decode declares more than
    // maxDecodedPixels, logged with `what`; read from its header alone. A
    // size the header does not give passes: Qt's allocation limit bounds
    // that decode.
    static bool declaresTooManyPixels(QImageReader& reader, const QString& what);

    // `size` when it has at most `maxPixels` pixels, else scaled down to at
    // most that many with the aspect kept (each side at least 1).
    static QSize fitArea(const QSize& size, qint64 maxPixels);
};
