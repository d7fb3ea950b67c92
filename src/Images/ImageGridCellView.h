#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Images/ImageCellActions.h"
#include "Images/ImageHoverState.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QUuid>

class ImageGridThumbnailCache;
class QAbstractItemView;

// The Screenshots grid's tile delegate, for views over an ImagesListModel.
// A tile shows its thumbnail filling the whole square (cropping the longer
// side) on black, a round heart badge at the bottom right (always for a
// favourite, while hovered for the others), a round "more" badge at the top
// right while hovered (in the accent colour while the pointer is on it)
// that opens the tile's menu, and a 2-point accent border while selected.
//
// The tile changes no data: its actions go out through actions(). Thumbnails come from
// ImageGridThumbnailCache only; a miss is made on the global pool at the
// tile's pixel size and repaints the tile only if it still shows that item.
class ImageGridCellView : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int badgeButtonSide = 28;
    static constexpr int badgeInset = 4;
    static constexpr int selectionBorderWidth = 2;

    explicit ImageGridCellView(QObject* parent = nullptr);
    // Uses `cache` (which must outlive the delegate) instead of the shared one.
    explicit ImageGridCellView(ImageGridThumbnailCache& cache, QObject* parent = nullptr);

    // The tile's side in points; the owner sets it from
    // ImagesListModel::gridTileSide() whenever the grid's width changes.
    int tileSide = 100;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Presses on the heart and the more badge act on the tile's item and do
    // not select the tile.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // Follows the pointer over `view`'s tiles for the hover badges (turns on
    // its mouse tracking). Hovering in a window that is not active changes nothing.
    void attach(QAbstractItemView* view);

    // The badges' buttons, in the coordinates of `tile` (the tile's rectangle).
    static QRect heartRect(const QRect& tile);
    static QRect moreRect(const QRect& tile);

    // The tile under the pointer and its hover state.
    QPersistentModelIndex hoveredIndex() const { return m_hovered; }
    const ImageHoverState& hoverState() const { return m_hover; }

    // A thumbnail for `itemId` was made for `row` of `view`: repaints the
    // tile only when it still shows that item. True when it repainted.
    bool thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const;

    // The heart and menu actions of every tile, for the owner to connect.
    ImageCellActions* actions() const { return m_actions; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paintThumbnail(QPainter* painter, const QRect& tile, const ClipboardItemPtr& item,
                        const QStyleOptionViewItem& option, int modelRow) const;
    void pointerMoved(const QPoint& at);
    void pointerLeft();
    void updateTile(const QModelIndex& index) const;

    ImageGridThumbnailCache& m_cache;
    ImageCellActions* m_actions;
    ImageHoverState m_hover;
    QPersistentModelIndex m_hovered;
    QPointer<QAbstractItemView> m_view;
    // The view's viewport, told apart without touching the view: the view
    // may be half destroyed when its viewport's last events arrive.
    QPointer<QWidget> m_viewport;
};
