/*
 * Computes button styles, bottom line segments, chevron visibility and scroll offsets purely from
 * the arguments, with no state kept between calls. Offsets and widths share one unit, and an
 * offset is the content position at the view's left edge.
 */
#include "TabStripGeometry.h"

#include <algorithm>

namespace TabStripGeometry {

QList<ButtonStyle> buttonStyles(int buttonCount, int selectedTabIndex, bool hiddenPageShown)
{
    QList<ButtonStyle> styles;
    styles.reserve(std::max(buttonCount, 0));
    for (int index = 0; index < buttonCount; ++index) {
        const bool last = index == buttonCount - 1;
        ButtonStyle style;
        // While a hidden page is shown even the selected index takes the other branch and keeps
        // the default alpha of 0.8.
        style.selected = index == selectedTabIndex && !hiddenPageShown;
        if (style.selected) {
            style.extendedBackground = true;
            // A selected last button keeps whatever border it had.
            style.rightBorder = last ? ButtonStyle::RightBorder::keep : ButtonStyle::RightBorder::show;
            style.alpha = 1.0;
            style.blackTint = true;
        } else {
            style.rightBorder = last ? ButtonStyle::RightBorder::hide : ButtonStyle::RightBorder::show;
        }
        styles.append(style);
    }
    return styles;
}

QList<QPair<qreal, qreal>> bottomLineSegments(qreal stripWidth, std::optional<QPair<qreal, qreal>> selectedExtent,
                                              bool hiddenPageShown)
{
    if (hiddenPageShown)
        return {{0, stripWidth}};
    if (!selectedExtent)
        return {};
    QList<QPair<qreal, qreal>> segments;
    // The extent is (minX, maxX), while the result holds (x, width): a strip of 600 with the tab
    // at 120 to 240 gives (0, 118) and (242, 358). A side with no room left gets no segment.
    const qreal leftEnd = selectedExtent->first - selectedGap;
    if (leftEnd > 0)
        segments.append({0, leftEnd});
    const qreal rightStart = selectedExtent->second + selectedGap;
    if (stripWidth > rightStart)
        segments.append({rightStart, stripWidth - rightStart});
    return segments;
}

Chevrons chevrons(qreal contentWidth, qreal visibleWidth, qreal offset)
{
    // With content 700 and view 500 the left chevron shows above offset 1 and the right one below
    // 199, so a rounding remainder at either end shows none.
    const bool overflows = contentWidth > visibleWidth + edgeSlack;
    return {overflows && offset > edgeSlack, overflows && offset < contentWidth - visibleWidth - edgeSlack};
}

qreal scrollLeftTarget(qreal offset)
{
    return std::max(offset - scrollStep, qreal(0));
}

qreal scrollRightTarget(qreal offset, qreal contentWidth, qreal visibleWidth)
{
    // Stops at the end of the content: from offset 150 with content 700 and view 500 the target is
    // 200, not 270.
    return std::min(offset + scrollStep, contentWidth - visibleWidth);
}

qreal scrollToVisibleTarget(qreal offset, qreal visibleWidth, qreal minX, qreal maxX)
{
    // Move as little as possible; a rect wider than the view shows its start.
    if (minX < offset || maxX - minX > visibleWidth)
        return minX;
    // Aligns the right edges: offset 0, view 300 and a tab at 240 to 360 give 60.
    if (maxX > offset + visibleWidth)
        return maxX - visibleWidth;
    return offset;
}

} // namespace TabStripGeometry
