// The history's own operations: adding an item (folding duplicates into the
// existing entry), moving an entry to the front, renaming, replacing a text,
// deleting and clearing.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"

#include <algorithm>

using namespace ClipboardManagerSupport;

namespace {

// ISO 8601 in UTC without fractional seconds: 2026-01-02T03:04:05Z.
QString internetDateTime(const QDateTime& time)
{
    QDateTime utc = time.toUTC();
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

} // namespace

std::optional<int> ClipboardManager::moveToFrontLocked(const QUuid& itemId)
{
    const auto found = std::find_if(clipboardHistory.begin(), clipboardHistory.end(),
                                    [&](const ClipboardItemPtr& item) { return item->id == itemId; });
    if (found == clipboardHistory.end())
        return std::nullopt;
    const int index = int(found - clipboardHistory.begin());
    std::rotate(clipboardHistory.begin(), found, found + 1);
    return index;
}

ClipboardItemPtr ClipboardManager::addItem(const QVariant& content, ClipboardItemType type)
{
    std::optional<EncodedImage> encoded;
    if (type == ClipboardItemType::image && content.metaType().id() == QMetaType::QImage)
        encoded = encodeImage(content.value<QImage>());
    return addEncodedItem(content, type, std::move(encoded));
}

ClipboardItemPtr ClipboardManager::addEncodedImage(const QImage& image, std::optional<EncodedImage> encoded)
{
    return addEncodedItem(QVariant::fromValue(image), ClipboardItemType::image, std::move(encoded));
}

ClipboardItemPtr ClipboardManager::addEncodedItem(const QVariant& content, ClipboardItemType type,
                                                  std::optional<EncodedImage> encoded,
                                                  const std::optional<QDateTime>& copiedAt)
{
    const ClipboardItemPtr item =
        ClipboardItem::make(QUuid::createUuid(), type, content, copiedAt.value_or(Clock::now()));

    // Its file could never be written: listed now, it would be gone at the
    // next launch.
    if (encoded && refusesPicture(*encoded))
        return nullptr;

    if (encoded) {
        std::optional<EventRecord> stored;
        try {
            stored = db.read(
                [&](Database& connection) { return EventRecord::fetchClipboardImageEvent(connection, encoded->hash); });
        } catch (const DatabaseError& error) {
            // On the main thread a read gives up on a move of the database to
            // another file, which says nothing of a duplicate. The picture
            // goes to the image worker, whose read waits for the move, and is
            // added there as a copied one is, in its place by its time.
            if (DatabasePool::isMoving(error)) {
                ++m_pendingImages;
                imageQueue->async([this, content, type, encoded = std::move(*encoded), copiedAt = item->timestamp] {
                    addEncodedItem(content, type, encoded, copiedAt);
                    --m_pendingImages;
                });
                return nullptr;
            }
            // Any other failed read only means no duplicate was found.
        } catch (const std::exception&) {
        }
        if (stored) {
            if (const auto storedId = UUIDString::parse(stored->id)) {
                touchItem(*storedId);
                return nullptr;
            }
        }
    }

    // The check and the insert in one hold: two adds of the same text never
    // both find it missing.
    const std::optional<QString> composed = composedText(*item);
    std::optional<QUuid> duplicateId;
    int duplicateIndex = 0;
    int insertedIndex = 0;
    {
        std::lock_guard guard(stateMutex);
        const auto found = std::find_if(clipboardHistory.begin(), clipboardHistory.end(),
                                        [&](const ClipboardItemPtr& existing) {
                                            return matchesContent(*existing, *item, composed);
                                        });
        if (found != clipboardHistory.end()) {
            duplicateId = (*found)->id;
            duplicateIndex = moveToFrontLocked(*duplicateId).value_or(0);
        } else {
            // Below the copies made since this one was (those added while it
            // was encoded): the order the next load gives too.
            auto at = clipboardHistory.begin();
            if (copiedAt)
                at = std::find_if(at, clipboardHistory.end(),
                                  [&](const ClipboardItemPtr& existing) { return existing->timestamp < *copiedAt; });
            insertedIndex = int(at - clipboardHistory.begin());
            clipboardHistory.insert(at, item);
            if (clipboardHistory.size() > size_t(maxHistorySize))
                clipboardHistory.resize(size_t(maxHistorySize));
        }
    }
    if (duplicateId) {
        tellDelegate(duplicateIndex);
        touchTimestampInDatabase(*duplicateId);
        return nullptr;
    }

    tellDelegate(insertedIndex);
    saveToDatabase(item, std::move(encoded));

    effects.schedulePush();
    if (type == ClipboardItemType::image || !holdsString(content))
        return item;
    const std::optional<QString> sealed = effects.encryptString(content.toString());
    if (!sealed)
        return item;
    const QJsonObject payload{
        {QStringLiteral("id"), item->idString()},
        {QStringLiteral("type"), rawValue(item->type)},
        {QStringLiteral("content"), *sealed},
        {QStringLiteral("created_at"), internetDateTime(item->timestamp)},
    };
    effects.publish(QJsonObject{
        {QStringLiteral("id"), UUIDString::newString()},
        {QStringLiteral("to"), QStringLiteral("broadcast")},
        {QStringLiteral("plugin"), QStringLiteral("clipboard")},
        {QStringLiteral("kind"), QStringLiteral("data")},
        {QStringLiteral("topic"), QStringLiteral("items")},
        {QStringLiteral("payload"), payload},
        {QStringLiteral("ts"), internetDateTime(Clock::now())},
        {QStringLiteral("persist"), false},
        {QStringLiteral("encrypted"), false},
    });
    return item;
}

void ClipboardManager::touchItem(const QUuid& itemId)
{
    std::optional<int> previousIndex;
    {
        std::lock_guard guard(stateMutex);
        previousIndex = moveToFrontLocked(itemId);
    }
    tellDelegate(previousIndex.value_or(0));
    touchTimestampInDatabase(itemId);
}

void ClipboardManager::renameItem(const ClipboardItemPtr& item, const std::optional<QString>& name)
{
    if (!item)
        return;
    const bool named = name && !name->isEmpty();
    {
        std::lock_guard guard(stateMutex);
        for (auto* list : {&clipboardHistory, &favorites}) {
            const auto found = std::find_if(list->begin(), list->end(),
                                            [&](const ClipboardItemPtr& entry) { return entry->id == item->id; });
            if (found != list->end())
                *found = (*found)->withName(named ? name : std::nullopt);
        }
    }
    updateEventMeta(item->id, QStringLiteral("name"), named ? *name : QString());
    tellDelegate(0);
}

void ClipboardManager::updateItemContent(const ClipboardItemPtr& item, const QString& newText,
                                         const std::optional<QString>& name)
{
    if (!item)
        return;
    const auto built = ClipboardItem::make(item->id, item->type, newText, Clock::now());
    built->name = name;
    built->isLocked = item->isLocked;
    const ClipboardItemPtr replacement = built;

    {
        std::lock_guard guard(stateMutex);
        const auto inHistory = std::find_if(clipboardHistory.begin(), clipboardHistory.end(),
                                            [&](const ClipboardItemPtr& entry) { return entry->id == item->id; });
        if (inHistory != clipboardHistory.end()) {
            clipboardHistory.erase(inHistory);
            clipboardHistory.insert(clipboardHistory.begin(), replacement);
        }
        const auto inFavorites = std::find_if(favorites.begin(), favorites.end(),
                                              [&](const ClipboardItemPtr& entry) { return entry->id == item->id; });
        if (inFavorites != favorites.end())
            *inFavorites = replacement;
    }
    saveToDatabase(replacement);
    tellDelegate(0);
}

void ClipboardManager::deleteItem(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    const QUuid itemId = item->id;
    bool wasFavorite = false;
    {
        std::lock_guard guard(stateMutex);
        const auto sameId = [&](const ClipboardItemPtr& entry) { return entry->id == itemId; };
        std::erase_if(clipboardHistory, sameId);
        if (favoriteIds.contains(itemId)) {
            wasFavorite = true;
            std::erase_if(favorites, sameId);
            favoriteIds.remove(itemId);
        }
    }
    softDeleteFromDatabase(itemId);
    if (wasFavorite)
        NotificationCenter::shared().post(favoritesUpdatedNotification);
    tellDelegate(0);
    effects.schedulePush();
}

void ClipboardManager::clearHistory()
{
    // Pictures stay, in memory as in the store: the clear keeps saved images
    // (the Screenshots tab is their library), as it keeps favourites.
    {
        std::lock_guard guard(stateMutex);
        std::erase_if(clipboardHistory,
                      [](const ClipboardItemPtr& item) { return item->type != ClipboardItemType::image; });
    }
    tellDelegate(0);

    // On the write queue, behind the saves queued a moment ago (their rows
    // would otherwise survive the clear and come back at the next load), and
    // off the main thread, which does not wait for them nor for a move of
    // the database to another file: the clear is stored once that has ended.
    enqueueWrite([](ClipboardManager& self) { self.clearStoredHistory(); });
}

void ClipboardManager::clearStoredHistory()
{
    QStringList deletedIds;
    try {
        deletedIds = db.write([&](Database& connection) {
            QStringList ids;
            const auto events = Records::fetchAll<EventRecord>(
                connection, QStringLiteral("channel = ? AND isDeleted = 0 AND type <> ?"),
                {EventRecord::clipboardChannel, rawValue(ClipboardItemType::image)});
            for (const EventRecord& event : events) {
                if (event.metaBool(QStringLiteral("isFavorite")))
                    continue;
                const EventOpRecord op = localOperation(event, EventOpRecord::deleteKind, std::nullopt);
                const bool recorded =
                    connection.fetchValue(QStringLiteral("SELECT COUNT(*) FROM eventOp WHERE id = ?"), {op.id})
                        .toLongLong() > 0;
                if (!recorded)
                    Records::insert(connection, op);
                EventOpRecord::apply(op, connection);
                ids << event.id;
            }
            return ids;
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to clear history from event table: ") + describe(error));
        return;
    }
    effects.schedulePush();
    // Deleted items must not stay findable in system search.
    for (const QString& id : deletedIds)
        effects.removeClipboardItem(id);
}
