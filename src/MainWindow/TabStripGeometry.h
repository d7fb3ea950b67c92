#pragma once

#include <QList>
#include <QPair>
#include <QtGlobal>
#include <optional>

// The tab strip's look and scrolling as plain numbers, so the controller only
// applies them to widgets.
namespace TabStripGeometry {

struct ButtonStyle {
    bool selected = false;
    // White fill with rounded top corners, reaching 1 px below the button
    // over the strip's bottom line.
    bool extendedBackground = false;
    // keep: leave the border as it is.
    enum class RightBorder { keep, show, hide } rightBorder = RightBorder::hide;
    qreal alpha = 0.8;
    // Black title; otherwise the secondary label colour.
    bool blackTint = false;

    bool operator==(const ButtonStyle&) const = default;
};

// One style per button, in strip order ("+" last). No button looks selected
// while the Settings, Log or account page is shown (hiddenPageShown).
QList<ButtonStyle> buttonStyles(int buttonCount, int selectedTabIndex, bool hiddenPageShown);

// Separator-coloured segments (x, width) of the 1 px bottom line; selectedMinX/MaxX: the selected
// button's extent in strip coordinates (scroll offset included), absent when no tab is selected.
QList<QPair<qreal, qreal>> bottomLineSegments(qreal stripWidth, std::optional<QPair<qreal, qreal>> selectedExtent,
                                              bool hiddenPageShown);

struct Chevrons {
    bool leftVisible = false;
    bool rightVisible = false;

    bool operator==(const Chevrons&) const = default;
};
Chevrons chevrons(qreal contentWidth, qreal visibleWidth, qreal offset);

qreal scrollLeftTarget(qreal offset);
qreal scrollRightTarget(qreal offset, qreal contentWidth, qreal visibleWidth);

// The offset that brings [minX, maxX) (content coordinates) into view, as scroll-rect-to-visible does.
qreal scrollToVisibleTarget(qreal offset, qreal visibleWidth, qreal minX, qreal maxX);

// One chevron click scrolls one tab button's width.
constexpr qreal scrollStep = 120;
// The bottom line leaves this much room on each side of the selected tab.
constexpr qreal selectedGap = 2;
// Offsets within this of an end count as being at that end.
constexpr qreal edgeSlack = 1;

} // namespace TabStripGeometry
