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

// The grid tiles' thumbnails by item id, made on the global pool at the
// tile's pixel size: the picture scaled so its shorter side covers the tile
// and cropped to the centred square the tile shows, never the full image.
// One thumbnail per item (the size last asked for), bounded by bytes; a
// missing or unreadable file is remembered as a null image. Main thread only.
class ImageGridThumbnailCache {
public:
    static constexpr qint64 defaultCostLimitBytes = 128LL * 1024 * 1024;

    static ImageGridThumbnailCache& shared();
    explicit ImageGridThumbnailCache(qint64 costLimitBytes = defaultCostLimitBytes);

    struct Entry {
        QImage image;  // null when the item has no readable image
        int pixelSide; // the tile side it was made for
    };
    // What is held for the item, at whatever size it was made; nothing when
    // no thumbnail was made yet.
    std::optional<Entry> find(const QUuid& itemId) const;

    using Completion = std::function<void(const QUuid& itemId)>;
    // Makes the item's thumbnail for a tile `pixelSide` pixels square on the
    // global pool; once stored, `done` runs on the main thread. A request
    // while one for the item runs only adds its `done`. True when work started.
    bool request(const ClipboardItemPtr& item, int pixelSide, Completion done);
    bool isPending(const QUuid& itemId) const;
    void clear();
    // Bytes of thumbnails held.
    qint64 totalCost() const;

    // The thumbnail of the image file for a tile `pixelSide` pixels square:
    // a centred square at most that side (smaller images are not enlarged).
    // Decodes at the reduced size when the format allows. Any thread.
    static QImage makeThumbnail(const QString& path, int pixelSide);
    // The same for an image held in memory.
    static QImage makeThumbnail(const QImage& image, int pixelSide);

private:
    struct State {
        QCache<QUuid, Entry> entries;
        QHash<QUuid, std::vector<Completion>> waiting;
    };
    std::shared_ptr<State> m_state;
};
