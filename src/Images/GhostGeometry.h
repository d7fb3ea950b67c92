#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <optional>

class QScreen;

// What the ghost's placement needs to know of one screen.
struct GhostScreen {
    QRectF geometry;
    // The part not taken by panels and docks.
    QRectF visibleFrame;
    qreal devicePixelRatio = 1;
};

// Where the ghost and its palette go, in Qt's global top-left based
// coordinates. Screens are given in the desktop's order, the primary first,
// so tests can place them as they like.
class GhostGeometry {
public:
    // The palette's distance from the ghost.
    static constexpr qreal paletteGap = 6;
    // Where a ghost without stored place opens when there is no screen.
    static constexpr QPointF noScreenOrigin{120, 120};

    // Device pixels per point of a screen: 2 when there is none, and 1 for a
    // ratio of 0 or less.
    static qreal scaleFactor(const std::optional<GhostScreen>& screen);
    // At scale 1.0 one image pixel covers one device pixel.
    static QSizeF ghostSize(double scale, const QSize& pixelSize, const std::optional<GhostScreen>& screen);
    // The ghost's top-left corner: the stored one, kept on a screen when
    // it would leave the ghost on none; else centred in the first screen's
    // visible frame; else noScreenOrigin.
    static QPointF ghostOrigin(const std::optional<QPointF>& stored, const QSizeF& size,
                               const QList<GhostScreen>& screens);
    // The palette 6 above the ghost, or 6 below it when the first screen's
    // visible frame has no room above (not below that frame's bottom);
    // centred on the ghost, kept within the frame's left and right edges.
    // Without screens the ghost's own frame stands for the visible frame.
    static QPointF paletteOrigin(const QRectF& ghost, const QSizeF& paletteSize, const QList<GhostScreen>& screens);

    static GhostScreen fromScreen(const QScreen* screen);
    // The application's screens, the primary first.
    static QList<GhostScreen> currentScreens();
};
