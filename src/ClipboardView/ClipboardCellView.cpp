/*
 * Paints the rows of the clipboard list and turns clicks on them into signals. The rectangle
 * functions are the one source of the layout: painting draws into them and editorEvent tests the
 * pointer against them, so a part that moves does so for both. Each paint fetches the item and
 * builds its presentation afresh. A thumbnail not yet cached is requested while painting, and
 * thumbnailArrived decides whether the answer calls for a repaint. Menu entries keep the item's id
 * from when the menu was built and end in emitAction.
 */
#include "ClipboardView/ClipboardCellView.h"

#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardListModel.h"
#include "Kit/ClipboardThumbnailCache.h"
#include "Kit/ColorHelpers.h"
#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QAbstractItemView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace {

constexpr int heartLeading = 10;
constexpr int heartSide = 20;
constexpr int lockSide = 12;
constexpr int moreStripWidth = 36;
constexpr int moreButtonSide = 24;
constexpr int textEdgeInset = 10;

const ClipboardListModel* listModel(const QModelIndex& index)
{
    // Null for an invalid index and for any other kind of model, including a proxy put in front of
    // the list model.
    return qobject_cast<const ClipboardListModel*>(index.model());
}

ClipboardItemPtr itemAt(const QModelIndex& index)
{
    const ClipboardListModel* model = listModel(index);
    return model && !index.parent().isValid() ? model->itemAt(index.row()) : nullptr;
}

QRect centredVertically(const QRect& row, int x, int width, int height)
{
    // In a row 56 high, the heart of 20 starts 18 below the top and the thumbnail of 36 starts 10
    // below it.
    return QRect(x, row.top() + (row.height() - height) / 2, width, height);
}

} // namespace

ClipboardCellView::ClipboardCellView(QObject* parent)
    : ClipboardCellView(ClipboardThumbnailCache::shared(), parent)
{
}

ClipboardCellView::ClipboardCellView(ClipboardThumbnailCache& cache, QObject* parent)
    : AppTableRowView(parent)
    , m_cache(cache)
{
}

QRect ClipboardCellView::heartRect(const QRect& row)
{
    return centredVertically(row, row.left() + heartLeading, heartSide, heartSide);
}

QRect ClipboardCellView::lockIconRect(const QRect& row)
{
    // QRect::right() is the last pixel inside, so the added 1 gives the first free one. In a row
    // starting at 0 the heart covers 10 to 29, the lock 36 to 47 and the thumbnail 38 to 73. The
    // last two overlap, so a presentation should not ask for both.
    return centredVertically(row, heartRect(row).right() + 1 + 6, lockSide, lockSide);
}

QRect ClipboardCellView::thumbnailRect(const QRect& row)
{
    return centredVertically(row, heartRect(row).right() + 1 + 8, thumbnailSide, thumbnailSide);
}

QRect ClipboardCellView::moreButtonRect(const QRect& row)
{
    // In a row 400 wide starting at 0, the strip begins at 364 and the button, centred in it,
    // covers 370 to 393.
    const int stripLeft = row.right() + 1 - moreStripWidth;
    return centredVertically(row, stripLeft + (moreStripWidth - moreButtonSide) / 2, moreButtonSide, moreButtonSide);
}

QRect ClipboardCellView::contentRect(const QRect& row, const ClipboardRowPresentation& presentation,
                                     bool hoverActionsVisible)
{
    // For a row starting at 0 this is 30. The text then begins at 38, at 56 behind a lock icon (6
    // gap, 12 icon, 8 gap make the 26), or at 82 behind a thumbnail.
    const int heartEnd = heartRect(row).right() + 1;
    // Past the thumbnail, or past the heart and the lock icon when there is one.
    const int left = presentation.showsThumbnail ? thumbnailRect(row).right() + 1 + 8
                                                 : heartEnd + (presentation.isLocked ? 26 : 8);
    const int right = hoverActionsVisible ? row.right() + 1 - moreStripWidth : row.right() + 1 - textEdgeInset;
    // In a very narrow row the right edge could fall left of the text's start; the max makes the
    // width 0 instead of negative. The bottom stops one pixel early to leave the separator line
    // free.
    return QRect(QPoint(left, row.top()), QPoint(std::max(left, right) - 1, row.bottom() - 1));
}

ClipboardRowPresentation ClipboardCellView::presentation(const QModelIndex& index) const
{
    const ClipboardItemPtr item = itemAt(index);
    if (!item)
        return {};
    // listModel cannot be null here, since itemAt found an item through it. Favourite and unlock
    // state are asked for on each call and not stored, so the next repaint shows a change.
    const ClipboardManager& manager = listModel(index)->manager();
    return ClipboardRowPresentation::make(*item, manager.isFavorite(*item), manager.isItemUnlocked(item->id));
}

QSize ClipboardCellView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return QSize(option.rect.width(), rowHeight);
}

void ClipboardCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Comes first so that the row's content lies on top of the fill, and a row without an item
    // still gets it.
    paintSelection(painter, option, index);
    const ClipboardItemPtr item = itemAt(index);
    if (!item)
        return;
    const ClipboardRowPresentation row = presentation(index);
    const bool selected = showsSelection(option);
    const bool hoverActionsVisible = selected || (option.state & QStyle::State_MouseOver);
    const auto colors = row.colors(selected, userSelectionColor());
    const QRect& rect = option.rect;

    // The view paints its rows with one painter, so the font, pen and hints set below must not
    // leak into the next row. Do not return between here and the restore.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    IconProvider::icon(row.heartSymbol(), colors.heart).paint(painter, heartRect(rect));
    if (row.showsThumbnail)
        paintThumbnail(painter, rect, item, option);
    if (row.isLocked)
        IconProvider::icon(QStringLiteral("lock.fill"), colors.lockIcon, 10, QFont::Medium)
            .paint(painter, lockIconRect(rect));

    QFont font = option.font;
    font.setPointSizeF(ClipboardRowPresentation::listFontSize());
    painter->setFont(font);
    painter->setPen(colors.text);
    const QRect textRect = contentRect(rect, row, hoverActionsVisible);
    // Measured with the same font the painter uses; with another one the shortened text could
    // overrun the more button or end too early.
    const QString elided = QFontMetrics(font).elidedText(row.text, Qt::ElideRight, textRect.width(),
                                                         Qt::TextSingleLine);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elided);

    if (hoverActionsVisible)
        IconProvider::icon(QStringLiteral("ellipsis"), colors.moreButton).paint(painter, moreButtonRect(rect));

    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), SystemColors::separator());
    painter->restore();
}

// Has three outcomes: a picture not in the cache is requested and nothing is drawn for now, a
// cached null image draws nothing, and any other image is drawn fitted into the box.
void ClipboardCellView::paintThumbnail(QPainter* painter, const QRect& row, const ClipboardItemPtr& item,
                                       const QStyleOptionViewItem& option) const
{
    const std::optional<QImage> thumbnail = m_cache.find(item->id);
    if (!thumbnail) {
        // The view or the delegate may be destroyed before the answer comes, and QPointer then
        // turns null. That test holds only if the callback runs on the thread that destroys them.
        QPointer<const ClipboardCellView> self(this);
        QPointer<QAbstractItemView> view(qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)));
        const int rowNumber = option.index.row();
        m_cache.request(item, [self, view, rowNumber](const QUuid& itemId, const QImage&) {
            if (self && view)
                self->thumbnailArrived(view, rowNumber, itemId);
        });
        return;
    }
    // A null image counts as an answer. Treating it as a miss would send a new request on every
    // repaint.
    if (thumbnail->isNull())
        return;

    const QRect box = thumbnailRect(row);
    // A picture of 200 by 100 becomes 36 by 18 and sits 9 below the top of the box.
    const QSizeF size = thumbnail->deviceIndependentSize().scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.left() + (box.width() - size.width()) / 2, box.top() + (box.height() - size.height()) / 2,
                        size.width(), size.height());
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(box), 4, 4);
    // The clip must end with the thumbnail, or it would also cut the text and the button painted
    // afterwards.
    painter->save();
    painter->setClipPath(rounded, Qt::IntersectClip);
    painter->drawImage(target, *thumbnail);
    painter->restore();
}

bool ClipboardCellView::thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const
{
    const auto* model = view ? qobject_cast<const ClipboardListModel*>(view->model()) : nullptr;
    const ClipboardItemPtr shown = model ? model->itemAt(row) : nullptr;
    // Rows may have moved since the request: if an insertion pushed the item from row 3 to row 4,
    // row 3 now has another id and is left alone.
    if (!shown || shown->id != itemId)
        return false;
    // An item view draws on its viewport, and visualRect is in the viewport's coordinates, so the
    // update goes there and not to the view itself.
    view->viewport()->update(view->visualRect(model->index(row)));
    return true;
}

bool ClipboardCellView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return AppTableRowView::editorEvent(event, model, option, index);
    // The cast is valid because just the three mouse event types get past the check above.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !itemAt(index))
        return AppTableRowView::editorEvent(event, model, option, index);

    // A click lands where the pointer is, so the row is hovered and its more
    // button shows.
    const QPoint at = mouse->position().toPoint();
    const bool onHeart = heartRect(option.rect).contains(at);
    const bool onMore = moreButtonRect(option.rect).contains(at);
    if (!onHeart && !onMore)
        return AppTableRowView::editorEvent(event, model, option, index);
    // Acts on the release alone. The press and the double click are taken without effect, so one
    // click does not emit twice. The item was checked above, so itemAt is not null here.
    if (type == QEvent::MouseButtonRelease) {
        if (onHeart)
            emit toggleFavoriteRequested(itemAt(index)->id);
        else
            showMoreMenu(index, qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)));
    }
    return true;
}

QMenu* ClipboardCellView::makeMoreMenu(const QModelIndex& index, QWidget* parent)
{
    const ClipboardItemPtr item = itemAt(index);
    if (!item)
        return nullptr;
    const QUuid itemId = item->id;
    // Filled in only when `parent` is the viewport of an item view, whose parent widget is the
    // view. Otherwise it stays empty, and a share request carries an empty rectangle.
    QRect globalRowRect;
    if (auto* view = qobject_cast<QAbstractItemView*>(parent ? parent->parentWidget() : nullptr)) {
        const QRect rect = view->visualRect(index);
        globalRowRect = QRect(view->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }

    auto* menu = new QMenu(parent);
    for (const ClipboardRowMenuEntry& entry : presentation(index).menuEntries()) {
        if (entry.separatorBefore)
            menu->addSeparator();
        QAction* action = menu->addAction(IconProvider::icon(entry.symbol, SystemColors::label()), entry.title);
        action->setIconText(entry.title);
        // The lambda holds copies, because the menu stays open after this method returns and the
        // index may by then mean another item. With `this` as context, the connection ends when
        // the delegate is destroyed.
        connect(action, &QAction::triggered, this,
                [this, kind = entry.action, itemId, globalRowRect] { emitAction(kind, itemId, globalRowRect); });
    }
    return menu;
}

void ClipboardCellView::showMoreMenu(const QModelIndex& index, QAbstractItemView* view)
{
    if (!view)
        return;
    QMenu* menu = makeMoreMenu(index, view->viewport());
    if (!menu)
        return;
    // popup returns at once, so nobody here can delete the menu afterwards; it deletes itself when
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // For a row of 400 by 56 at the origin, the button's centre is x 381 and its last pixel row is
    // 39, so the menu opens at 341, 40 in the viewport.
    const QRect button = moreButtonRect(view->visualRect(index));
    menu->popup(view->viewport()->mapToGlobal(QPoint(button.center().x() - 40, button.bottom() + 1)));
}

void ClipboardCellView::emitAction(ClipboardRowAction action, const QUuid& itemId, const QRect& globalRowRect)
{
    // There is no default case, so a compiler that checks enum switches can point out a new action
    // without a signal.
    switch (action) {
    case ClipboardRowAction::share:
        emit shareRequested(itemId, globalRowRect);
        break;
    case ClipboardRowAction::setPassword:
        emit setPasswordRequested(itemId);
        break;
    case ClipboardRowAction::lockItem:
        emit lockItemRequested(itemId);
        break;
    case ClipboardRowAction::removePassword:
        emit removePasswordRequested(itemId);
        break;
    case ClipboardRowAction::unlock:
        emit unlockRequested(itemId);
        break;
    case ClipboardRowAction::deleteItem:
        emit deleteRequested(itemId);
        break;
    }
}
