#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <functional>

// Reads image files no larger than their user needs, scaled while decoding,
// so a huge file (a 20,000-pixel square) never exists at full size in
// memory. QImage only, so safe on any thread.
class ImageFileDecoder {
public:
    // The size to make a picture of `size`: `size` itself when it may stay
    // as it is, else a smaller one.
    using Fit = std::function<QSize(const QSize& size)>;

    // The file at `path`, upright per its orientation, at the size `fit`
    // gives for its own. A reader that cannot tell the size before decoding
    // has its result scaled to the fit afterwards. A null image when the
    // file is missing, truncated or not an image.
    static QImage decode(const QString& path, const Fit& fit);

    // `size` when it has at most `maxPixels` pixels, else scaled down to at
    // most that many with the aspect kept (each side at least 1).
    static QSize fitArea(const QSize& size, qint64 maxPixels);
};
