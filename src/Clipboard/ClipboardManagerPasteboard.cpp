// The pasteboard side of the clipboard manager: the poll that turns every new
// pasteboard content into a history item, the double-copy favourite, and the
// writes back to the pasteboard that the poll must not take in again. A
// copied image is only read here; its encoding, hashing and add run on the
// image worker, so a screenshot never stalls the main thread, and copies
// made meanwhile are not held behind it. A stored picture copied back is
// never decoded here either: the clipboard offers its file's bytes at once,
// and its other forms once a worker has decoded it.

#include "ClipboardManager.h"

#include "Clipboard/ImageFileDecoder.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Pasteboard.h"
#include "Platform/RtfReader.h"

#include <QFile>
#include <algorithm>
#include <functional>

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

// The text's length in UTF-8, counted rather than encoded: it may be
// megabytes long.
qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        // A surrogate pair makes four bytes, two for each half.
        bytes += unit < 0x80 ? 1 : unit < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes;
}

// Whether a text is larger than the clipboard takes in; each UTF-16 unit is
// one to three bytes, so only texts near the cap are counted.
bool exceedsTextCap(const QString& text)
{
    if (text.size() > Pasteboard::maxTextBytes)
        return true;
    return text.size() > Pasteboard::maxTextBytes / 3 && utf8Length(text) > Pasteboard::maxTextBytes;
}

// Writes an image item's picture to a pasteboard.
using PictureOffer = std::function<bool(Pasteboard&)>;

// How the item's picture goes on a pasteboard: the one it holds, else its
// stored file's own bytes, joined by the picture once it is decoded off the
// main thread within the decode budget. Nothing when it has neither.
PictureOffer pictureOffer(const ClipboardItem& item)
{
    if (item.type != ClipboardItemType::image)
        return {};
    if (item.holdsImage())
        return [image = item._content.value<QImage>()](Pasteboard& pasteboard) { return pasteboard.writeImage(image); };
    const std::optional<QString> path = item.imageFilePath();
    if (!path)
        return {};
    // Its header alone tells the format, and refuses what a decode would
    // have refused.
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString what = QStringLiteral("The picture of item ") + item.idString();
    const std::optional<PictureHeader> header = ImageFileDecoder::inspect(file, what);
    if (!header)
        return {};
    const QString mimeType = QStringLiteral("image/") + QString::fromLatin1(header->readerFormat());
    return [path = *path, mimeType, what](Pasteboard& pasteboard) {
        return pasteboard.writeImageFile(path, mimeType, [what](const QByteArray& bytes) {
            return ImageFileDecoder::decodeData(bytes, what);
        });
    };
}

} // namespace

void ClipboardManager::startMonitoring()
{
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // The timer belongs to the manager: no poll runs once it is gone.
        connect(timer.get(), &QTimer::timeout, this, &ClipboardManager::pollTick);
    }
    if (!m_pasteboardTellsChanges)
        m_pasteboardTellsChanges = m_pasteboard.observeChanges(this, [this] { armPollForChange(); });
    timer->stop();
    timer->setInterval(pollIntervalMs);
    if (!*m_pasteboardTellsChanges) {
        timer->start();
        return;
    }
    // The poll keeps its ticks every interval from now on, but wakes only
    // for a tick that has a change to find: the others would read an
    // unchanged count and return, and waking for them each second is most
    // of what the application costs while nobody uses it. Never early, so
    // that the polls that see changes stay whole intervals apart.
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    m_pollPhase.start();
    armPollForChange();
}

void ClipboardManager::armPollForChange()
{
    if (!timer || timer->isActive() || m_pasteboard.changeCount() == lastChangeCount)
        return;
    const qint64 interval = std::max(1, pollIntervalMs);
    timer->start(int(interval - m_pollPhase.elapsed() % interval));
}

void ClipboardManager::pollTick()
{
    checkClipboard();
    if (m_pasteboardTellsChanges.value_or(false))
        armPollForChange();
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
    // A password manager's secret is for pasting once: it leaves no row, no
    // entry to sync, and nothing of it in the log.
    if (pasteboard.isMarkedSecret()) {
        LOG("Clipboard copy marked secret by its owner; not captured");
        return;
    }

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
    // Another program's copies are capped by the pasteboard as they are
    // read; this holds for every source, ours and other platforms' included.
    if (item->type != ClipboardItemType::image && holdsString(item->_content)) {
        const QString text = item->_content.toString();
        if (exceedsTextCap(text)) {
            LOG(QStringLiteral("Clipboard %1 of %2 bytes is larger than %3 bytes; not captured")
                    .arg(rawValue(item->type))
                    .arg(utf8Length(text))
                    .arg(Pasteboard::maxTextBytes));
            return;
        }
    }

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
        // Images keep their order among themselves on the one worker, and
        // take their place by the time they were copied: a text copied while
        // one is encoded is added at once and stays above it. (An image's key
        // holds its fresh id, so it is never a double copy.)
        ++m_pendingImages;
        imageQueue->async([this, image = std::move(image), copiedAt = now] {
            std::optional<EncodedImage> encoded = encodeImage(image);
            addEncodedItem(QVariant::fromValue(image), ClipboardItemType::image, std::move(encoded), copiedAt);
            --m_pendingImages;
        });
        return;
    }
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
        // Never decoded here: a stored picture goes on as its file.
        if (const PictureOffer offer = pictureOffer(*item))
            offer(pasteboard);
        content = item->_content;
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
    // joined selection): it comes back as a fresh entry. A stored picture's
    // entry shows the source's file until it has its own.
    const MutableClipboardItemPtr fresh = ClipboardItem::make(QUuid::createUuid(), item->type, content, Clock::now());
    const bool pictureInFile = item->type == ClipboardItemType::image && !item->holdsImage();
    if (pictureInFile)
        fresh->_imagePath = item->imageFilePath();
    // What the fresh entry displaced, for a picture's copy that may not be
    // stored after all.
    ClipboardItemPtr replacedFavorite;
    ClipboardItemPtr trimmed;
    {
        std::lock_guard guard(stateMutex);
        if (favoriteIds.contains(item->id)) {
            for (ClipboardItemPtr& favorite : favorites) {
                if (matchesContent(*favorite, *item, composed)) {
                    replacedFavorite = favorite;
                    favorite = fresh;
                    favoriteIds.remove(item->id);
                    favoriteIds.insert(fresh->id);
                    break;
                }
            }
        }
        clipboardHistory.insert(clipboardHistory.begin(), fresh);
        if (clipboardHistory.size() > size_t(maxHistorySize)) {
            trimmed = clipboardHistory.back();
            clipboardHistory.pop_back();
        }
    }
    tellDelegate(0);
    if (pictureInFile)
        saveImageCopy(fresh, {replacedFavorite, trimmed});
    else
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

bool ClipboardManager::writeImageToPasteboard(const ClipboardItem& item, Pasteboard& pasteboard)
{
    const PictureOffer offer = pictureOffer(item);
    if (!offer)
        return false;
    pasteboard.clearContents();
    const bool written = offer(pasteboard);
    if (&pasteboard == &m_pasteboard)
        lastChangeCount = pasteboard.changeCount();
    return written;
}
