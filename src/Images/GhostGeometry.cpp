/*
 * Works out the ghost's size and place and its palette's place from plain screen records.
 * currentScreens makes those records from Qt's live screens; the placing functions treat the first
 * entry as the main one, so its order matters.
 */
#include "GhostGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

qreal GhostGeometry::scaleFactor(const std::optional<GhostScreen>& screen)
{
    if (!screen)
        return 2;
    return screen->devicePixelRatio > 0 ? screen->devicePixelRatio : 1;
}

QSizeF GhostGeometry::ghostSize(double scale, const QSize& pixelSize, const std::optional<GhostScreen>& screen)
{
    // A 200 by 100 image at scale 1.0 on a screen of ratio 2 measures 100 by 50 points.
    return QSizeF(pixelSize) * scale / scaleFactor(screen);
}

QPointF GhostGeometry::ghostOrigin(const std::optional<QPointF>& stored, const QSizeF& size,
                                   const QList<GhostScreen>& screens)
{
    if (screens.isEmpty())
        return stored.value_or(noScreenOrigin);
    const QRectF visible = screens.first().visibleFrame;
    if (!stored)
        return visible.center() - QPointF(size.width() / 2, size.height() / 2);
    // Any overlap with a screen's full geometry is enough, even a sliver or a part beneath a dock;
    // the stored place is then kept exactly.
    const QRectF frame(*stored, size);
    for (const GhostScreen& screen : screens)
        if (screen.geometry.intersects(frame))
            return *stored;
    // Nowhere to be seen (a screen gone, a value edited by hand): brought
    // into the first screen's visible frame.
    return QPointF(std::max(visible.left(), std::min(stored->x(), visible.right() - size.width())),
                   std::max(visible.top(), std::min(stored->y(), visible.bottom() - size.height())));
}

QPointF GhostGeometry::paletteOrigin(const QRectF& ghost, const QSizeF& paletteSize, const QList<GhostScreen>& screens)
{
    const QRectF visible = screens.isEmpty() ? ghost : screens.first().visibleFrame;
    const qreal w = paletteSize.width();
    const qreal h = paletteSize.height();
    qreal y = ghost.top() - paletteGap - h;
    // Without screens the frame is the ghost itself, so this branch is taken and the palette ends
    // at the ghost's bottom edge.
    if (y < visible.top())
        y = std::min(visible.bottom() - h, ghost.bottom() + paletteGap);
    // The right edge is applied last: a palette wider than the frame sticks out on the left.
    const qreal x = std::min(std::max(ghost.center().x() - w / 2, visible.left()), visible.right() - w);
    return QPointF(x, y);
}

GhostScreen GhostGeometry::fromScreen(const QScreen* screen)
{
    return GhostScreen{QRectF(screen->geometry()), QRectF(screen->availableGeometry()), screen->devicePixelRatio()};
}

QList<GhostScreen> GhostGeometry::currentScreens()
{
    QList<GhostScreen> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary)
        screens.append(fromScreen(primary));
    // The primary is already in the list and must not appear twice.
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen != primary)
            screens.append(fromScreen(screen));
    return screens;
}
