#include "Images/ImageCollectionView.h"

#include <QMouseEvent>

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
}

void ImageCollectionView::mouseDoubleClickEvent(QMouseEvent* event)
{
    ImageItemsView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClickedAt(event->position().toPoint());
}
