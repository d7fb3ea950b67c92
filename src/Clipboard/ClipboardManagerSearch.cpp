// Searching the history: the full-text search of the store, its pattern
// fallback when the full-text engine rejects the query, and the search of the
// lists in memory when the store cannot be read at all.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"

#include <QLocale>
#include <algorithm>

using namespace ClipboardManagerSupport;

// Answers a query from the first source that does not throw, so an empty result from the store is
// final and only an exception leads on to the next. The background variant runs this same search
// on a worker and hands the result to the main thread. It shares a small state object with the
// manager, whose flag and counter tell whether a search may start and whether one is still
// running.
std::vector<ClipboardItemPtr> ClipboardManager::searchHistory(const QString& query)
{
    if (query.isEmpty())
        return historySnapshot();

    const auto convert = [](const std::vector<EventRecord>& events) {
        std::vector<ClipboardItemPtr> items;
        items.reserve(events.size());
        for (const EventRecord& event : events) {
            // Events that do not convert to an item are left out, so the result can be shorter
            // than the list of rows.
            if (auto item = toClipboardItem(event))
                items.push_back(std::move(item));
        }
        return items;
    };
    try {
        return convert(db.read([&](Database& connection) { return EventRecord::searchClipboard(connection, query); }));
    } catch (const std::exception& error) {
        LOG(QStringLiteral("FTS search failed, falling back to LIKE: ") + describe(error));
    }
    try {
        return convert(
            db.read([&](Database& connection) { return EventRecord::searchClipboardLike(connection, query); }));
    } catch (const std::exception& error) {
        LOG(QStringLiteral("LIKE search also failed: ") + describe(error));
    }
    return finishSearchResults(query);
}

void ClipboardManager::searchHistoryInBackground(const QString& query,
                                                 std::function<void(std::vector<ClipboardItemPtr>)> completion)
{
    // The worker holds its own reference, so the mutex and the flag can be read even if the
    // manager has gone.
    std::shared_ptr<BackgroundSearches> searches = m_searches;
    Dispatch::globalAsync([this, searches, query, completion = std::move(completion)] {
        {
            std::lock_guard guard(searches->mutex);
            if (!searches->alive)
                return;
            // Counted under the same lock as the test of alive: whoever clears that flag under the
            // mutex finds this search either counted or never started. A search turned away above
            // does not call its completion.
            ++searches->running;
        }
        auto results = searchHistory(query);
        {
            std::lock_guard guard(searches->mutex);
            --searches->running;
        }
        searches->idle.notify_all();
        // Captures the completion and the results but not the manager, which is no longer used
        // once the count has dropped.
        Dispatch::mainAsync([completion, results = std::move(results)] {
            if (completion)
                completion(results);
        });
    });
}

std::vector<ClipboardItemPtr> ClipboardManager::finishSearchResults(const QString& query)
{
    const QLocale locale;
    // Query and text are lowered by the same locale, so "INV" finds "my invoice".
    const QString needle = locale.toLower(query);
    const auto contains = [&](const QString& text) { return locale.toLower(text).contains(needle); };

    std::vector<ClipboardItemPtr> matches;
    QSet<QString> seenKeys;
    for (const ClipboardItemPtr& item : allItemsSnapshot()) {
        bool hit = false;
        if (item->name && !item->name->isEmpty() && contains(*item->name)) {
            hit = true;
        } else if (item->type != ClipboardItemType::image && !item->isLocked) {
            // A locked item is found by its name alone, as in the store.
            const QVariant content = item->content();
            hit = holdsString(content) && contains(content.toString());
        }
        if (!hit)
            continue;
        // Only a hit claims its key, so a copy that did not match cannot hide a later one with the
        // same content that does.
        const QString key = item->contentKey();
        if (seenKeys.contains(key))
            continue;
        seenKeys.insert(key);
        matches.push_back(item);
    }

    QSet<QUuid> favoriteSet;
    {
        // Copied so that the sort compares without holding stateMutex.
        std::lock_guard guard(stateMutex);
        favoriteSet = favoriteIds;
    }
    // Favourites come first, then newer before older: a favourite from 9:00 precedes a plain item
    // from 10:00. Equal times keep the snapshot's order.
    std::stable_sort(matches.begin(), matches.end(), [&](const ClipboardItemPtr& a, const ClipboardItemPtr& b) {
        const bool aFavorite = favoriteSet.contains(a->id);
        const bool bFavorite = favoriteSet.contains(b->id);
        if (aFavorite != bFavorite)
            return aFavorite;
        return a->timestamp > b->timestamp;
    });
    return matches;
}
