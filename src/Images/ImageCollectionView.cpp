#include "Images/ImageCollectionView.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

ImageCollectionView::ImageCollectionView(ClipboardManager& manager, QWidget* parent)
    : ImageItemsView(manager, parent)
{
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSpacing(0);
    // Each grid cell is a tile and the gap after it. Qt wraps a row unless
    // a pixel more than its cells remains, so the layout reaches that far
    // past the content's right edge: the last column's gap lies outside.
    setViewportMargins(0, 0, -layoutOverhang, 0);
    setTileSide(1);
}

int ImageCollectionView::contentWidth() const
{
    int width = maximumViewportSize().width() - layoutOverhang;
    // QListView lays rows out as if a scroll bar that may come were there
    // already (unless it floats over the content), so the tiles never
    // reflow when it shows.
    const QScrollBar* bar = verticalScrollBar();
    if (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar)) {
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
        if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this)) {
            QStyleOption option;
            option.initFrom(this);
            width -= style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this) * 2;
        }
    }
    return std::max(0, width);
}

void ImageCollectionView::setTileSide(int side)
{
    side = std::max(1, side);
    setIconSize(QSize(side, side));
    setGridSize(QSize(side + gridSpacing, side + gridSpacing));
}

void ImageCollectionView::mouseDoubleClickEvent(QMouseEvent* event)
{
    ImageItemsView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClickedAt(event->position().toPoint());
}

bool ImageCollectionView::viewportEvent(QEvent* event)
{
    const bool handled = ImageItemsView::viewportEvent(event);
    // The viewport, not the view: a scroll bar coming or going resizes it too.
    if (event->type() == QEvent::Resize && contentWidth() != m_lastContentWidth) {
        m_lastContentWidth = contentWidth();
        emit contentWidthChanged(m_lastContentWidth);
    }
    return handled;
}
