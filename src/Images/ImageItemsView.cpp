/*
 * Sets up the scrolling and hover tracking common to the grid and the list, and takes Space and
 * the copy key before QListView sees them. Space leaves as a signal, the copy key goes through
 * copySelectedImage() to the manager.
 */
#include "Images/ImageItemsView.h"

#include "Clipboard/ClipboardManager.h"

#include <QKeyEvent>

ImageItemsView::ImageItemsView(ClipboardManager& manager, QWidget* parent)
    : QListView(parent)
    , m_manager(manager)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lets the view reuse one item's size for all, so a delegate must give the same size hint for
    // every row.
    setUniformItemSizes(true);
    // The tiles and rows show their badges on hover.
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
}

bool ImageItemsView::isCopyKey(const QKeyEvent& event)
{
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    return event.key() == Qt::Key_C && modifiers.testFlag(Qt::ControlModifier)
           && !modifiers.testFlag(Qt::ShiftModifier);
}

void ImageItemsView::copySelectedImage()
{
    const ClipboardItemPtr item = selectedImageItem ? selectedImageItem() : nullptr;
    if (!item)
        return;
    // Offered as its stored file: a decode here would hold the window.
    if (!m_manager.writeImageToPasteboard(*item, m_manager.pasteboard()))
        return;
    // Reached only after a successful write, so a failed copy leaves the history's order alone.
    m_manager.touchItem(item->id);
}

void ImageItemsView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        event->accept();
        emit spacebarPressed();
        return;
    }
    if (isCopyKey(*event)) {
        event->accept();
        copySelectedImage();
        return;
    }
    // The base class would use Space for selection and Ctrl+C to copy the current item's display
    // text, hence the early returns above.
    QListView::keyPressEvent(event);
}
