/*
 * Computes bar frames inside the panel and the panel's place on screen, from plain rectangles and
 * without touching any window.
 */
#include "RecordingIndicatorGeometry.h"

#include <cmath>

QRectF RecordingIndicatorGeometry::barFrame(int index, double barHeight)
{
    // Bar 7 is the third of group 1: 49 + 2 * 7.5 + 47.5 = 111.5.
    const double x = firstBarX + (index % barsPerGroup) * (barWidth + barSpacing) + (index / barsPerGroup) * groupOffset;
    return {x, barCentreY - barHeight / 2, barWidth, barHeight};
}

std::optional<QPoint> RecordingIndicatorGeometry::origin(const QList<Screen>& screens, int primaryIndex,
                                                         const QPoint& pointer, double panelWidth)
{
    if (screens.isEmpty())
        return std::nullopt;
    const Screen* chosen = nullptr;
    for (const Screen& screen : screens) {
        if (screen.frame.contains(pointer)) {
            chosen = &screen;
            break;
        }
    }
    if (!chosen)
        chosen = &screens.at(primaryIndex >= 0 && primaryIndex < screens.size() ? primaryIndex : 0);
    const QRect& area = chosen->available;
    const double x = area.x() + area.width() / 2.0 - panelWidth / 2;
    const double bottom = area.y() + area.height() - bottomMargin;
    // For an available area of 1920 by 1080 at (0, 0) and a width of 186 this gives (867, 968).
    return QPoint(int(std::lround(x)), int(std::lround(bottom - height)));
}

QRect RecordingIndicatorGeometry::transcribingFrame(const QRect& recordingFrame)
{
    const int width = int(transcribingWidth);
    // Going from 186 to 168 wide moves the left edge 9 pixels right, which keeps the centre.
    const int x = recordingFrame.x() + (recordingFrame.width() - width) / 2;
    const int bottom = recordingFrame.y() + recordingFrame.height();
    return {x, bottom - int(height), width, int(height)};
}
