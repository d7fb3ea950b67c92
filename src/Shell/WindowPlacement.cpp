/*
 * Plain rectangle arithmetic with no window or screen object: one function proposes a frame, the
 * other fits a frame axis by axis.
 */
#include "WindowPlacement.h"

#include <algorithm>

namespace {
// One axis: the length capped at the room there is, then the start moved
// back inside it.
void fitAxis(int& start, int& length, int roomStart, int roomLength)
{
    length = std::min(length, roomLength);
    // The length is capped first, so the upper bound cannot fall below the lower. In a room of 0
    // to 1000, start 900 with length 400 becomes 600.
    start = std::clamp(start, roomStart, roomStart + roomLength - length);
}
} // namespace

QRect WindowPlacement::initialFrame(const QSizeF& size, const QRect& available)
{
    const double x = available.x() + available.width() / 2.0 - 0.5 * size.width();
    const double y = available.y() + 0.3 * available.height();
    return QRect(qRound(x), qRound(y), qRound(size.width()), qRound(size.height()));
}

QRect WindowPlacement::fitted(const QRect& frame, const QRect& available)
{
    // An empty area would shrink the frame to nothing.
    if (available.isEmpty())
        return frame;
    int x = frame.x();
    int y = frame.y();
    int width = frame.width();
    int height = frame.height();
    fitAxis(x, width, available.x(), available.width());
    fitAxis(y, height, available.y(), available.height());
    return QRect(x, y, width, height);
}
