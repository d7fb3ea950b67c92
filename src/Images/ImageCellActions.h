#pragma once

#include <QObject>
#include <QRect>
#include <QUuid>

class QAbstractItemView;
class QEvent;
class QMenu;

// What the grid tiles and list rows hand to their owner: a click on the
// heart, and the choices of the "more" menu ("Open as ghost", "Share",
// "Delete"). Each signal carries the id of the item the tile or row showed
// when the user acted, so a reused cell never acts on another item.
class ImageCellActions : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // A left click on a cell at `cell` (in `view`'s viewport) showing
    // `itemId`: presses on the heart or the more button are taken (and do
    // not select the cell); the release toggles or opens the menu. True when
    // the event was taken.
    bool handleMouse(QEvent* event, const QRect& heart, const QRect& more, const QUuid& itemId,
                     QAbstractItemView* view, const QRect& cell);

    // The menu for the item, built anew; `cell` is where a share picker anchors.
    QMenu* makeMoreMenu(const QUuid& itemId, QAbstractItemView* view, const QRect& cell);
    // Pops the menu up below the more button `more`, without waiting.
    void showMoreMenu(const QUuid& itemId, QAbstractItemView* view, const QRect& cell, const QRect& more);

signals:
    void toggleFavoriteRequested(const QUuid& itemId);
    void openGhostRequested(const QUuid& itemId);
    // `globalCellRect`: the tile or row on the screen.
    void shareRequested(const QUuid& itemId, const QRect& globalCellRect);
    void deleteRequested(const QUuid& itemId);
};
