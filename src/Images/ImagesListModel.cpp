/*
 * Keeps two lists, the loaded items and the rows shown. Loading or setting items changes only the
 * first; applyFilter() derives the second from it within a model reset, so the views see a new
 * load only after that call. The pending values carry a row to select across such a reload, and
 * the take functions hand each out once.
 */
#include "Images/ImagesListModel.h"

#include "Database/DatabaseError.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"

#include <QAbstractItemView>
#include <cmath>

ImagesListModel::ImagesListModel(FavoriteTest isFavorite, QObject* parent)
    : QAbstractListModel(parent)
    , m_isFavorite(std::move(isFavorite))
{
}

int ImagesListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_filteredItems.size());
}

QVariant ImagesListModel::data(const QModelIndex& index, int role) const
{
    const ClipboardItemPtr item = index.parent().isValid() ? nullptr : itemAt(index.row());
    if (!item)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return item->name && !item->name->isEmpty() ? *item->name : QStringLiteral("Image");
    case ItemIdRole:
        return item->id;
    default:
        return {};
    }
}

bool ImagesListModel::loadImages(DatabasePool& pool)
{
    try {
        m_imageItems = pool.read([](Database& db) {
            std::vector<ClipboardItemPtr> items;
            for (const EventRecord& event : EventRecord::fetchClipboardImages(db)) {
                // An event whose image file is gone gives no item.
                if (ClipboardItemPtr item = toClipboardItem(event))
                    items.push_back(std::move(item));
            }
            return items;
        });
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("Failed to load images: ") + error.localizedDescription());
        // A move passes, so the held items stay and false asks the caller to load again later.
        // Other errors empty the library and still return true, as there is nothing to wait for.
        if (DatabasePool::isMoving(error))
            return false;
        m_imageItems.clear();
    }
    return true;
}

void ImagesListModel::setImageItems(std::vector<ClipboardItemPtr> items)
{
    m_imageItems = std::move(items);
}

bool ImagesListModel::matchesQuery(const ClipboardItem& item, const QString& query)
{
    if (query.isEmpty())
        return true;
    const QString name = item.name ? *item.name : QStringLiteral("Image");
    return name.toLower().contains(query.toLower());
}

void ImagesListModel::applyFilter(const QString& query, bool showingFavorites)
{
    // Built aside, so the favourite test runs while the model still has its old, consistent rows;
    // the reset itself only swaps the lists.
    std::vector<ClipboardItemPtr> rows;
    for (const ClipboardItemPtr& item : m_imageItems) {
        if (showingFavorites && !isFavorite(*item))
            continue;
        if (matchesQuery(*item, query))
            rows.push_back(item);
    }
    beginResetModel();
    m_filteredItems = std::move(rows);
    endResetModel();
    emit statusTextChanged(statusText());
}

ClipboardItemPtr ImagesListModel::itemAt(int row) const
{
    return row >= 0 && row < int(m_filteredItems.size()) ? m_filteredItems[size_t(row)] : nullptr;
}

int ImagesListModel::rowOfItem(const QUuid& itemId) const
{
    for (size_t row = 0; row < m_filteredItems.size(); ++row) {
        if (m_filteredItems[row]->id == itemId)
            return int(row);
    }
    return -1;
}

void ImagesListModel::replaceItem(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    // The loaded list is updated even when no row shows the item, or the next applyFilter() would
    // bring the old one back. A row whose new name no longer matches the query stays until then.
    for (ClipboardItemPtr& held : m_imageItems) {
        if (held->id == item->id)
            held = item;
    }
    const int row = rowOfItem(item->id);
    if (row < 0)
        return;
    m_filteredItems[size_t(row)] = item;
    emit dataChanged(index(row), index(row));
}

void ImagesListModel::recordDeletion(const QUuid& itemId)
{
    // Must run while the rows still hold the item. Deleting row 2 of 5 remembers 2, which after
    // the reload is the item that followed it.
    pendingSelectIndex = std::max(0, rowOfItem(itemId));
}

std::optional<int> ImagesListModel::takeShownItemRow()
{
    const int row = pendingShownItemId ? rowOfItem(*pendingShownItemId) : -1;
    if (row < 0)
        return std::nullopt;
    pendingShownItemId.reset();
    return row;
}

std::optional<int> ImagesListModel::clampedRow(int index, int rowCount)
{
    // With index 4 and 4 rows left this gives 3, the new last row. Without rows it gives -1, which
    // becomes nothing.
    const int row = std::min(index, rowCount - 1);
    return row >= 0 ? std::optional<int>(row) : std::nullopt;
}

std::optional<int> ImagesListModel::takeReselectionRow()
{
    if (!pendingSelectIndex)
        return std::nullopt;
    const int index = *pendingSelectIndex;
    // Cleared before clamping, so the request is used up even when no row is left to select.
    pendingSelectIndex.reset();
    return clampedRow(index, int(m_filteredItems.size()));
}

QString ImagesListModel::statusText(int count)
{
    return QString::number(count) + QStringLiteral(" image") + (count == 1 ? QString() : QStringLiteral("s"));
}

int ImagesListModel::gridTileSide(double width)
{
    // Rounding down keeps five tiles within the width: 500 points give (500 - 4) / 5 = 99.2, so
    // 99, and the row takes 499. A width of 0 gives -1, raised to 1.
    const double gaps = gridSpacing * (gridColumns - 1);
    return std::max(1, int(std::floor((width - gaps) / gridColumns)));
}

bool ImagesListModel::repaintIfShowing(QAbstractItemView* view, int row, const QUuid& itemId)
{
    const auto* model = view ? qobject_cast<const ImagesListModel*>(view->model()) : nullptr;
    const ClipboardItemPtr shown = model ? model->itemAt(row) : nullptr;
    // The rows may have been filtered or reloaded while the thumbnail was made, so the row number
    // alone is no proof; the id decides.
    if (!shown || shown->id != itemId)
        return false;
    view->viewport()->update(view->visualRect(model->index(row)));
    return true;
}
