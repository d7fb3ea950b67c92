// Favourites and password locks: the favourite list and its stored flag, the
// items unlocked for this launch, and the stored password hash.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"

#include <QCryptographicHash>
#include <algorithm>

using namespace ClipboardManagerSupport;

void ClipboardManager::addToFavorites(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    size_t count = 0;
    {
        std::lock_guard guard(stateMutex);
        if (favoriteIds.contains(item->id))
            return;
        favorites.insert(favorites.begin(), item);
        favoriteIds.insert(item->id);
        count = favorites.size();
    }
    updateEventMeta(item->id, QStringLiteral("isFavorite"), true);
    LOG(QStringLiteral("Added item to favorites: %1 total").arg(count));
    NotificationCenter::shared().post(favoritesUpdatedNotification);
}

void ClipboardManager::toggleFavorite(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    bool wasFavorite = false;
    {
        std::lock_guard guard(stateMutex);
        const auto found = std::find_if(favorites.begin(), favorites.end(),
                                        [&](const ClipboardItemPtr& entry) { return entry->id == item->id; });
        if (found != favorites.end()) {
            favorites.erase(found);
            favoriteIds.remove(item->id);
            wasFavorite = true;
        } else {
            favorites.insert(favorites.begin(), item);
            favoriteIds.insert(item->id);
        }
    }
    updateEventMeta(item->id, QStringLiteral("isFavorite"), !wasFavorite);
    NotificationCenter::shared().post(favoritesUpdatedNotification);
    effects.schedulePush();
}

void ClipboardManager::unlockItem(const QUuid& itemId)
{
    std::lock_guard guard(stateMutex);
    unlockedItemIds.insert(itemId);
}

void ClipboardManager::relockItem(const QUuid& itemId)
{
    std::lock_guard guard(stateMutex);
    unlockedItemIds.remove(itemId);
}

std::optional<QString> ClipboardManager::writePasswordMeta(const QUuid& itemId, const QJsonObject& payload,
                                                           const QString& failure)
{
    const QString id = UUIDString::string(itemId);
    // The item may have been saved a moment ago; its row must be there first.
    drainWrites();
    std::optional<QString> storedId;
    try {
        storedId = db.write([&](Database& connection) -> std::optional<QString> {
            const auto event = EventRecord::fetchById(connection, id);
            if (!event)
                return std::nullopt;
            EventOpRecord::recordAndApply(localOperation(*event, EventOpRecord::metaKind, compactJSON(payload)),
                                          connection);
            return event->id;
        });
    } catch (const std::exception& error) {
        LOG(failure + describe(error));
        return std::nullopt;
    }
    if (!storedId)
        LOG(failure + QStringLiteral("no stored event ") + id);
    return storedId;
}

bool ClipboardManager::setPassword(const QUuid& itemId, const QString& password)
{
    const QJsonObject payload{{QStringLiteral("passwordHash"), passwordHash(password)},
                              {QStringLiteral("isLocked"), true}};
    const std::optional<QString> storedId =
        writePasswordMeta(itemId, payload, QStringLiteral("Failed to set password: "));
    if (!storedId)
        return false;
    effects.schedulePush();
    setLockedInMemory(itemId, true);
    unlockItem(itemId);
    // Queued behind any index request of an earlier save, so the entry goes.
    const QString entryId = *storedId;
    enqueueWrite([entryId](ClipboardManager& self) { self.effects.removeClipboardItem(entryId); });
    return true;
}

bool ClipboardManager::removePassword(const QUuid& itemId)
{
    const QJsonObject payload{{QStringLiteral("passwordHash"), QString()}, {QStringLiteral("isLocked"), false}};
    if (!writePasswordMeta(itemId, payload, QStringLiteral("Failed to remove password: ")))
        return false;
    effects.schedulePush();
    setLockedInMemory(itemId, false);
    relockItem(itemId);
    return true;
}

void ClipboardManager::setLockedInMemory(const QUuid& itemId, bool locked)
{
    std::lock_guard guard(stateMutex);
    replaceEntriesLocked(itemId, [locked](const ClipboardItem& entry) {
        return entry.isLocked != locked ? entry.withLocked(locked) : nullptr;
    });
}

bool ClipboardManager::checkPasswordInDatabase(Database& db, const QUuid& itemId, const QString& password)
{
    const auto event = EventRecord::fetchById(db, UUIDString::string(itemId));
    if (!event)
        return false;
    const auto stored = event->metaString(QStringLiteral("passwordHash"));
    if (!stored || stored->isEmpty())
        return false;
    return *stored == passwordHash(password);
}

QString ClipboardManager::passwordHash(const QString& password)
{
    return hexDigestString(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256));
}

QString ClipboardManager::hexDigestString(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex());
}
