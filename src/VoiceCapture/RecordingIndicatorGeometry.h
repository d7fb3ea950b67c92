#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <optional>

// Where the parts of the floating recording panel go and where the panel
// goes on screen, in device-independent pixels from the panel's top-left
// corner. The panel's layout is symmetric about its middle line, so frames
// read the same from the top as from the bottom.
class RecordingIndicatorGeometry {
public:
    static constexpr double height = 40;
    static constexpr double oneGroupWidth = 186;
    static constexpr double twoGroupWidth = 214;
    static constexpr double transcribingWidth = 168;
    static constexpr int barsPerGroup = 5;
    static constexpr double barWidth = 3.5;
    static constexpr double barSpacing = 4.0;
    static constexpr double maxBarHeight = 18.0;
    static constexpr double minBarHeight = 3.5;
    static constexpr double barCornerRadius = 1.75;
    static constexpr double firstBarX = 49;
    static constexpr double groupOffset = 47.5;
    // Bars grow and shrink about this line.
    static constexpr double barCentreY = 20;
    // The panel sits this far above the bottom of the visible screen area.
    static constexpr int bottomMargin = 72;

    static double width(bool twoGroups) { return twoGroups ? twoGroupWidth : oneGroupWidth; }
    static int barCount(bool twoGroups) { return twoGroups ? 2 * barsPerGroup : barsPerGroup; }

    static QRectF chevronFrame() { return {8, 9, 20, 22}; }
    static QRectF dotFrame() { return {32, 16.5, 7, 7}; }
    // Bar `index` (group 0 first) at the given height, centred on its line.
    static QRectF barFrame(int index, double barHeight = minBarHeight);
    static QRectF timeLabelFrame(double panelWidth) { return {panelWidth - 78, 13, 34, 14}; }
    // A notice in place of the clock takes the bars' room too.
    static QRectF noticeLabelFrame(double panelWidth) { return {firstBarX, 13, panelWidth - 44 - firstBarX, 14}; }
    static QRectF stopFrame(double panelWidth) { return {panelWidth - 34, 9, 22, 22}; }
    static QRectF spinnerFrame() { return {16, 12, 16, 16}; }
    static QRectF transcribingLabelFrame() { return {42, 12, 118, 16}; }

    struct Screen {
        QRect frame;
        QRect available;
    };
    // The panel's top-left corner on the screen holding the pointer (the
    // first in order), else the primary one, else the first one: centred,
    // `bottomMargin` above the bottom of its available area. None without
    // screens.
    static std::optional<QPoint> origin(const QList<Screen>& screens, int primaryIndex, const QPoint& pointer,
                                        double panelWidth);
    // The transcribing panel keeps the bottom edge and the horizontal centre
    // of the recording panel it replaces.
    static QRect transcribingFrame(const QRect& recordingFrame);
};
