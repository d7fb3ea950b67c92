#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Which list the clipboard list shows.
enum class ClipboardListFilter { recent, favorites };

// "recent" or "favorites", as the log lines name them.
QString rawValue(ClipboardListFilter filter);

// The rows of the clipboard list and how they were chosen, without any view:
// Recent (the history snapshot, paged in by `pageSize`), Recent narrowed by an
// asynchronous search, or Favorites narrowed by a plain substring test.
// Main thread only; the model (ClipboardListModel) turns its changes into
// row insertions and resets.
class ClipboardListState {
public:
    static constexpr int pageSize = 100;
    // Paging starts when the end of the list is closer than this, in pixels.
    static constexpr double nearEndDistance = 200;

    ClipboardListFilter activeListFilter = ClipboardListFilter::recent;
    // The last history snapshot, newest first.
    std::vector<ClipboardItemPtr> clipboardItems;
    // The rows shown.
    std::vector<ClipboardItemPtr> filteredItems;
    // Moves on every filter pass; a search result carrying an older value is
    // dropped, so clearing the search or choosing Favorites while a search
    // runs keeps its late result out.
    std::uint64_t searchGeneration = 0;
    int currentItemCount = 0;
    bool hasMoreItems = false;
    bool isLoadingMore = false;
    // Set by a row's Delete, taken by the next reload after the store changed.
    std::optional<int> pendingSelectIndex;

    // What a filter pass left to do.
    struct FilterPass {
        // The rows are final (false: a search must run for `generation`).
        bool rowsReady = true;
        std::uint64_t generation = 0;
    };

    // One filter pass for `query` (the search field's text). `favorites` is
    // the manager's favourites snapshot, read only for the Favorites list.
    // A Recent search leaves the rows as they are and asks for a search.
    FilterPass applyFilter(const QString& query, const std::vector<ClipboardItemPtr>& favorites);

    // Takes a finished search's results when `generation` is still the
    // current one; false (and no change) for a stale result.
    bool acceptSearchResult(std::uint64_t generation, std::vector<ClipboardItemPtr> results);

    // Whether a scroll that left `distanceToEnd` pixels below the visible
    // part should page in more rows.
    bool shouldLoadNextPage(double distanceToEnd, const QString& query) const;
    // The rows [first, last) the next page adds; nothing when there is none.
    std::optional<std::pair<int, int>> nextPageRange() const;
    // Appends the next page of the history. `isLoadingMore` stays true until
    // finishLoadingMore(), so the caller can reload meanwhile.
    void loadNextPage();
    void finishLoadingMore() { isLoadingMore = false; }

    // Remembers where the item (matched by id) stands among the rows, 0 when
    // it is not there, for the reselection after it is deleted.
    void recordDeletion(const QUuid& itemId);
    // Takes `pendingSelectIndex`: the row to select after a reload (clamped to
    // the last row), nothing when none was pending or the list is empty.
    std::optional<int> takeReselectionRow();

    // The row of the item with this id, or -1.
    int rowOfItem(const QUuid& itemId) const;

    QString statusText() const { return statusText(int(filteredItems.size())); }
    // "1 item", otherwise "<count> items".
    static QString statusText(int count);

    // Whether the item's list text contains the query, both lower-cased.
    static bool matchesFavoriteQuery(const ClipboardItem& item, const QString& query);
};
