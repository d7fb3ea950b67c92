/*
 * Shows the rows held in m_state to Qt views and fills them from the manager. applyFilter() either
 * swaps in a finished state within one reset or starts a background search whose callback resets
 * the rows later, while loadNextPage() inserts rows at the end. The rows change only between the
 * matching begin and end calls, which views need to keep their indexes right. reloadHistory()
 * replaces just the source snapshot, so the old rows stay until applyFilter() runs.
 */
#include "ClipboardView/ClipboardListModel.h"

#include "Clipboard/ClipboardManager.h"
#include "Kit/ClipboardRowPresentation.h"
#include "Logging/Logger.h"

#include <QElapsedTimer>
#include <QPointer>

ClipboardListModel::ClipboardListModel(ClipboardManager& manager, QObject* parent)
    : QAbstractListModel(parent)
    , m_manager(manager)
{
}

int ClipboardListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(m_state.filteredItems.size());
}

QVariant ClipboardListModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, for which itemAt() gives null.
    const ClipboardItemPtr item = itemAt(index.row());
    if (!item || index.parent().isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        // What the row shows, never more: assistive technology, the view's
        // type-ahead and anything else reading the model get a locked item's
        // name or "Locked item", not its content.
        return ClipboardRowPresentation::make(*item, false, m_manager.isItemUnlocked(item->id)).text;
    case ItemIdRole:
        return item->id;
    default:
        return {};
    }
}

ClipboardItemPtr ClipboardListModel::itemAt(int row) const
{
    if (row < 0 || row >= int(m_state.filteredItems.size()))
        return nullptr;
    return m_state.filteredItems[size_t(row)];
}

ClipboardItemPtr ClipboardListModel::itemWithId(const QUuid& itemId) const
{
    return itemAt(m_state.rowOfItem(itemId));
}

void ClipboardListModel::reloadHistory()
{
    // Paging counts positions in this snapshot, so applyFilter() must follow before the next page:
    // after one new item at the front, the old row 99 stands at 100 and would be added twice.
    m_state.clipboardItems = m_manager.historySnapshot();
}

void ClipboardListModel::resetRows(const std::function<void()>& change)
{
    beginResetModel();
    change();
    endResetModel();
    // Emitted after the reset has ended, so a listener that reads the model finds the new rows.
    emit statusTextChanged(statusText());
}

void ClipboardListModel::applyFilter(const QString& query)
{
    QElapsedTimer elapsed;
    elapsed.start();

    const bool favorites = m_state.activeListFilter == ClipboardListFilter::favorites;
    // The pass runs on a copy because it may replace the rows, which must not happen outside a
    // reset. If a search is needed, the copy is dropped except for its generation.
    ClipboardListState staged = m_state;
    const auto pass = staged.applyFilter(query, favorites ? m_manager.favoritesSnapshot()
                                                          : std::vector<ClipboardItemPtr>());
    if (!pass.rowsReady) {
        // The rows stay until the result arrives; only the generation moves.
        m_state.searchGeneration = staged.searchGeneration;
        // The model may be gone when the search ends, so the callback holds a guarded pointer and
        // its own copy of the generation.
        QPointer<ClipboardListModel> guard(this);
        m_manager.searchHistoryInBackground(query, [guard, generation = pass.generation,
                                                    elapsed](std::vector<ClipboardItemPtr> results) {
            if (!guard)
                return;
            // Counted now because `results` is moved away before the log line needs the number.
            const int count = int(results.size());
            // Tested before resetRows(), so a stale result does not reset the views for nothing.
            if (guard->m_state.searchGeneration != generation) {
                emit guard->searchResultArrived(false);
                return;
            }
            guard->resetRows([&] { guard->m_state.acceptSearchResult(generation, std::move(results)); });
            LOG(QStringLiteral("applyFilter(async search): items=%1, time=%2ms").arg(count).arg(elapsed.elapsed()));
            emit guard->searchResultArrived(true);
        });
        return;
    }

    const qint64 dataMs = elapsed.elapsed();
    QElapsedTimer reload;
    reload.start();
    resetRows([&] { m_state = std::move(staged); });
    LOG(QStringLiteral("applyFilter(%1): data=%2ms, reload=%3ms, items=%4")
            .arg(rawValue(m_state.activeListFilter))
            .arg(dataMs)
            .arg(reload.elapsed())
            .arg(rowCount()));
}

bool ClipboardListModel::loadNextPageIfNear(double distanceToEnd, const QString& query)
{
    if (!m_state.shouldLoadNextPage(distanceToEnd, query))
        return false;
    loadNextPage();
    return true;
}

void ClipboardListModel::loadNextPage()
{
    // Taken before the state changes, since it is worked out from the present counts. The range
    // excludes its end but beginInsertRows() includes it: {100, 200} announces rows 100 to 199.
    const auto range = m_state.nextPageRange();
    if (range)
        beginInsertRows(QModelIndex(), range->first, range->second - 1);
    m_state.loadNextPage();
    if (range)
        endInsertRows();
    emit statusTextChanged(statusText());
    // Cleared last: a scroll set off by the insertion or the signal finds isLoadingMore still true
    // and does not start another page.
    m_state.finishLoadingMore();
}
