#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The clipboard list's image thumbnails by item id, so rows paint from
// memory and decode on the global pool only on a miss. An item's image never
// changes, so an entry stays right for its id; a missing or unreadable file
// is remembered as a null image and not decoded again. Main thread only;
// the decoding runs on the global pool.
class ClipboardThumbnailCache {
public:
    // The thumbnail's size in points, as the items make it.
    static constexpr double thumbnailPoints = 80;
    // About 64 MB of thumbnails (a 160 × 160 thumbnail takes 100 KB).
    static constexpr qint64 defaultCostLimitBytes = 64LL * 1024 * 1024;

    static ClipboardThumbnailCache& shared();
    ClipboardThumbnailCache();

    // The thumbnail when made already (a null image when the item has none);
    // nothing when it was not made yet.
    std::optional<QImage> find(const QUuid& itemId) const;
    void insert(const QUuid& itemId, const QImage& thumbnail);

    using Completion = std::function<void(const QUuid& itemId, const QImage& thumbnail)>;
    // Makes the item's thumbnail on the global pool; once made it enters the
    // cache and `done` runs on the main thread (a second request for an item
    // already being made only adds its `done`). Answers true when work was
    // started, false when it was already running.
    bool request(const ClipboardItemPtr& item, Completion done);

    // Whether a thumbnail is being made for the item.
    bool isPending(const QUuid& itemId) const;
    void clear();

private:
    struct State {
        QCache<QUuid, QImage> images;
        QHash<QUuid, std::vector<Completion>> pending;
        void store(const QUuid& itemId, const QImage& thumbnail);
    };
    // Shared with work still running, so a late result of a cache that went
    // away is dropped.
    std::shared_ptr<State> m_state;
};
