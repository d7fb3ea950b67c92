#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// The picture of a tray item: its title text drawn on a transparent square
// at the screen's pixel density. Where no installed font has the title's
// glyphs (colour pictographs are often missing on X11 desktops), a
// pictograph we know is drawn by hand instead; other titles are drawn as
// the fonts can.
class StatusItemIcon {
public:
    // Every size offered to the tray, each at `devicePixelRatio`.
    static QIcon icon(const QString& title, qreal devicePixelRatio);
    // One square of `size` device-independent pixels.
    static QPixmap pixmap(const QString& title, int size, qreal devicePixelRatio);
    // Whether the fonts here have a glyph for every character of `text`.
    static bool fontsCanRender(const QString& text);
};
