// The pasteboard side of the clipboard manager: the poll that turns every new
// pasteboard content into a history item, the double-copy favourite, and the
// writes back to the pasteboard that the poll must not take in again. A
// copied image is only read here; its encoding, hashing and add run on the
// image worker, so a screenshot never stalls the main thread.

#include "ClipboardManager.h"

#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Pasteboard.h"
#include "Platform/RtfReader.h"

#include <algorithm>

namespace {

// What the log may say about a new item: its kind and size, never its
// content (copies include passwords).
QString describeNewItem(const ClipboardItem& item)
{
    if (item.type == ClipboardItemType::image) {
        const QImage image = item._content.value<QImage>();
        return QStringLiteral("New item type: image, size: %1x%2").arg(image.width()).arg(image.height());
    }
    return QStringLiteral("New item type: %1, length: %2").arg(rawValue(item.type)).arg(item._content.toString().size());
}

} // namespace

void ClipboardManager::startMonitoring()
{
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // The timer belongs to the manager: no poll runs once it is gone.
        connect(timer.get(), &QTimer::timeout, this, &ClipboardManager::checkClipboard);
    }
    timer->stop();
    timer->setInterval(pollIntervalMs);
    timer->start();
}

void ClipboardManager::stopMonitoring()
{
    if (!timer)
        return;
    timer->stop();
    timer.reset();
}

void ClipboardManager::checkClipboard()
{
    Pasteboard& pasteboard = m_pasteboard;
    const qint64 changeCount = pasteboard.changeCount();
    if (changeCount == lastChangeCount)
        return;
    const QDateTime now = Clock::now();
    // This change is consumed whatever follows: a content we cannot read is
    // not read again at the next poll.
    lastChangeCount = changeCount;

    MutableClipboardItemPtr item;
    const auto makeItem = [&now](ClipboardItemType type, const QVariant& content) {
        return ClipboardItem::make(QUuid::createUuid(), type, content, now);
    };
    if (const auto text = pasteboard.string(); text && !text->isEmpty()) {
        item = makeItem(ClipboardItemType::text, *text);
    } else if (const QImage image = pasteboard.image(); !image.isNull()) {
        item = makeItem(ClipboardItemType::image, image);
    } else if (const auto url = pasteboard.urlString()) {
        item = makeItem(ClipboardItemType::url, *url);
    } else if (const auto rtf = pasteboard.rtfData()) {
        if (const auto plain = RtfReader::plainText(*rtf))
            item = makeItem(ClipboardItemType::rtf, *plain);
    }
    if (!item)
        return;

    LOG(describeNewItem(*item));

    const QString key = item->contentKey();
    bool doubleCopy = false;
    if (const auto seen = lastContentTime.constFind(key); seen != lastContentTime.constEnd()) {
        const double elapsed = double(seen.value().msecsTo(now)) / 1000.0;
        if (elapsed < doubleCopyTimeWindow) {
            doubleCopy = true;
            LOG("Double Cmd+C detected - marking as favorite!");
        }
    }
    lastContentTime.insert(key, now);
    for (auto entry = lastContentTime.begin(); entry != lastContentTime.end();) {
        if (double(entry.value().msecsTo(now)) / 1000.0 >= recentContentKeepSeconds)
            entry = lastContentTime.erase(entry);
        else
            ++entry;
    }

    if (item->type == ClipboardItemType::image) {
        QImage image = item->_content.value<QImage>();
        if (image.isNull())
            return;
        // Images keep their order among themselves on the one worker. (An
        // image's key holds its fresh id, so it is never a double copy.)
        ++m_pendingImages;
        imageQueue->async([this, image = std::move(image)] {
            std::optional<EncodedImage> encoded = encodeImage(image);
            addEncodedItem(QVariant::fromValue(image), ClipboardItemType::image, std::move(encoded));
            --m_pendingImages;
        });
        return;
    }
    // A text copied after an image still waiting for the worker goes after
    // it, as it was copied.
    if (m_pendingImages.load() > 0)
        imageQueue->drain();
    addItem(item->_content, item->type);

    if (doubleCopy) {
        // The entry that now holds this content: the one the add moved to the
        // front, or the new one.
        ClipboardItemPtr head;
        {
            std::lock_guard guard(stateMutex);
            if (!clipboardHistory.empty())
                head = clipboardHistory.front();
        }
        if (head)
            addToFavorites(head);
    }
}

void ClipboardManager::copyToPasteboard(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    Pasteboard& pasteboard = m_pasteboard;
    pasteboard.clearContents();
    QVariant content;
    if (item->type == ClipboardItemType::image) {
        // A stored image is read from its file once, for the write and for a
        // fresh entry alike.
        const QImage image = item->image();
        content = image.isNull() ? item->_content : QVariant::fromValue(image);
        if (!image.isNull())
            pasteboard.writeImage(image);
    } else if (content = item->content(); holdsString(content)) {
        // Links and rich text go back as plain text.
        pasteboard.writeString(content.toString());
    }
    // Our own write is not a new copy.
    lastChangeCount = pasteboard.changeCount();

    const std::optional<QString> composed = composedText(*item);
    ClipboardItemPtr moved;
    int formerIndex = -1;
    {
        std::lock_guard guard(stateMutex);
        const auto found = std::find_if(clipboardHistory.begin(), clipboardHistory.end(),
                                        [&](const ClipboardItemPtr& entry) {
                                            return matchesContent(*entry, *item, composed);
                                        });
        if (found != clipboardHistory.end()) {
            moved = *found;
            formerIndex = moveToFrontLocked(moved->id).value_or(0);
        }
    }
    if (moved) {
        tellDelegate(formerIndex);
        touchTimestampInDatabase(moved->id);
        return;
    }

    // Not in the history (a favourite that fell out, a search result, a
    // joined selection): it comes back as a fresh entry.
    const ClipboardItemPtr fresh = ClipboardItem::make(QUuid::createUuid(), item->type, content, Clock::now());
    {
        std::lock_guard guard(stateMutex);
        if (favoriteIds.contains(item->id)) {
            for (ClipboardItemPtr& favorite : favorites) {
                if (matchesContent(*favorite, *item, composed)) {
                    favorite = fresh;
                    favoriteIds.remove(item->id);
                    favoriteIds.insert(fresh->id);
                    break;
                }
            }
        }
        clipboardHistory.insert(clipboardHistory.begin(), fresh);
        if (clipboardHistory.size() > size_t(maxHistorySize))
            clipboardHistory.pop_back();
    }
    tellDelegate(0);
    saveToDatabase(fresh);
}

bool ClipboardManager::writeImageToPasteboard(const QImage& image, Pasteboard& pasteboard)
{
    pasteboard.clearContents();
    const bool written = pasteboard.writeImage(image);
    if (&pasteboard == &m_pasteboard)
        lastChangeCount = pasteboard.changeCount();
    return written;
}
