// The stored side of the history: every change reaches the event table
// through the one FIFO write queue, in the order it was made, and the manager
// waits for that queue (bounded at termination) instead of dropping it.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/JSONMigration.h"
#include "Database/RecordMapping.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <future>

using namespace ClipboardManagerSupport;

EventRecord ClipboardManager::upsertClipboardEvent(Database& db, EventRecord record, const QString& lookupId)
{
    if (const auto stored = EventRecord::fetchById(db, lookupId)) {
        record.mergeMetadata(*stored);
        record.id = stored->id;
        // The sequence number is given only on insert (by the trigger); a
        // replaced row keeps its number, or takes the next one of its new
        // device, instead of dropping to 0 and out of the device's order.
        if (record.originSeq == 0) {
            record.originSeq = stored->sourceDevice == record.sourceDevice && stored->originSeq != 0
                                   ? stored->originSeq
                                   : db.fetchValue(QStringLiteral("SELECT COALESCE(MAX(originSeq), 0) + 1 FROM event "
                                                                  "WHERE sourceDevice = ? AND id <> ?"),
                                                   {record.sourceDevice, record.id})
                                         .toLongLong();
        }
        Records::update(db, record);
    } else if (record.id == lookupId) {
        // The lookup tried this very id: there is no row to update.
        Records::insert(db, record);
    } else {
        Records::save(db, record);
    }
    return record;
}

namespace {

// Waits until everything queued so far on the queue has run, or the deadline.
bool waitForQueue(SerialQueue& queue, std::chrono::steady_clock::time_point deadline)
{
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    queue.async([reached] { reached->set_value(); });
    return done.wait_until(deadline) == std::future_status::ready;
}

} // namespace

EventOpRecord ClipboardManager::localOperation(const EventRecord& event, const QString& kind,
                                               const std::optional<QString>& payload) const
{
    return EventOpRecord::local(event, kind, payload, effects.deviceID());
}

void ClipboardManager::enqueueWrite(std::function<void(ClipboardManager&)> work)
{
    ++m_pendingWrites;
    writeQueue->async([this, work = std::move(work)] {
        work(*this);
        --m_pendingWrites;
    });
}

void ClipboardManager::drainWrites()
{
    imageQueue->drain();
    writeQueue->drain();
}

bool ClipboardManager::drainWrites(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Images first: each one queues its write when it is done.
    if (waitForQueue(*imageQueue, deadline) && waitForQueue(*writeQueue, deadline))
        return true;
    LOG(QStringLiteral("Stored writes not finished after %1 ms: %2 copied images and %3 writes left")
            .arg(timeoutMs)
            .arg(m_pendingImages.load())
            .arg(m_pendingWrites.load()));
    return false;
}

void ClipboardManager::saveToDatabase(const ClipboardItemPtr& item)
{
    saveToDatabase(item, std::nullopt);
}

void ClipboardManager::saveToDatabase(const ClipboardItemPtr& item, std::optional<EncodedImage> encoded)
{
    if (!item)
        return;
    const bool isFavorite = storesAsFavorite(*item);
    enqueueWrite([item, isFavorite, encoded = std::move(encoded)](ClipboardManager& self) {
        self.storeItem(item, isFavorite, encoded);
    });
}

bool ClipboardManager::storesAsFavorite(const ClipboardItem& item) const
{
    const std::optional<QString> composed = composedText(item);
    std::lock_guard guard(stateMutex);
    return std::any_of(favorites.begin(), favorites.end(), [&](const ClipboardItemPtr& favorite) {
        return matchesContent(*favorite, item, composed);
    });
}

void ClipboardManager::saveImageCopy(const ClipboardItemPtr& fresh, const Displaced& displaced)
{
    const bool isFavorite = storesAsFavorite(*fresh);
    enqueueWrite([fresh, displaced, isFavorite](ClipboardManager& self) {
        // Held while it is encoded and written, as a copied picture is; the
        // entry then stands for its own file.
        const QImage image = fresh->image();
        if (!image.isNull()) {
            self.storeItem(ClipboardItem::make(fresh->id, fresh->type, QVariant::fromValue(image), fresh->timestamp),
                           isFavorite, std::nullopt);
            return;
        }
        // The source's file went, or no longer reads as a picture: there is
        // nothing to store, and an entry left in the lists would be gone at
        // the next launch. It is taken back, and what it displaced comes
        // back in its place.
        LOG(QStringLiteral("Picture copied back as item ") + fresh->idString() +
            QStringLiteral(" not kept: its source file could not be read again"));
        QPointer<ClipboardManager> manager(&self);
        Dispatch::mainAsync([manager, fresh, displaced] {
            if (!manager)
                return;
            const ClipboardItemPtr& replacedFavorite = displaced.favorite;
            bool favoritesChanged = false;
            {
                std::lock_guard guard(manager->stateMutex);
                const auto isFresh = [&](const ClipboardItemPtr& entry) { return entry->id == fresh->id; };
                std::erase_if(manager->clipboardHistory, isFresh);
                const ClipboardItemPtr& last = displaced.lastInHistory;
                if (last && manager->clipboardHistory.size() < size_t(manager->maxHistorySize) &&
                    std::none_of(manager->clipboardHistory.begin(), manager->clipboardHistory.end(),
                                 [&](const ClipboardItemPtr& entry) { return entry->id == last->id; }))
                    manager->clipboardHistory.push_back(last);
                for (auto entry = manager->favorites.begin(); entry != manager->favorites.end();) {
                    if (!isFresh(*entry)) {
                        ++entry;
                        continue;
                    }
                    favoritesChanged = true;
                    if (replacedFavorite && !manager->favoriteIds.contains(replacedFavorite->id)) {
                        *entry = replacedFavorite;
                        manager->favoriteIds.insert(replacedFavorite->id);
                        ++entry;
                    } else {
                        entry = manager->favorites.erase(entry);
                    }
                }
                manager->favoriteIds.remove(fresh->id);
            }
            if (favoritesChanged)
                NotificationCenter::shared().post(favoritesUpdatedNotification);
            manager->tellDelegate(0);
        });
    });
}

void ClipboardManager::storeItem(const ClipboardItemPtr& item, bool isFavorite,
                                 const std::optional<EncodedImage>& encoded)
{
    ClipboardItemPtr stored = item;
    std::optional<QString> imageHash;
    // The image file this store wrote, removed again when its row fails.
    std::optional<QString> writtenFile;
    if (item->type == ClipboardItemType::image) {
        std::optional<EncodedImage> image = encoded;
        if (!item->imageFilePath()) {
            // Written once per id; a copied image arrives encoded already.
            if (!image)
                image = encodeImage(item->image());
            // No row without its file: the row would only be dropped when
            // the history is read back.
            try {
                if (!image)
                    throw ClipboardPersistenceError(ClipboardPersistenceError::invalidContent);
                writtenFile = ClipboardPersistence::savePngDataToFile(image->png, item->id);
                stored = item->withImagePath(*writtenFile);
            } catch (const std::exception& error) {
                LOG(QStringLiteral("Failed to save image file: ") + describe(error));
                storeFailed(DiskFullWarning::Write::imageFile, error);
                return;
            }
        }
        if (image)
            imageHash = image->hash;
    }

    const EventRecord record = fromClipboardItem(*stored, isFavorite, effects.deviceID(), imageHash);
    EventRecord row;
    try {
        // A copy whose save meets a damaged file is what the user just did:
        // it goes into the new database made from the damaged one.
        row = db.writeAgainAfterRecovery(
            [&](Database& connection) { return upsertClipboardEvent(connection, record, record.id); });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to save item to event table: ") + describe(error));
        // No row will ever name it; on a full disk its room is wanted now,
        // not at the next launch's clean-up.
        if (writtenFile)
            QFile::remove(*writtenFile);
        storeFailed(DiskFullWarning::Write::row, error);
        return;
    }
    m_diskFullWarning.copyStored(writtenFile.has_value());
    m_pictureTooLarge.copyStored(writtenFile.has_value());
    if (item->holdsImage() && record.contentPath)
        keepImageInItsFile(item->id, *record.contentPath);
    // A locked item's text must not show up in system search.
    if (row.metaBool(QStringLiteral("isLocked")))
        return;
    std::optional<QString> text;
    if (item->type != ClipboardItemType::image && holdsString(item->_content))
        text = item->_content.toString();
    effects.indexClipboardItem(row.id, text, item->type, isFavorite);
}

bool ClipboardManager::replaceEntriesLocked(const QUuid& itemId,
                                            const std::function<ClipboardItemPtr(const ClipboardItem&)>& change)
{
    bool changed = false;
    for (auto* list : {&clipboardHistory, &favorites}) {
        for (ClipboardItemPtr& entry : *list) {
            if (entry->id != itemId)
                continue;
            if (ClipboardItemPtr replacement = change(*entry)) {
                entry = std::move(replacement);
                changed = true;
            }
        }
    }
    return changed;
}

void ClipboardManager::keepImageInItsFile(const QUuid& itemId, const QString& path)
{
    bool changed = false;
    {
        std::lock_guard guard(stateMutex);
        // Any entry of the id: a rename or a favourite mark made meanwhile
        // put a changed copy in place, which holds the pixels as well.
        changed = replaceEntriesLocked(itemId, [&path](const ClipboardItem& entry) {
            return entry.holdsImage() || entry._imagePath != path ? entry.withImagePath(path) : nullptr;
        });
    }
    if (changed)
        tellDelegate(0);
}

void ClipboardManager::storeFailed(DiskFullWarning::Write write, const std::exception& error)
{
    if (!m_diskFullWarning.copyFailed(write, error))
        return;
    LOG(QStringLiteral("The disk is full: copies are not being kept"));
    Dispatch::mainAsync([] { AlertPresenter::runModal(DiskFullWarning::alert()); });
}

bool ClipboardManager::refusesPicture(const EncodedImage& encoded)
{
    const qint64 pngBytes = encoded.png.size();
    if (pngBytes <= ClipboardPersistence::maxImageBytes)
        return false;
    LOG(QStringLiteral("Picture of %1 bytes as PNG is larger than %2 bytes; not kept")
            .arg(pngBytes)
            .arg(ClipboardPersistence::maxImageBytes));
    if (m_pictureTooLarge.pictureRefused())
        Dispatch::mainAsync([pngBytes] { AlertPresenter::runModal(PictureTooLargeAlert::alert(pngBytes)); });
    return true;
}

void ClipboardManager::touchTimestampInDatabase(const QUuid& itemId)
{
    const QString id = UUIDString::string(itemId);
    enqueueWrite([id](ClipboardManager& self) {
        try {
            self.db.write([&](Database& connection) {
                auto event = EventRecord::fetchById(connection, id);
                if (!event)
                    return;
                // Only the two times move: the touch stays on this device.
                const QDateTime now = Clock::now();
                event->createdAt = now;
                event->updatedAt = now;
                Records::update(connection, *event);
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to touch timestamp: ") + describe(error));
        }
    });
}

void ClipboardManager::updateEventMeta(const QUuid& itemId, const QString& key, const QJsonValue& value)
{
    const QString id = UUIDString::string(itemId);
    enqueueWrite([id, key, value](ClipboardManager& self) {
        try {
            self.db.write([&](Database& connection) {
                const auto event = EventRecord::fetchById(connection, id);
                if (!event)
                    return;
                EventOpRecord::recordAndApply(
                    self.localOperation(*event, EventOpRecord::metaKind, compactJSON(QJsonObject{{key, value}})),
                    connection);
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to update event metadata: ") + describe(error));
            return;
        }
        self.effects.schedulePush();
    });
}

void ClipboardManager::softDeleteFromDatabase(const QUuid& itemId)
{
    const QString id = UUIDString::string(itemId);
    enqueueWrite([id](ClipboardManager& self) {
        std::optional<QString> storedId;
        std::optional<QString> picture;
        try {
            storedId = self.db.write([&](Database& connection) -> std::optional<QString> {
                const auto event = EventRecord::fetchById(connection, id);
                if (!event)
                    return std::nullopt;
                EventOpRecord::recordAndApply(
                    self.localOperation(*event, EventOpRecord::deleteKind, std::nullopt), connection);
                picture = event->contentPath;
                return event->id;
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to soft-delete event: ") + describe(error));
            return;
        }
        // The row no longer names its picture; the file goes with it (only
        // one of the images folder, where every stored picture is kept).
        if (picture && QFileInfo(*picture).absolutePath() == QDir(ClipboardPersistence::imagesDirectory()).absolutePath())
            QFile::remove(*picture);
        self.effects.schedulePush();
        self.effects.removeClipboardItem(storedId.value_or(id));
    });
}

void ClipboardManager::cleanupOrphanedImagesOnStartup()
{
    // Only once an import of older stores has ended: its rows name image
    // files that are already in the folder, and a file whose row is not
    // written yet would look orphaned. Then on the write queue, so that no
    // save (image file first, then its row) can fall between the clean-up's
    // read of the stored paths and its deletions.
    JSONMigration::afterImports([deferred = m_deferredCleanup] {
        std::lock_guard lock(deferred->mutex);
        if (deferred->manager)
            deferred->manager->enqueueWrite(
                [](ClipboardManager& manager) { ClipboardPersistence::cleanupOrphanedImages(manager.db); });
    });
}
