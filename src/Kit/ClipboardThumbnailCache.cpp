#include "Kit/ClipboardThumbnailCache.h"

#include "Platform/Dispatch.h"

ClipboardThumbnailCache& ClipboardThumbnailCache::shared()
{
    static ClipboardThumbnailCache instance;
    return instance;
}

ClipboardThumbnailCache::ClipboardThumbnailCache()
    : m_state(std::make_shared<State>())
{
    m_state->images.setMaxCost(defaultCostLimitBytes);
}

std::optional<QImage> ClipboardThumbnailCache::find(const QUuid& itemId) const
{
    if (const QImage* image = m_state->images.object(itemId))
        return *image;
    return std::nullopt;
}

void ClipboardThumbnailCache::State::store(const QUuid& itemId, const QImage& thumbnail)
{
    // A null image still takes a place, so a missing file is not tried again.
    images.insert(itemId, new QImage(thumbnail), std::max<qint64>(1, thumbnail.sizeInBytes()));
}

void ClipboardThumbnailCache::insert(const QUuid& itemId, const QImage& thumbnail)
{
    m_state->store(itemId, thumbnail);
}

bool ClipboardThumbnailCache::request(const ClipboardItemPtr& item, Completion done)
{
    if (!item)
        return false;
    const QUuid itemId = item->id;
    auto& waiting = m_state->pending[itemId];
    const bool start = waiting.empty();
    waiting.push_back(std::move(done));
    if (!start)
        return false;

    std::weak_ptr<State> weakState = m_state;
    Dispatch::globalAsync([item, itemId, weakState] {
        const QImage thumbnail = item->thumbnail(thumbnailPoints);
        // A picture still held in memory has no file to make a thumbnail
        // from yet: its empty answer is not kept, so the row asks again
        // once the file is written.
        const bool remember = !thumbnail.isNull() || !item->holdsImage();
        Dispatch::mainAsync([itemId, weakState, thumbnail, remember] {
            const auto state = weakState.lock();
            if (!state)
                return;
            if (remember)
                state->store(itemId, thumbnail);
            const std::vector<Completion> completions = state->pending.take(itemId);
            for (const Completion& completion : completions) {
                if (completion)
                    completion(itemId, thumbnail);
            }
        });
    });
    return true;
}

bool ClipboardThumbnailCache::isPending(const QUuid& itemId) const
{
    return m_state->pending.contains(itemId);
}

void ClipboardThumbnailCache::clear()
{
    m_state->images.clear();
}
