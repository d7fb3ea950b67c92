// The list: filter passes, search, paging and the status text.

#include "ClipboardView/ClipboardViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "MainWindow/Debouncer.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>

QListView* ClipboardViewController::makeTableView(QWidget* parent)
{
    auto* view = new QListView(parent);
    view->setFrameShape(QFrame::NoFrame);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return view;
}

void ClipboardViewController::applyFilter()
{
    updateStatusLabel();
}

void ClipboardViewController::updateStatusLabel()
{
}

void ClipboardViewController::showRecentTab()
{
}

void ClipboardViewController::showFavoritesTab()
{
}

void ClipboardViewController::searchTextChanged()
{
    QPointer<ClipboardViewController> self(this);
    searchDebounceTimer->call([self] {
        if (self)
            self->applyFilter();
    });
}

void ClipboardViewController::selectFirstRow()
{
}

void ClipboardViewController::reselectPendingRow()
{
}

QList<ClipboardItemPtr> ClipboardViewController::filteredItems() const
{
    return {};
}

int ClipboardViewController::rowCount() const
{
    return int(filteredItems().size());
}

ClipboardItemPtr ClipboardViewController::itemAtRow(int row) const
{
    const QList<ClipboardItemPtr> items = filteredItems();
    return row >= 0 && row < items.size() ? items.at(row) : nullptr;
}

QList<int> ClipboardViewController::selectedRows() const
{
    return {};
}

int ClipboardViewController::selectedRow() const
{
    return -1;
}

void ClipboardViewController::selectRow(int)
{
}

void ClipboardViewController::refreshRows()
{
}
