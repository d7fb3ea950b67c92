/*
 * Draws one list row and turns mouse events on it into actions. The static rectangle functions are
 * the single source of geometry: paint() draws with them and editorEvent() hit-tests with them, so
 * what is seen and what is clicked stay together. On a thumbnail miss the row is painted without
 * one, and the finished request leads through thumbnailArrived() to a repaint that looks in the
 * cache again.
 */
#include "Images/ImageListCellView.h"

#include "Images/ImagesListModel.h"
#include "Images/RelativeTimeFormatter.h"
#include "Kit/ClipboardRowPresentation.h"
#include "Kit/ClipboardThumbnailCache.h"
#include "Kit/ColorHelpers.h"
#include "Kit/IconProvider.h"
#include "Kit/SystemColors.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace {

constexpr int heartLeading = 10;
constexpr int heartSide = 20;
constexpr int gap = 10;
constexpr int moreStripWidth = 36;
constexpr int moreButtonSide = 24;

// Null when the view's model is of another class, for example a proxy over the list model.
// rowItem() then gives null too, and paint() stops after the selection.
const ImagesListModel* imagesModel(const QModelIndex& index)
{
    return qobject_cast<const ImagesListModel*>(index.model());
}

ClipboardItemPtr rowItem(const QModelIndex& index)
{
    const ImagesListModel* model = imagesModel(index);
    return model && !index.parent().isValid() ? model->itemAt(index.row()) : nullptr;
}

QAbstractItemView* rowView(const QStyleOptionViewItem& option)
{
    // The option holds a const widget, while repainting needs a mutable view. The result is null
    // when the option carries no item view.
    return qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget));
}

QRect middleOf(const QRect& row, int left, int side)
{
    // Centres a square vertically: in a 56-point row the 20-point heart starts 18 points below the
    // top, the 40-point thumbnail 8.
    return QRect(left, row.top() + (row.height() - side) / 2, side, side);
}

} // namespace

ImageListCellView::ImageListCellView(QObject* parent)
    : ImageListCellView(ClipboardThumbnailCache::shared(), parent)
{
}

ImageListCellView::ImageListCellView(ClipboardThumbnailCache& cache, QObject* parent)
    : AppTableRowView(parent)
    , m_cache(cache)
    , m_actions(new ImageCellActions(this))
{
}

QString ImageListCellView::text(const ClipboardItem& item)
{
    const QString name = item.name && !item.name->isEmpty() ? *item.name : QStringLiteral("Image");
    return name + QStringLiteral(" \u00B7 ") + RelativeTimeFormatter::string(item.timestamp);
}

QRect ImageListCellView::heartRect(const QRect& row)
{
    return middleOf(row, row.left() + heartLeading, heartSide);
}

QRect ImageListCellView::thumbnailRect(const QRect& row)
{
    // QRect::right() is the last column inside, so + 1 gives the edge. In a row starting at 0 the
    // heart covers 10 to 29 and the thumbnail starts at 40.
    return middleOf(row, heartRect(row).right() + 1 + gap, thumbnailSide);
}

QRect ImageListCellView::moreButtonRect(const QRect& row)
{
    // In a row 300 points wide from 0 the button starts at 300 - 36 + 6 = 270, with 6 points free
    // on either side of it in its strip.
    return middleOf(row, row.right() + 1 - moreStripWidth + (moreStripWidth - moreButtonSide) / 2, moreButtonSide);
}

QRect ImageListCellView::contentRect(const QRect& row, bool moreVisible)
{
    const int left = thumbnailRect(row).right() + 1 + gap;
    const int right = row.right() + 1 - (moreVisible ? moreStripWidth : gap);
    // The last pixel line is left to the separator. A row too narrow for text gets width 0 here,
    // not a negative one, and that width goes on to elidedText(). At 300 points the text runs from
    // 90 and is 200 wide, or 174 beside the more button.
    return QRect(QPoint(left, row.top()), QPoint(std::max(left, right) - 1, row.bottom() - 1));
}

ImageListCellView::Colors ImageListCellView::colors(bool isFavorite, bool selected, const QColor& selectionColor)
{
    // White is used only where the selection fill is dark; on a light fill a selected row keeps
    // the ordinary colours.
    const bool dark = selected && !isLight(selectionColor);
    Colors result;
    result.text = dark ? QColor(Qt::white) : SystemColors::label();
    result.moreButton = dark ? QColor(Qt::white) : SystemColors::secondaryLabel();
    if (isFavorite)
        result.heart = SystemColors::systemRed();
    else
        result.heart = dark ? QColor(255, 255, 255, int(0.6 * 255)) : SystemColors::separator();
    return result;
}

QSize ImageListCellView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return QSize(option.rect.width(), rowHeight);
}

void ImageListCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    paintSelection(painter, option, index);
    const ClipboardItemPtr item = rowItem(index);
    if (!item)
        return;
    const bool selected = showsSelection(option);
    const bool moreVisible = selected || (option.state & QStyle::State_MouseOver);
    // A non-null item proves that the model cast succeeded, so its result is used here without
    // another check.
    const bool favorite = imagesModel(index)->isFavorite(*item);
    const Colors look = colors(favorite, selected, userSelectionColor());
    const QRect& rect = option.rect;

    // The view paints its rows with one painter, so the font, pen and hints set below must not
    // carry over to the next row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    IconProvider::icon(favorite ? QStringLiteral("heart.fill") : QStringLiteral("heart"), look.heart)
        .paint(painter, heartRect(rect));
    paintThumbnail(painter, rect, item, option, index.row());

    QFont font = option.font;
    font.setPointSizeF(ClipboardRowPresentation::listFontSize());
    painter->setFont(font);
    painter->setPen(look.text);
    const QRect textRect = contentRect(rect, moreVisible);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      QFontMetrics(font).elidedText(text(*item), Qt::ElideRight, textRect.width()));
    if (moreVisible)
        IconProvider::icon(QStringLiteral("ellipsis"), look.moreButton).paint(painter, moreButtonRect(rect));
    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), SystemColors::separator());
    painter->restore();
}

void ImageListCellView::paintThumbnail(QPainter* painter, const QRect& row, const ClipboardItemPtr& item,
                                       const QStyleOptionViewItem& option, int modelRow) const
{
    const std::optional<QImage> found = m_cache.find(item->id);
    // No entry starts a request; an entry with a null image, tested further down, draws nothing
    // and starts none, so an unreadable picture is not asked for at each repaint.
    if (!found) {
        // The delegate or the view may be destroyed before the request completes; the guarded
        // pointers then read as null and the result is dropped.
        QPointer<const ImageListCellView> self(this);
        QPointer<QAbstractItemView> view(rowView(option));
        // The view leaves option.index unset; the row comes from the model index.
        const int rowNumber = modelRow;
        m_cache.request(item, [self, view, rowNumber](const QUuid& itemId, const QImage&) {
            if (self && view)
                self->thumbnailArrived(view, rowNumber, itemId);
        });
        return;
    }
    if (found->isNull())
        return;
    const QRectF box = thumbnailRect(row);
    QSizeF shown = found->deviceIndependentSize();
    // Fits the whole picture into the box, enlarging a small one: 80 by 40 becomes 40 by 20, drawn
    // 10 points below the box's top.
    shown.scale(box.size(), Qt::KeepAspectRatio);
    QPainterPath corners;
    corners.addRoundedRect(box, 4, 4);
    painter->save();
    // Intersecting keeps the clip the painter already has; replacing it could let the picture draw
    // outside the area being repainted.
    painter->setClipPath(corners, Qt::IntersectClip);
    painter->drawImage(QRectF(box.center() - QPointF(shown.width() / 2, shown.height() / 2), shown), *found);
    painter->restore();
}

bool ImageListCellView::thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const
{
    return ImagesListModel::repaintIfShowing(view, row, itemId);
}

bool ImageListCellView::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index)
{
    const ClipboardItemPtr item = rowItem(index);
    const QRect& row = option.rect;
    // An event the actions take ends here. The others, and those on a row without an item, go on
    // to the base delegate.
    if (item && m_actions->handleMouse(event, heartRect(row), moreButtonRect(row), item->id, rowView(option), row))
        return true;
    return AppTableRowView::editorEvent(event, model, option, index);
}
