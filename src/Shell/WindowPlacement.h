#pragma once

#include <QRect>
#include <QSizeF>

// Where the main window goes on a screen, as plain arithmetic so that it can
// be checked without a display. The window opens centred, its top 30 % of
// the visible height down; a frame that would not fit the visible area is
// made to fit it, since a window hanging off the screen hides its status
// line and lower rows.
class WindowPlacement {
public:
    // The frame a new window of this size gets on the visible area, before
    // any fitting.
    static QRect initialFrame(const QSizeF& size, const QRect& available);

    // The frame, shrunk to the visible area where it is larger and then
    // moved (up, then sideways) until it lies inside it; a frame that fits
    // is returned as it is.
    static QRect fitted(const QRect& frame, const QRect& available);
};
