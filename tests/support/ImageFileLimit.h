#pragma once

// Pictures whose stored PNG form (the canonical one the clipboard history
// encodes) is exactly at the image file limit, and two bytes over it: 7-bit
// noise in the first bytes of a 1024 x 3300 picture, transparent black
// after. A copy of 3840 x 2160 full of photographs comes to about as much.
// The byte counts were found for this system's PNG encoder; tests check the
// size they rely on before using it.

#include <QImage>
#include <QRandomGenerator>

namespace ImageFileLimit {

inline constexpr qint64 noisyBytesAtTheLimit = 11'056'784;
inline constexpr qint64 noisyBytesOverTheLimit = 11'056'785;

inline QImage noisyPicture(qint64 noisyBytes)
{
    constexpr int width = 1024;
    QImage image(width, 3300, QImage::Format_ARGB32);
    image.fill(0);
    QRandomGenerator random(7);
    for (qint64 i = 0; i < noisyBytes; ++i)
        image.scanLine(int(i / (4 * width)))[i % (4 * width)] = uchar(random.generate() & 0x7f);
    return image;
}

} // namespace ImageFileLimit
