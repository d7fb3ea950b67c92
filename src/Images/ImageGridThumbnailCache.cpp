/*
 * Makes square thumbnails in the background and keeps them in a cache limited by bytes. request()
 * files the completion under the item's id, decodes on the global queue, then returns to the main
 * queue to store the entry and run the completions. The entries and the waiting lists live in a
 * shared state that jobs hold only weakly, so a job that finishes after the cache is gone drops
 * its result.
 */
#include "Images/ImageGridThumbnailCache.h"

#include "Clipboard/ImageFileDecoder.h"
#include "Platform/Dispatch.h"

#include <QFileInfo>
#include <cmath>

namespace {

// The centred square of `image`, scaled down so its side is at most `side`.
QImage centredSquare(const QImage& image, int side)
{
    if (image.isNull())
        return {};
    const int shorter = std::min(image.width(), image.height());
    QImage square = image.copy((image.width() - shorter) / 2, (image.height() - shorter) / 2, shorter, shorter);
    if (shorter > side)
        square = square.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return square.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

ImageGridThumbnailCache& ImageGridThumbnailCache::shared()
{
    static ImageGridThumbnailCache instance;
    return instance;
}

ImageGridThumbnailCache::ImageGridThumbnailCache(qint64 costLimitBytes)
    : m_state(std::make_shared<State>())
{
    m_state->entries.setMaxCost(costLimitBytes);
}

QImage ImageGridThumbnailCache::makeThumbnail(const QString& path, int pixelSide)
{
    // The shorter side lands on the tile's side; the crop takes the rest.
    const QImage image = ImageFileDecoder::decode(path, [pixelSide](const QSize& size) {
        const int shorter = std::min(size.width(), size.height());
        if (shorter <= pixelSide)
            return size;
        // For side 100, a 401 by 200 image has scale 0.5 and gives 201 by 100; rounding up and the
        // lower bound keep either side from falling below the tile's.
        const double scale = double(pixelSide) / shorter;
        return QSize(std::max(pixelSide, int(std::ceil(size.width() * scale))),
                     std::max(pixelSide, int(std::ceil(size.height() * scale))));
    });
    return centredSquare(image, pixelSide);
}

QImage ImageGridThumbnailCache::makeThumbnail(const QImage& image, int pixelSide)
{
    return centredSquare(image, pixelSide);
}

std::optional<ImageGridThumbnailCache::Entry> ImageGridThumbnailCache::find(const QUuid& itemId) const
{
    if (const Entry* entry = m_state->entries.object(itemId))
        return *entry;
    return std::nullopt;
}

bool ImageGridThumbnailCache::request(const ClipboardItemPtr& item, int pixelSide, Completion done)
{
    if (!item)
        return false;
    const QUuid itemId = item->id;
    std::vector<Completion>& completions = m_state->waiting[itemId];
    completions.push_back(std::move(done));
    // The first caller starts the job and later ones only wait for it, so they get the size the
    // first one asked for.
    if (completions.size() > 1)
        return false;

    std::weak_ptr<State> weakState = m_state;
    Dispatch::globalAsync([item, itemId, pixelSide, weakState] {
        const std::optional<QString> path = item->imageFilePath();
        const QImage thumbnail = path ? makeThumbnail(*path, pixelSide) : makeThumbnail(item->image(), pixelSide);
        Dispatch::mainAsync([itemId, pixelSide, weakState, thumbnail] {
            const std::shared_ptr<State> state = weakState.lock();
            if (!state)
                return;
            // The cost is at least 1 even for a null image, which is stored too, so that a failed
            // read is remembered.
            state->entries.insert(itemId, new Entry{thumbnail, pixelSide},
                                  std::max<qint64>(1, thumbnail.sizeInBytes()));
            // take() removes the list before any completion runs, so a completion may request the
            // same item again.
            for (const Completion& completion : state->waiting.take(itemId)) {
                if (completion)
                    completion(itemId);
            }
        });
    });
    return true;
}

bool ImageGridThumbnailCache::isPending(const QUuid& itemId) const
{
    return m_state->waiting.contains(itemId);
}

void ImageGridThumbnailCache::clear()
{
    // Jobs under way are not cancelled and still store their thumbnails afterwards.
    m_state->entries.clear();
}

qint64 ImageGridThumbnailCache::totalCost() const
{
    return m_state->entries.totalCost();
}
