/*
 * Chooses the rows of the list with plain vectors and counters. Each applyFilter() pass moves
 * searchGeneration and either fills filteredItems or asks for a search, whose result
 * acceptSearchResult() takes only under the same generation. For unsearched Recent, the rows are
 * the first currentItemCount entries of clipboardItems, and loadNextPage() extends them from
 * there. Across a deletion the order is recordDeletion(), the reload with applyFilter(), then
 * takeReselectionRow().
 */
#include "ClipboardView/ClipboardListState.h"

#include <algorithm>

QString rawValue(ClipboardListFilter filter)
{
    return filter == ClipboardListFilter::favorites ? QStringLiteral("favorites") : QStringLiteral("recent");
}

ClipboardListState::FilterPass ClipboardListState::applyFilter(const QString& query,
                                                               const std::vector<ClipboardItemPtr>& favorites)
{
    // Moved even when the pass finishes at once, so that a search still running from an earlier
    // pass becomes stale.
    const std::uint64_t generation = ++searchGeneration;

    if (activeListFilter == ClipboardListFilter::favorites) {
        std::vector<ClipboardItemPtr> rows;
        if (query.isEmpty()) {
            rows = favorites;
        } else {
            for (const ClipboardItemPtr& item : favorites) {
                if (item && matchesFavoriteQuery(*item, query))
                    rows.push_back(item);
            }
        }
        filteredItems = std::move(rows);
        hasMoreItems = false;
        return {true, generation};
    }

    if (!query.isEmpty())
        return {false, generation};

    // A pending reselection keeps the rows paged in so far.
    const int limit = pendingSelectIndex && currentItemCount > pageSize ? currentItemCount : pageSize;
    // With 200 rows paged in, a deletion pending and 449 items left, the limit is 200 and more
    // remain; with no deletion pending it falls back to 100. A history of 60 gives 60 rows, and
    // the clamp below keeps the end iterator inside the vector.
    const int available = int(clipboardItems.size());
    currentItemCount = std::min(limit, available);
    hasMoreItems = available > limit;
    filteredItems.assign(clipboardItems.begin(), clipboardItems.begin() + currentItemCount);
    return {true, generation};
}

bool ClipboardListState::acceptSearchResult(std::uint64_t generation, std::vector<ClipboardItemPtr> results)
{
    if (generation != searchGeneration)
        return false;
    filteredItems = std::move(results);
    // A search result replaces the rows as a whole; paging on would append unsearched history to
    // it.
    hasMoreItems = false;
    return true;
}

bool ClipboardListState::shouldLoadNextPage(double distanceToEnd, const QString& query) const
{
    if (!hasMoreItems || isLoadingMore || activeListFilter == ClipboardListFilter::favorites || !query.isEmpty())
        return false;
    return distanceToEnd < nearEndDistance;
}

std::optional<std::pair<int, int>> ClipboardListState::nextPageRange() const
{
    // With 250 items and 100 shown, the pages end at 200 and then at 250; after that `end` equals
    // the count and there is no range.
    const int end = std::min(currentItemCount + pageSize, int(clipboardItems.size()));
    if (end <= currentItemCount)
        return std::nullopt;
    // The position comes from the rows shown, the length from the history: 100 rows out of 130
    // items give {100, 130}.
    const int first = int(filteredItems.size());
    return std::make_pair(first, first + end - currentItemCount);
}

void ClipboardListState::loadNextPage()
{
    isLoadingMore = true;
    const int end = std::min(currentItemCount + pageSize, int(clipboardItems.size()));
    if (end > currentItemCount)
        filteredItems.insert(filteredItems.end(), clipboardItems.begin() + currentItemCount,
                             clipboardItems.begin() + end);
    currentItemCount = end;
    hasMoreItems = end < int(clipboardItems.size());
}

void ClipboardListState::recordDeletion(const QUuid& itemId)
{
    // Must run while the item is still among the rows; the -1 for an unknown id becomes 0.
    pendingSelectIndex = std::max(0, rowOfItem(itemId));
}

std::optional<int> ClipboardListState::takeReselectionRow()
{
    // Emptied even when the list turns out empty, so one deletion reselects at most once.
    const std::optional<int> pending = std::exchange(pendingSelectIndex, std::nullopt);
    if (!pending || filteredItems.empty())
        return std::nullopt;
    // Deleting row 2 selects the item that moved up into row 2; deleting row 4 of 5 leaves 4 rows,
    // so row 3 is selected.
    return std::min(*pending, int(filteredItems.size()) - 1);
}

int ClipboardListState::rowOfItem(const QUuid& itemId) const
{
    const auto found = std::find_if(filteredItems.begin(), filteredItems.end(),
                                    [&](const ClipboardItemPtr& item) { return item && item->id == itemId; });
    return found == filteredItems.end() ? -1 : int(found - filteredItems.begin());
}

QString ClipboardListState::statusText(int count)
{
    return count == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(count);
}

bool ClipboardListState::matchesFavoriteQuery(const ClipboardItem& item, const QString& query)
{
    // A locked item is found by its name alone: its text would tell the
    // words it hides one search at a time.
    if (item.isLocked)
        return item.name && item.name->toLower().contains(query.toLower());
    return item.previewText().toLower().contains(query.toLower());
}
