/*
 * Paints the image tiles and turns pointer events on them into hover state and item actions.
 * paint() fetches the thumbnail from the cache or requests it, and the completion repaints the
 * tile through thumbnailArrived(). Clicks reach editorEvent(), which offers them to the
 * ImageCellActions object first. Hovering comes by another way: attach() puts an event filter on
 * the viewport, whose move and leave events update m_hover and m_hovered, and paint() reads both
 * to decide which badges show. heartRect() and moreRect() serve painting and hit testing alike, so
 * the two stay in step.
 */
#include "Images/ImageGridCellView.h"

#include "Images/ImageBadgeImages.h"
#include "Images/ImageGridThumbnailCache.h"
#include "Images/ImagesListModel.h"
#include "Kit/ColorHelpers.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace {

const ImagesListModel* imagesModel(const QModelIndex& index)
{
    return qobject_cast<const ImagesListModel*>(index.model());
}

// Null for an index of another model type or one below the top level, so callers test only the
// item.
ClipboardItemPtr itemAt(const QModelIndex& index)
{
    const ImagesListModel* model = imagesModel(index);
    return model && !index.parent().isValid() ? model->itemAt(index.row()) : nullptr;
}

QAbstractItemView* viewOf(const QStyleOptionViewItem& option)
{
    return qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget));
}

// The part of an image that fills `target` when scaled to cover it.
QRectF coverSource(const QSizeF& image, const QSizeF& target)
{
    // The larger ratio covers both sides. A 200 by 100 image on a 50 by 50 target gives max(0.25,
    // 0.5) = 0.5, so 100 by 100 of the image shows, starting at x 50, y 0.
    const double scale = std::max(target.width() / image.width(), target.height() / image.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    return QRectF(QPointF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown);
}

} // namespace

ImageGridCellView::ImageGridCellView(QObject* parent)
    : ImageGridCellView(ImageGridThumbnailCache::shared(), parent)
{
}

ImageGridCellView::ImageGridCellView(ImageGridThumbnailCache& cache, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_cache(cache)
    , m_actions(new ImageCellActions(this))
{
}

QRect ImageGridCellView::heartRect(const QRect& tile)
{
    // QRect's right() and bottom() are the last pixel inside, hence the + 1: a 100-point tile at 0
    // puts the button at 100 - 4 - 28 = 68 on both axes.
    return QRect(tile.right() + 1 - badgeInset - badgeButtonSide, tile.bottom() + 1 - badgeInset - badgeButtonSide,
                 badgeButtonSide, badgeButtonSide);
}

QRect ImageGridCellView::moreRect(const QRect& tile)
{
    return QRect(tile.right() + 1 - badgeInset - badgeButtonSide, tile.top() + badgeInset, badgeButtonSide,
                 badgeButtonSide);
}

QSize ImageGridCellView::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(tileSide, tileSide);
}

void ImageGridCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect& tile = option.rect;
    painter->fillRect(tile, Qt::black);
    const ClipboardItemPtr item = itemAt(index);
    if (!item)
        return;
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    paintThumbnail(painter, tile, item, option, index.row());

    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const bool hovered = m_hovered.isValid() && m_hovered == index && m_hover.isHovered();
    // An item was found, so the model is known to be an ImagesListModel and the cast gives no
    // null.
    const bool favorite = imagesModel(index)->isFavorite(*item);
    const auto drawBadge = [&](const QRect& button, const QPixmap& badge) {
        const QPoint at(button.left() + (button.width() - ImageBadgeImages::side) / 2,
                        button.top() + (button.height() - ImageBadgeImages::side) / 2);
        painter->drawPixmap(at, badge);
    };
    if (favorite || hovered)
        drawBadge(heartRect(tile), ImageBadgeImages::heart(favorite, ratio));
    if (hovered)
        drawBadge(moreRect(tile), ImageBadgeImages::more(m_hover.moreHighlighted(), ratio));

    if (option.state & QStyle::State_Selected) {
        // Drawn inside the tile, so neighbours never cover it.
        const double half = selectionBorderWidth / 2.0;
        painter->setPen(QPen(sharedAccentColor(), selectionBorderWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter->setBrush(Qt::NoBrush);
        // The pen is centred on its path, so moving the path in by half the width, 1 point, puts
        // the border's outer edge on the tile's edge.
        painter->drawRect(QRectF(tile).adjusted(half, half, -half, -half));
    }
    painter->restore();
}

void ImageGridCellView::paintThumbnail(QPainter* painter, const QRect& tile, const ClipboardItemPtr& item,
                                       const QStyleOptionViewItem& option, int modelRow) const
{
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Real pixels, not points: a 100-point tile at ratio 1.5 asks for 150. The minimum of 1 covers
    // an empty tile.
    const int pixelSide = std::max(1, int(std::ceil(std::max(tile.width(), tile.height()) * ratio)));
    const std::optional<ImageGridThumbnailCache::Entry> entry = m_cache.find(item->id);
    // A thumbnail of another size is shown until the right one is made; a
    // file that could not be read is not tried again.
    if (!entry || (!entry->image.isNull() && entry->pixelSide != pixelSide)) {
        // The completion runs later, when the delegate or the view may be gone.
        QPointer<const ImageGridCellView> self(this);
        QPointer<QAbstractItemView> view(viewOf(option));
        // The view leaves option.index unset; the row comes from the model index.
        const int row = modelRow;
        m_cache.request(item, pixelSide, [self, view, row](const QUuid& itemId) {
            if (self && view)
                self->thumbnailArrived(view, row, itemId);
        });
    }
    // The black fill from paint() stays visible while there is no image.
    if (!entry || entry->image.isNull())
        return;
    const QImage& image = entry->image;
    painter->drawImage(QRectF(tile), image, coverSource(QSizeF(image.size()), QSizeF(tile.size())));
}

bool ImageGridCellView::thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const
{
    return ImagesListModel::repaintIfShowing(view, row, itemId);
}

bool ImageGridCellView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    const ClipboardItemPtr item = itemAt(index);
    const QRect& tile = option.rect;
    if (item && m_actions->handleMouse(event, heartRect(tile), moreRect(tile), item->id, viewOf(option), tile))
        return true;
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

void ImageGridCellView::attach(QAbstractItemView* view)
{
    // With a null view this only detaches from the view followed before.
    if (m_viewport)
        m_viewport->removeEventFilter(this);
    m_view = view;
    m_viewport = view ? view->viewport() : nullptr;
    if (!view)
        return;
    view->setMouseTracking(true);
    m_viewport->installEventFilter(this);
}

bool ImageGridCellView::eventFilter(QObject* watched, QEvent* event)
{
    if (m_viewport && watched == m_viewport.data()) {
        switch (event->type()) {
        case QEvent::MouseMove:
            pointerMoved(static_cast<QMouseEvent*>(event)->position().toPoint());
            break;
        case QEvent::Leave:
            pointerLeft();
            break;
        default:
            break;
        }
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

void ImageGridCellView::updateTile(const QModelIndex& index) const
{
    if (m_view && index.isValid())
        m_view->viewport()->update(m_view->visualRect(index));
}

void ImageGridCellView::pointerMoved(const QPoint& at)
{
    if (!m_view->window()->isActiveWindow())
        return;
    const QModelIndex index = m_view->indexAt(at);
    const ImageHoverState::State before = m_hover.state();
    bool changed = false;
    // m_hovered follows its item when rows are inserted or removed, so a move over a tile that now
    // shows another item counts as a change.
    if (index != QModelIndex(m_hovered)) {
        // The old tile is marked while m_hovered still names it. update() only schedules the
        // repaint, so it is painted with the new state.
        updateTile(m_hovered);
        m_hover.exitTile();
        m_hovered = index;
        if (index.isValid())
            m_hover.enterTile();
        changed = true;
    }
    if (index.isValid()) {
        if (moreRect(m_view->visualRect(index)).contains(at))
            m_hover.enterMore();
        else
            m_hover.exitMore();
    }
    // Moves inside a tile that do not cross the more button's edge repaint nothing.
    if (changed || m_hover.state() != before)
        updateTile(index);
}

void ImageGridCellView::pointerLeft()
{
    if (!m_hovered.isValid())
        return;
    m_hover.exitTile();
    // Needs m_hovered, so this comes before it is cleared.
    updateTile(m_hovered);
    m_hovered = QPersistentModelIndex();
}
