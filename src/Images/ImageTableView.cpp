/*
 * Configures the shared item view for whole-row selection, which Ctrl and Shift extend to several
 * rows.
 */
#include "Images/ImageTableView.h"

ImageTableView::ImageTableView(ClipboardManager& manager, QWidget* parent)
    : ImageItemsView(manager, parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAlternatingRowColors(false);
}
