// The list: filter passes, search, paging, the status text, the selection
// kept across reloads, and the rows' actions.

#include "ClipboardView/ClipboardViewController.h"


#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardCellView.h"
#include "ClipboardView/ClipboardListModel.h"
#include "ClipboardView/ClipboardPreviewPane.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/Debouncer.h"
#include "Kit/FavoritesTableView.h"
#include "Logging/Logger.h"
#include "VoiceCapture/ClipboardVoiceMemo.h"

#include <QLabel>
#include <QLineEdit>

// Creates the list with its model and row delegate and connects them to the page. The handlers
// read the tableView member, which the caller sets from the return value, so they must not fire
// before this method has returned.
FavoritesTableView* ClipboardViewController::makeTableView(QWidget* parent)
{
    auto* view = new FavoritesTableView(parent);
    listModel = new ClipboardListModel(m_manager, this);
    rowDelegate = new ClipboardCellView(view);
    // Setting the model gives the view a new selection model, so the selectionChanged connection
    // below has to come after it.
    view->setModel(listModel);
    view->setItemDelegate(rowDelegate);

    connect(view, &FavoritesTableView::spacebarPressed, this, [this] { handleSpacebarToggle(); });
    connect(view, &FavoritesTableView::scrolled, this, [this] {
        listModel->loadNextPageIfNear(tableView->distanceToEnd(), searchField->text());
    });
    connect(view, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { tableViewDoubleClick(index.row()); });
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updatePreview(); });
    connect(listModel, &ClipboardListModel::statusTextChanged, this, [this] { updateStatusLabel(); });

    // A reload keeps the selected row numbers, as the rows of a table do;
    // what the rows then hold is the new list's.
    connect(listModel, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // The last chance to read the old selection, since a reset clears it. Rows and item ids
        // are both kept because restoreSelection goes by one or the other.
        m_rowsBeforeReset = selectedRows();
        m_currentRowBeforeReset = selectedRow();
        m_itemsBeforeReset.clear();
        for (int row : m_rowsBeforeReset) {
            if (const ClipboardItemPtr item = itemAtRow(row))
                m_itemsBeforeReset << item->id;
        }
        const ClipboardItemPtr current = itemAtRow(m_currentRowBeforeReset);
        // A null id stands for having no current item.
        m_currentItemBeforeReset = current ? current->id : QUuid();
    });
    // Slots run in the order they were connected. The view's own reset handling was connected by
    // setModel, so it has finished clearing the selection before this puts the rows back.
    connect(listModel, &QAbstractItemModel::modelReset, this, [this] { restoreSelection(); });

    // The row actions carry item ids, not row numbers, so they still find the right item if the
    // list has been reordered meanwhile.
    connect(rowDelegate, &ClipboardCellView::toggleFavoriteRequested, this, &ClipboardViewController::onToggleFavorite);
    connect(rowDelegate, &ClipboardCellView::shareRequested, this, &ClipboardViewController::onShare);
    connect(rowDelegate, &ClipboardCellView::deleteRequested, this, &ClipboardViewController::onDelete);
    connect(rowDelegate, &ClipboardCellView::setPasswordRequested, this,
            [this](const QUuid& id) { showPasswordOverlayForItem(rowItem(id), PasswordFlow::Action::set); });
    connect(rowDelegate, &ClipboardCellView::unlockRequested, this,
            [this](const QUuid& id) { showPasswordOverlayForItem(rowItem(id), PasswordFlow::Action::unlock); });
    connect(rowDelegate, &ClipboardCellView::removePasswordRequested, this, [this](const QUuid& id) {
        if (const ClipboardItemPtr item = rowItem(id))
            previewPane->removePassword(item);
    });
    // If neither the list nor the history has the item, the preview can't be given one, but the
    // manager is still asked to relock the id.
    connect(rowDelegate, &ClipboardCellView::lockItemRequested, this, [this](const QUuid& id) {
        if (const ClipboardItemPtr item = rowItem(id))
            previewPane->lockItem(item);
        else
            m_manager.relockItem(id);
    });
    return view;
}

// Puts the selection back after a reset, normally by row number, but by item id when the preview
// is saving. Apart from that case, it then updates the preview if the selected item is a different
// one.
void ClipboardViewController::restoreSelection()
{
    // The saved state is moved into locals and cleared, so it is used for one reset only.
    QList<int> rows = m_rowsBeforeReset;
    int current = m_currentRowBeforeReset;
    const QList<QUuid> items = m_itemsBeforeReset;
    const QUuid currentItem = m_currentItemBeforeReset;
    m_rowsBeforeReset.clear();
    m_currentRowBeforeReset = -1;
    m_itemsBeforeReset.clear();
    m_currentItemBeforeReset = QUuid();

    // A reload the preview's own save caused (an edited text moves to the
    // front) keeps the selected items wherever they went, and leaves the
    // preview and the edit going on in it alone.
    const bool ownSave = previewPane->isSaving();
    if (ownSave) {
        // The old row numbers are dropped and found anew from the ids. If the edited item was in
        // row 4 and is now first, rows becomes just 0 and current becomes 0.
        rows.clear();
        current = -1;
        for (int row = 0; row < listModel->rowCount(); ++row) {
            const QUuid id = listModel->itemAt(row)->id;
            if (items.contains(id))
                rows << row;
            if (id == currentItem)
                current = row;
        }
    }
    if (!rows.isEmpty()) {
        // Silently: the preview is told below, and only when it must change.
        QItemSelectionModel* selection = tableView->selectionModel();
        // This silences the view's listeners too, which is why the viewport is repainted by hand
        // below.
        const QSignalBlocker blocker(selection);
        QItemSelection kept;
        for (int row : rows) {
            // Rows past the end of a shorter list are dropped: of rows 2 and 7, only 2 is selected
            // again when five rows remain.
            if (row < listModel->rowCount())
                kept.select(listModel->index(row), listModel->index(row));
        }
        selection->select(kept, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current index alone; a selecting flag could disturb the several rows
        // just restored.
        if (current >= 0 && current < listModel->rowCount())
            selection->setCurrentIndex(listModel->index(current), QItemSelectionModel::NoUpdate);
        tableView->viewport()->update();
    }
    if (ownSave)
        return;
    // Return pastes the selected row's item, so the preview shows that item:
    // a search, a tab switch or a new copy may have put another one in the
    // row. The same item stays as it is, with any edit going on in it.
    const ClipboardItemPtr shown = previewPane->currentItem();
    const ClipboardItemPtr selected = itemAtRow(selectedRow());
    // A missing item compares as a null id, so nothing shown and nothing selected count as equal
    // and cause no update.
    if ((shown ? shown->id : QUuid()) != (selected ? selected->id : QUuid()))
        updatePreview();
}

void ClipboardViewController::applyFilter()
{
    listModel->applyFilter(searchField->text());
    updateStatusLabel();
}

void ClipboardViewController::updateStatusLabel()
{
    // A status held by the voice memo takes precedence over the list's own text. Without a memo
    // object, or when it holds none, the list's text is shown.
    const std::optional<QString> memoStatus = voiceMemo ? voiceMemo->heldStatus() : std::nullopt;
    statusLabel->setText(memoStatus.value_or(listModel->statusText()));
}

void ClipboardViewController::showRecentTab()
{
    LOG("showRecentTab clicked");
    setActiveListFilter(ClipboardListFilter::recent);
}

void ClipboardViewController::showFavoritesTab()
{
    LOG("showFavoritesTab clicked");
    setActiveListFilter(ClipboardListFilter::favorites);
}

// Tab clicks and the key actions both come through here. The model gets the filter first, so the
// pass run by applyFilter already works on the new tab.
void ClipboardViewController::setActiveListFilter(ClipboardListFilter filter)
{
    listModel->setActiveListFilter(filter);
    updateListFilterButtons(filter);
    applyFilter();
}

ClipboardListFilter ClipboardViewController::activeListFilter() const
{
    return listModel->activeListFilter();
}

void ClipboardViewController::searchTextChanged()
{
    QPointer<ClipboardViewController> self(this);
    // The text isn't captured: applyFilter reads the field when it runs, so it uses what is typed
    // by then.
    searchDebounceTimer->call([self] {
        if (self)
            self->applyFilter();
    });
}

void ClipboardViewController::selectFirstRow()
{
    if (rowCount() > 0)
        selectRow(0);
}

void ClipboardViewController::reselectPendingRow()
{
    if (!listModel->hasPendingSelection())
        return;
    if (const std::optional<int> row = listModel->takeReselectionRow())
        selectRow(*row);
    // Runs even if no row came back, so the preview is brought up to date in that case too.
    updatePreview();
}

// Returns a copy of the list, so a later reload doesn't change what the caller is iterating over.
QList<ClipboardItemPtr> ClipboardViewController::filteredItems() const
{
    const auto& rows = listModel->state().filteredItems;
    return QList<ClipboardItemPtr>(rows.begin(), rows.end());
}

int ClipboardViewController::rowCount() const
{
    return listModel->rowCount();
}

ClipboardItemPtr ClipboardViewController::itemAtRow(int row) const
{
    return listModel->itemAt(row);
}

QList<int> ClipboardViewController::selectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : tableView->selectionModel()->selectedRows())
        rows << index.row();
    // The selection model promises no order. firstLockedSelectedRow needs ascending rows to find
    // the topmost, and selectedRow takes the last as the lowest one on screen.
    std::sort(rows.begin(), rows.end());
    return rows;
}

int ClipboardViewController::selectedRow() const
{
    QItemSelectionModel* selection = tableView->selectionModel();
    const QModelIndex current = selection->currentIndex();
    // The current row can be deselected while others stay selected. With 2, 5 and 8 selected and 5
    // current, the result is 5; once 5 is deselected, it falls back to 8. With nothing selected it
    // is -1.
    if (current.isValid() && selection->isSelected(current))
        return current.row();
    const QList<int> rows = selectedRows();
    return rows.isEmpty() ? -1 : rows.last();
}

// Replaces the whole selection with this row and scrolls to it. Rows out of range are ignored, and
// a changed selection reaches updatePreview through the signal.
void ClipboardViewController::selectRow(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    const QModelIndex index = listModel->index(row);
    tableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    tableView->scrollTo(index);
}

// Only repaints the rows; the model isn't reloaded or filtered again.
void ClipboardViewController::refreshRows()
{
    tableView->viewport()->update();
}

// Tries the shown list first, then the full history, so an item that a search or tab hides is
// still found. The result is null when neither has it, and callers must check.
ClipboardItemPtr ClipboardViewController::rowItem(const QUuid& itemId) const
{
    if (ClipboardItemPtr shown = listModel->itemWithId(itemId))
        return shown;
    for (const ClipboardItemPtr& item : m_manager.historySnapshot())
        if (item->id == itemId)
            return item;
    return nullptr;
}

void ClipboardViewController::onDelete(const QUuid& itemId)
{
    const ClipboardItemPtr item = rowItem(itemId);
    if (!item)
        return;
    // Recorded before the delete, while the item is still there for the model to find.
    listModel->recordDeletion(itemId);
    m_manager.deleteItem(item);
}

void ClipboardViewController::onToggleFavorite(const QUuid& itemId)
{
    const ClipboardItemPtr item = rowItem(itemId);
    if (!item)
        return;
    m_manager.toggleFavorite(item);
    // The manager does not report a favourite mark: refresh at once.
    reloadHistory();
    updatePreview();
}

void ClipboardViewController::onShare(const QUuid& itemId, const QRect& globalRowRect)
{
    // Only the corner needs mapping, as the size is the same in both systems. With the viewport's
    // origin at global (100, 200), a row at (300, 500) lands at (200, 300).
    shareRowItem(rowItem(itemId),
                 QRect(tableView->viewport()->mapFromGlobal(globalRowRect.topLeft()), globalRowRect.size()));
}

ShareMenu* ClipboardViewController::shareRow(int row)
{
    return shareRowItem(itemAtRow(row), tableView->visualRect(listModel->index(row)));
}

ShareMenu* ClipboardViewController::shareRowItem(const ClipboardItemPtr& item, const QRect& rowInViewport)
{
    if (!item)
        return nullptr;
    // The picker hangs below the row that asked.
    if (!m_shareAnchor) {
        // One hidden anchor is made on first use and moved for each later share. The viewport is
        // its parent and destroys it.
        m_shareAnchor = new QWidget(tableView->viewport());
        m_shareAnchor->hide();
    }
    m_shareAnchor->setGeometry(rowInViewport);
    return m_sharing->rowShare(item, m_shareAnchor);
}

// A null item is ignored, so the delegate's handlers can pass on the result of rowItem unchecked.
void ClipboardViewController::showPasswordOverlayForItem(const ClipboardItemPtr& item, PasswordFlow::Action action)
{
    if (item)
        previewPane->showPasswordOverlay(action, item);
}
