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
#include <QPromise>
#include <algorithm>

using namespace ClipboardManagerSupport;

// Keeps favourites and locks in two places: the lists and id sets in memory, guarded by
// stateMutex, and the metadata of the item's stored event, written on the write queue. A favourite
// changes in memory first and its flag is queued afterwards. A lock goes the other way: the row is
// written first, and memory follows only if that succeeded. The favourites list and favoriteIds
// must change under the same guard, since membership is tested on either one.
void ClipboardManager::addToFavorites(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    size_t count = 0;
    {
        std::lock_guard guard(stateMutex);
        // A repeated add stops here, with no second entry, write or notification.
        if (favoriteIds.contains(item->id))
            return;
        favorites.insert(favorites.begin(), item);
        favoriteIds.insert(item->id);
        count = favorites.size();
    }
    // Called once the guard is released: the row is written later on the queue, and listeners do
    // not run with stateMutex held.
    updateEventMeta(item->id, QStringLiteral("isFavorite"), true);
    LOG(QStringLiteral("Added item to favorites: %1 total").arg(count));
    NotificationCenter::shared().post(favoritesUpdatedNotification);
}

// Looks the item up by id in the list rather than the set, because erasing needs its position. The
// stored flag is the opposite of the state found: an item that was a favourite is erased and gets
// isFavorite false.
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

// Touches memory only. The guard is needed because changeLock calls this from the write queue.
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

// Finds the row and applies the payload within one database write. An empty result stands for both
// a missing row and a failed write, each logged with the failure text in front.
std::optional<QString> ClipboardManager::writePasswordMeta(const QUuid& itemId, const QJsonObject& payload,
                                                           const QString& failure)
{
    const QString id = UUIDString::string(itemId);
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

QFuture<bool> ClipboardManager::changeLock(const QUuid& itemId, bool locked, const QJsonObject& payload,
                                           const QString& failure)
{
    // Shared because the queued work is a std::function, which must be copyable, while a QPromise
    // can only be moved.
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> future = promise->future();
    promise->start();
    // On the write queue, behind the item's own save queued a moment ago,
    // so its row is there; the main thread waits neither for that nor for
    // a move of the database to another file.
    enqueueWrite([itemId, locked, payload, failure, promise](ClipboardManager& self) {
        const std::optional<QString> storedId = self.writePasswordMeta(itemId, payload, failure);
        // Without a stored change nothing in memory moves, so the lists never show a lock that the
        // row lacks.
        if (storedId) {
            self.effects.schedulePush();
            self.setLockedInMemory(itemId, locked);
            if (locked) {
                // Whoever has just set the password keeps the item open until it is relocked.
                self.unlockItem(itemId);
                // Behind any index request of an earlier save, so the entry goes.
                self.effects.removeClipboardItem(*storedId);
            } else {
                self.relockItem(itemId);
            }
        }
        // Reached on success and on a logged failure alike, so a waiting caller gets true or
        // false.
        promise->addResult(storedId.has_value());
        promise->finish();
    });
    return future;
}

QFuture<bool> ClipboardManager::setPassword(const QUuid& itemId, const QString& password)
{
    const QJsonObject payload{{QStringLiteral("passwordHash"), passwordHash(password)},
                              {QStringLiteral("isLocked"), true}};
    return changeLock(itemId, true, payload, QStringLiteral("Failed to set password: "));
}

// Blanks the hash and clears the flag in one payload, so neither is stored without the other.
// checkPasswordInDatabase then matches no password, as it refuses an empty hash.
QFuture<bool> ClipboardManager::removePassword(const QUuid& itemId)
{
    const QJsonObject payload{{QStringLiteral("passwordHash"), QString()}, {QStringLiteral("isLocked"), false}};
    return changeLock(itemId, false, payload, QStringLiteral("Failed to remove password: "));
}

void ClipboardManager::setLockedInMemory(const QUuid& itemId, bool locked)
{
    std::lock_guard guard(stateMutex);
    // Returning nullptr leaves an entry as it is, so only those whose flag differs are swapped for
    // a changed copy, in the history and the favourites.
    replaceEntriesLocked(itemId, [locked](const ClipboardItem& entry) {
        return entry.isLocked != locked ? entry.withLocked(locked) : nullptr;
    });
}

// Hashes the attempt and compares it with the stored text. A missing row, a missing hash and an
// empty hash all count as a mismatch.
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

// Stored hashes are compared as text, so changing the encoding, the digest or the hex form would
// make every password already set fail.
QString ClipboardManager::passwordHash(const QString& password)
{
    return hexDigestString(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256));
}

// Two lowercase digits for each byte, so a 32-byte SHA-256 digest gives 64 characters.
QString ClipboardManager::hexDigestString(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex());
}
