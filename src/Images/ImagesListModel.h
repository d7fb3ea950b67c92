#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QAbstractListModel>
#include <functional>
#include <optional>
#include <vector>

class DatabasePool;
class QAbstractItemView;

// The Screenshots tab's items: the image items of the history as last
// loaded (`imageItems`, newest first) and what the grid and the list show
// (`filteredItems`, same order). Both views share this one model. Main
// thread only; loading is a synchronous read of the store.
//
// Typical wiring: the debounced count observation calls loadImages() then
// applyFilter() then takeReselectionRow(); the search field and the
// Recent/Favorites switch call applyFilter(); a cell's Delete calls
// recordDeletion() before the manager deletes the item.
class ImagesListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ItemIdRole = Qt::UserRole + 1, // QUuid
    };

    // Columns of the grid and the gap between tiles, in points.
    static constexpr int gridColumns = 5;
    static constexpr double gridSpacing = 1.0;

    // Whether an item is a favourite; the tab asks the clipboard manager.
    using FavoriteTest = std::function<bool(const ClipboardItem&)>;

    explicit ImagesListModel(FavoriteTest isFavorite, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // DisplayRole: the name, or "Image" for an unnamed item; ItemIdRole: the id.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Reads every live image event, newest first, and keeps those whose file
    // still exists as `imageItems`; a failed read is logged and leaves the
    // library empty. The rows change only at the next applyFilter(). False
    // when the read met a move of the database to another file: the items
    // stay as they were, to be loaded again after it (DatabasePool::afterMove).
    bool loadImages(DatabasePool& pool);
    void setImageItems(std::vector<ClipboardItemPtr> items);

    // The rows become the items of `imageItems` (only favourites when
    // `showingFavorites`) whose name contains `query`, case-insensitively;
    // an unnamed item counts as named "Image". Resets the model.
    void applyFilter(const QString& query, bool showingFavorites);

    const std::vector<ClipboardItemPtr>& imageItems() const { return m_imageItems; }
    const std::vector<ClipboardItemPtr>& filteredItems() const { return m_filteredItems; }
    // The favourite test the model was made with.
    bool isFavorite(const ClipboardItem& item) const { return m_isFavorite && m_isFavorite(item); }
    // The item of a row; null outside the rows.
    ClipboardItemPtr itemAt(int row) const;
    // The row showing the item with this id, or -1.
    int rowOfItem(const QUuid& itemId) const;

    // Repaints `row` of `view` (a view over an ImagesListModel) when it still
    // shows the item with `itemId`, as a thumbnail made for it arrives. True
    // when it did; a row now showing another item is left alone.
    static bool repaintIfShowing(QAbstractItemView* view, int row, const QUuid& itemId);

    // Puts a renamed item in place of the one with its id, in both lists,
    // without a reset (a rename changes no count and reloads nothing).
    void replaceItem(const ClipboardItemPtr& item);

    // Remembers where the item stands among the rows (0 when it is not
    // there), to select that row after the reload its deletion causes.
    void recordDeletion(const QUuid& itemId);
    std::optional<int> pendingSelectIndex;
    // Takes `pendingSelectIndex`, clamped to the last row; nothing when none
    // was pending or no row is left.
    std::optional<int> takeReselectionRow();
    static std::optional<int> clampedRow(int index, int rowCount);

    // The item the preview shows without its row being selected yet (a
    // capture, stored a moment ago), to select once the rows hold it.
    std::optional<QUuid> pendingShownItemId;
    // The row of `pendingShownItemId`, which is then no longer pending;
    // nothing (and it stays pending) while no row shows it.
    std::optional<int> takeShownItemRow();

    // "0 images", "1 image", "2 images": what is shown, not what is stored.
    QString statusText() const { return statusText(int(m_filteredItems.size())); }
    static QString statusText(int count);

    // Whether the item's name (or "Image") contains the query, both lower-cased.
    static bool matchesQuery(const ClipboardItem& item, const QString& query);

    // The side of a square grid tile for a grid `width` points wide: five
    // columns with four 1-point gaps, never below 1 point (a first layout
    // pass may report a width of a few points or none).
    static int gridTileSide(double width);

signals:
    // After every filter pass, with the new status text.
    void statusTextChanged(const QString& text);

private:
    FavoriteTest m_isFavorite;
    std::vector<ClipboardItemPtr> m_imageItems;
    std::vector<ClipboardItemPtr> m_filteredItems;
};
