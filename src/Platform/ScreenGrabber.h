#pragma once

#include <QImage>
#include <QRect>

class QScreen;

// Pictures of what the screen shows now. Rectangles are in Qt's global
// logical coordinates (top left of the virtual desktop, y downwards); the
// image has the screen's device pixel ratio, so its size in points is the
// rectangle's. Off the xcb platform there is no screen to read: null.
class ScreenGrabber {
public:
    // What the screens show in `rect`; read through the screen holding the
    // rectangle's top-left corner (the X root window behind it spans every
    // screen, so a rectangle reaching onto another screen is read whole).
    // Null when nothing could be read.
    static QImage grab(const QRect& rect);
    // The whole of one screen.
    static QImage grab(QScreen* screen);

    // Waits until the X server has carried out every request sent so far
    // (windows hidden a moment ago are then unmapped); nothing off X11.
    static void syncWithServer();
};
