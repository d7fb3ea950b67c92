#pragma once

// Reading what a list painted: the viewport as an image, and the number of
// pixels of an area that pass a colour test.

#include <QAbstractItemView>
#include <QColor>
#include <QImage>
#include <QRect>
#include <functional>

namespace PixelCounts {

inline QImage viewportImage(const QAbstractItemView& view)
{
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline int pixelsLike(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
{
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += test(image.pixelColor(x, y));
    return count;
}

} // namespace PixelCounts
