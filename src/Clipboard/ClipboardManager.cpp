#include "ClipboardManager.h"

#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/SpotlightIndexer.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Keys/E2EEManager.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Service/BusClient.h"
#include "Service/SyncConfiguration.h"
#include "Sync/SyncService.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <exception>

namespace {

const QString favoritesUpdatedNotification = QStringLiteral("FavoritesUpdated");

QString describe(const std::exception& error)
{
    if (const auto* databaseError = dynamic_cast<const DatabaseError*>(&error))
        return databaseError->localizedDescription();
    return QString::fromUtf8(error.what());
}

// Unicode canonical equivalence. Most texts are already composed, so the
// exact comparison settles nearly every pair before anything is normalised.
bool canonicallyEqual(const QString& text, const QString& composedOther)
{
    if (text == composedOther)
        return true;
    return text.normalized(QString::NormalizationForm_C) == composedOther;
}

// ISO 8601 in UTC without fractional seconds: 2026-01-02T03:04:05Z.
QString internetDateTime(const QDateTime& time)
{
    QDateTime utc = time.toUTC();
    utc.setTime(QTime(utc.time().hour(), utc.time().minute(), utc.time().second()));
    return utc.toString(Qt::ISODate);
}

QString compactJSON(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An operation made on this machine for a stored event.
EventOpRecord localOperation(const EventRecord& event, const QString& kind, const std::optional<QString>& payload)
{
    EventOpRecord op;
    op.id = UUIDString::newString();
    op.eventId = event.id;
    op.channel = event.channel;
    op.kind = kind;
    op.payload = payload;
    op.originDevice = SyncConfiguration::deviceID();
    op.createdAt = Clock::now();
    op.synced = false;
    return op;
}

// Stores a clipboard event built from an item: a stored row with the same id
// keeps its lock keys and its own id and is replaced whole; otherwise the row
// is inserted. Returns the row as stored.
EventRecord upsertClipboardEvent(Database& db, EventRecord record)
{
    if (const auto stored = EventRecord::fetchById(db, record.id)) {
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
    } else {
        Records::insert(db, record);
    }
    return record;
}

} // namespace

bool ClipboardManager::holdsString(const QVariant& value)
{
    return value.metaType().id() == QMetaType::QString;
}

bool ClipboardManager::matchesContent(const ClipboardItem& existing, const ClipboardItem& candidate,
                                      const std::optional<QString>& composedContent)
{
    if (existing.type == ClipboardItemType::image || candidate.type == ClipboardItemType::image)
        return existing.type == candidate.type && existing.id == candidate.id;
    if (existing.type != candidate.type || !composedContent)
        return false;
    const QVariant content = existing.content();
    return holdsString(content) && canonicallyEqual(content.toString(), *composedContent);
}

std::optional<QString> ClipboardManager::composedText(const ClipboardItem& item)
{
    if (item.type == ClipboardItemType::image)
        return std::nullopt;
    const QVariant content = item.content();
    if (!holdsString(content))
        return std::nullopt;
    return content.toString().normalized(QString::NormalizationForm_C);
}

ClipboardManager& ClipboardManager::shared()
{
    static auto* instance = new ClipboardManager(DatabaseManager::shared().dbPool(), Pasteboard::general());
    return *instance;
}

ClipboardManager::ClipboardManager(DatabasePool& db, Pasteboard& pasteboard)
    : db(db),
      m_pasteboard(pasteboard),
      stateQueue(std::make_unique<SerialQueue>(QStringLiteral("pro.korvinta.clipboardState"))),
      writeQueue(std::make_unique<SerialQueue>(QStringLiteral("pro.korvinta.clipboardWrites"))),
      m_alive(std::make_shared<bool>(true))
{
    // Whatever is on the pasteboard at launch is not a new copy.
    lastChangeCount = m_pasteboard.changeCount();

    const qint64 historySize = UserDefaults::shared().integer(QStringLiteral("HistorySize"), 0);
    maxHistorySize = historySize < 1 ? defaultHistorySize : int(std::min<qint64>(historySize, INT_MAX));

    loadFromDatabase();
    cleanupOrphanedImagesOnStartup();
}

ClipboardManager::~ClipboardManager()
{
    timer.reset();
    // Background work skips itself from now on; work already running holds a
    // strong reference to the flag, so wait until it has let go before the
    // members it uses go away.
    std::weak_ptr<bool> alive = m_alive;
    m_alive.reset();
    while (!alive.expired())
        QThread::msleep(1);
    writeQueue.reset();
    stateQueue.reset();
}

void ClipboardManager::tellDelegate(int index)
{
    if (delegate)
        delegate->clipboardManagerDidUpdate(index);
}

void ClipboardManager::enqueueWrite(std::function<void(ClipboardManager&)> work)
{
    std::weak_ptr<bool> alive = m_alive;
    writeQueue->async([this, alive, work = std::move(work)] {
        const auto guard = alive.lock();
        if (!guard)
            return;
        work(*this);
    });
}

void ClipboardManager::drainWrites()
{
    writeQueue->drain();
}

// ---- history ----------------------------------------------------------------

void ClipboardManager::loadFromDatabase()
{
    size_t historyCount = 0;
    size_t favoriteCount = 0;
    try {
        db.read([&](Database& connection) {
            const auto historyEvents = EventRecord::fetchClipboardItems(connection, maxHistorySize, false);
            const auto favoriteEvents = EventRecord::fetchClipboardItems(connection, favoritesLoadLimit, true);
            std::vector<ClipboardItemPtr> history;
            history.reserve(historyEvents.size());
            for (const EventRecord& event : historyEvents) {
                if (auto item = event.toClipboardItem())
                    history.push_back(std::move(item));
            }
            std::vector<ClipboardItemPtr> favoriteItems;
            QSet<QUuid> ids;
            for (const EventRecord& event : favoriteEvents) {
                if (auto item = event.toClipboardItem()) {
                    ids.insert(item->id);
                    favoriteItems.push_back(std::move(item));
                }
            }
            historyCount = history.size();
            favoriteCount = favoriteItems.size();
            stateQueue->sync([&] {
                clipboardHistory = std::move(history);
                favorites = std::move(favoriteItems);
                favoriteIds = std::move(ids);
            });
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to load from event table: ") + describe(error));
        return;
    }
    LOG(QStringLiteral("Loaded %1 items, %2 favorites from event table").arg(historyCount).arg(favoriteCount));
    QPointer<ClipboardManager> self(this);
    Dispatch::mainAsync([self] {
        if (!self)
            return;
        self->tellDelegate(0);
        NotificationCenter::shared().post(favoritesUpdatedNotification);
    });
}

void ClipboardManager::addItem(const QVariant& content, ClipboardItemType type)
{
    const auto item = ClipboardItem::make(QUuid::createUuid(), type, content, Clock::now());

    if (type == ClipboardItemType::image && content.metaType().id() == QMetaType::QImage) {
        const QString hash = computeImageHash(content.value<QImage>());
        std::optional<EventRecord> stored;
        try {
            stored = db.read([&](Database& connection) { return EventRecord::fetchClipboardImageEvent(connection, hash); });
        } catch (const std::exception&) {
            // A failed read only means no duplicate was found.
        }
        if (stored) {
            if (const auto storedId = UUIDString::parse(stored->id)) {
                touchItem(*storedId);
                return;
            }
        }
    }

    const std::optional<QString> composed = composedText(*item);
    std::optional<QUuid> duplicateId;
    stateQueue->sync([&] {
        for (const ClipboardItemPtr& existing : clipboardHistory) {
            if (matchesContent(*existing, *item, composed)) {
                duplicateId = existing->id;
                return;
            }
        }
    });
    if (duplicateId) {
        touchItem(*duplicateId);
        return;
    }

    stateQueue->sync([&] {
        clipboardHistory.insert(clipboardHistory.begin(), item);
        if (clipboardHistory.size() > size_t(maxHistorySize))
            clipboardHistory.resize(size_t(maxHistorySize));
    });
    tellDelegate(0);
    saveToDatabase(item);

    SyncService::shared().schedulePush();
    if (type == ClipboardItemType::image || !holdsString(content))
        return;
    const std::optional<QString> sealed = E2EEManager::shared().encryptString(content.toString());
    if (!sealed)
        return;
    const QJsonObject payload{
        {QStringLiteral("id"), item->idString()},
        {QStringLiteral("type"), rawValue(item->type)},
        {QStringLiteral("content"), *sealed},
        {QStringLiteral("created_at"), internetDateTime(item->timestamp)},
    };
    BusClient::shared().publish(QJsonObject{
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
}

void ClipboardManager::saveToDatabase(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    const std::optional<QString> composed = composedText(*item);
    bool isFavorite = false;
    ClipboardItemPtr copy;
    stateQueue->sync([&] {
        isFavorite = std::any_of(favorites.begin(), favorites.end(), [&](const ClipboardItemPtr& favorite) {
            return matchesContent(*favorite, *item, composed);
        });
        // The shared item's fields change on the state queue (a rename right
        // after an add); the background write reads its own copy.
        copy = ClipboardItem::make(item->id, item->type, item->_content, item->timestamp);
        copy->name = item->name;
        copy->isLocked = item->isLocked;
        copy->_imagePath = item->_imagePath;
    });

    enqueueWrite([copy, isFavorite](ClipboardManager& self) {
        const EventRecord record = EventRecord::fromClipboardItem(*copy, isFavorite);
        EventRecord stored;
        try {
            stored = self.db.write([&](Database& connection) { return upsertClipboardEvent(connection, record); });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to save item to event table: ") + describe(error));
            return;
        }
        // A locked item's text must not show up in system search.
        if (stored.metaBool(QStringLiteral("isLocked")))
            return;
        std::optional<QString> text;
        if (copy->type != ClipboardItemType::image && holdsString(copy->_content))
            text = copy->_content.toString();
        SpotlightIndexer::shared().indexClipboardItem(stored.id, text, copy->type, isFavorite);
    });
}

void ClipboardManager::touchItem(const QUuid& itemId)
{
    int previousIndex = 0;
    stateQueue->sync([&] {
        const auto found = std::find_if(clipboardHistory.begin(), clipboardHistory.end(),
                                        [&](const ClipboardItemPtr& item) { return item->id == itemId; });
        if (found == clipboardHistory.end())
            return;
        previousIndex = int(found - clipboardHistory.begin());
        std::rotate(clipboardHistory.begin(), found, found + 1);
    });
    tellDelegate(previousIndex);
    touchTimestampInDatabase(itemId);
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

void ClipboardManager::renameItem(const ClipboardItemPtr& item, const std::optional<QString>& name)
{
    if (!item)
        return;
    const bool named = name && !name->isEmpty();
    stateQueue->sync([&] {
        for (auto* list : {&clipboardHistory, &favorites}) {
            const auto found = std::find_if(list->begin(), list->end(),
                                            [&](const ClipboardItemPtr& entry) { return entry->id == item->id; });
            if (found != list->end())
                (*found)->name = named ? name : std::nullopt;
        }
    });
    updateEventMeta(item->id, QStringLiteral("name"), named ? *name : QString());
    tellDelegate(0);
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
                    localOperation(*event, EventOpRecord::metaKind, compactJSON(QJsonObject{{key, value}})),
                    connection);
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to update event metadata: ") + describe(error));
            return;
        }
        SyncService::shared().schedulePush();
    });
}

void ClipboardManager::updateItemContent(const ClipboardItemPtr& item, const QString& newText,
                                         const std::optional<QString>& name)
{
    if (!item)
        return;
    const auto replacement = ClipboardItem::make(item->id, item->type, newText, Clock::now());
    replacement->name = name;
    replacement->isLocked = item->isLocked;

    stateQueue->sync([&] {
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
    });
    saveToDatabase(replacement);
    tellDelegate(0);
}

void ClipboardManager::deleteItem(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    const QUuid itemId = item->id;
    bool wasFavorite = false;
    stateQueue->sync([&] {
        const auto sameId = [&](const ClipboardItemPtr& entry) { return entry->id == itemId; };
        std::erase_if(clipboardHistory, sameId);
        if (favoriteIds.contains(itemId)) {
            wasFavorite = true;
            std::erase_if(favorites, sameId);
            favoriteIds.remove(itemId);
        }
    });
    softDeleteFromDatabase(itemId);
    if (wasFavorite)
        NotificationCenter::shared().post(favoritesUpdatedNotification);
    tellDelegate(0);
    SyncService::shared().schedulePush();
}

void ClipboardManager::softDeleteFromDatabase(const QUuid& itemId)
{
    const QString id = UUIDString::string(itemId);
    enqueueWrite([id](ClipboardManager& self) {
        std::optional<QString> storedId;
        try {
            storedId = self.db.write([&](Database& connection) -> std::optional<QString> {
                const auto event = EventRecord::fetchById(connection, id);
                if (!event)
                    return std::nullopt;
                EventOpRecord::recordAndApply(localOperation(*event, EventOpRecord::deleteKind, std::nullopt),
                                              connection);
                return event->id;
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Failed to soft-delete event: ") + describe(error));
            return;
        }
        SyncService::shared().schedulePush();
        SpotlightIndexer::shared().removeClipboardItem(storedId.value_or(id));
    });
}

void ClipboardManager::clearHistory()
{
    stateQueue->sync([&] { clipboardHistory.clear(); });
    tellDelegate(0);

    // Saves queued a moment ago must land first, or their rows would survive
    // the clear and come back at the next load.
    drainWrites();
    QStringList deletedIds;
    try {
        deletedIds = db.write([&](Database& connection) {
            QStringList ids;
            const auto events = Records::fetchAll<EventRecord>(connection, QStringLiteral("channel = ? AND isDeleted = 0"),
                                                               {EventRecord::clipboardChannel});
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
    SyncService::shared().schedulePush();
    // Deleted items must not stay findable in system search; off the main
    // thread, since a clear may remove a thousand entries.
    enqueueWrite([deletedIds](ClipboardManager&) {
        for (const QString& id : deletedIds)
            SpotlightIndexer::shared().removeClipboardItem(id);
    });
}

std::vector<ClipboardItemPtr> ClipboardManager::searchHistory(const QString& query)
{
    if (query.isEmpty())
        return historySnapshot();

    const auto convert = [](const std::vector<EventRecord>& events) {
        std::vector<ClipboardItemPtr> items;
        items.reserve(events.size());
        for (const EventRecord& event : events) {
            if (auto item = event.toClipboardItem())
                items.push_back(std::move(item));
        }
        return items;
    };
    try {
        return convert(db.read([&](Database& connection) { return EventRecord::searchClipboard(connection, query); }));
    } catch (const std::exception& error) {
        LOG(QStringLiteral("FTS search failed, falling back to LIKE: ") + describe(error));
    }
    try {
        return convert(
            db.read([&](Database& connection) { return EventRecord::searchClipboardLike(connection, query); }));
    } catch (const std::exception& error) {
        LOG(QStringLiteral("LIKE search also failed: ") + describe(error));
    }
    return finishSearchResults(query);
}

void ClipboardManager::searchHistoryInBackground(const QString& query,
                                                 std::function<void(std::vector<ClipboardItemPtr>)> completion)
{
    std::weak_ptr<bool> alive = m_alive;
    Dispatch::globalAsync([this, alive, query, completion = std::move(completion)] {
        const auto guard = alive.lock();
        if (!guard)
            return;
        auto results = searchHistory(query);
        Dispatch::mainAsync([completion, results = std::move(results)] {
            if (completion)
                completion(results);
        });
    });
}

std::vector<ClipboardItemPtr> ClipboardManager::finishSearchResults(const QString& query)
{
    const QLocale locale;
    const QString needle = locale.toLower(query);
    const auto contains = [&](const QString& text) { return locale.toLower(text).contains(needle); };

    std::vector<ClipboardItemPtr> matches;
    QSet<QString> seenKeys;
    for (const ClipboardItemPtr& item : allItemsSnapshot()) {
        bool hit = false;
        if (item->name && !item->name->isEmpty() && contains(*item->name)) {
            hit = true;
        } else if (item->type != ClipboardItemType::image) {
            const QVariant content = item->content();
            hit = holdsString(content) && contains(content.toString());
        }
        if (!hit)
            continue;
        const QString key = item->contentKey();
        if (seenKeys.contains(key))
            continue;
        seenKeys.insert(key);
        matches.push_back(item);
    }

    QSet<QUuid> favoriteSet;
    stateQueue->sync([&] { favoriteSet = favoriteIds; });
    std::stable_sort(matches.begin(), matches.end(), [&](const ClipboardItemPtr& a, const ClipboardItemPtr& b) {
        const bool aFavorite = favoriteSet.contains(a->id);
        const bool bFavorite = favoriteSet.contains(b->id);
        if (aFavorite != bFavorite)
            return aFavorite;
        return a->timestamp > b->timestamp;
    });
    return matches;
}

void ClipboardManager::cleanupOrphanedImagesOnStartup()
{
    // On the write queue, so that no save (image file first, then its row)
    // can fall between the clean-up's read of the stored paths and its
    // deletions.
    enqueueWrite([](ClipboardManager& manager) { ClipboardPersistence::cleanupOrphanedImages(manager.db); });
}

// ---- snapshots --------------------------------------------------------------

std::vector<ClipboardItemPtr> ClipboardManager::historySnapshot() const
{
    std::vector<ClipboardItemPtr> copy;
    stateQueue->sync([&] { copy = clipboardHistory; });
    return copy;
}

std::vector<ClipboardItemPtr> ClipboardManager::favoritesSnapshot() const
{
    std::vector<ClipboardItemPtr> copy;
    stateQueue->sync([&] { copy = favorites; });
    return copy;
}

std::vector<ClipboardItemPtr> ClipboardManager::allItemsSnapshot() const
{
    std::vector<ClipboardItemPtr> copy;
    stateQueue->sync([&] {
        copy.reserve(clipboardHistory.size() + favorites.size());
        copy.insert(copy.end(), clipboardHistory.begin(), clipboardHistory.end());
        copy.insert(copy.end(), favorites.begin(), favorites.end());
    });
    return copy;
}

bool ClipboardManager::isFavorite(const ClipboardItem& item) const
{
    bool result = false;
    stateQueue->sync([&] { result = favoriteIds.contains(item.id); });
    return result;
}

bool ClipboardManager::isItemUnlocked(const QUuid& itemId) const
{
    bool result = false;
    stateQueue->sync([&] { result = unlockedItemIds.contains(itemId); });
    return result;
}

// ---- favourites -------------------------------------------------------------

void ClipboardManager::addToFavorites(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    bool added = false;
    size_t count = 0;
    stateQueue->sync([&] {
        if (favoriteIds.contains(item->id))
            return;
        favorites.insert(favorites.begin(), item);
        favoriteIds.insert(item->id);
        added = true;
        count = favorites.size();
    });
    if (!added)
        return;
    updateEventMeta(item->id, QStringLiteral("isFavorite"), true);
    LOG(QStringLiteral("Added item to favorites: %1 total").arg(count));
    NotificationCenter::shared().post(favoritesUpdatedNotification);
}

void ClipboardManager::toggleFavorite(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    bool wasFavorite = false;
    stateQueue->sync([&] {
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
    });
    updateEventMeta(item->id, QStringLiteral("isFavorite"), !wasFavorite);
    NotificationCenter::shared().post(favoritesUpdatedNotification);
    SyncService::shared().schedulePush();
}

// ---- password locks ---------------------------------------------------------

void ClipboardManager::unlockItem(const QUuid& itemId)
{
    stateQueue->sync([&] { unlockedItemIds.insert(itemId); });
}

void ClipboardManager::relockItem(const QUuid& itemId)
{
    stateQueue->sync([&] { unlockedItemIds.remove(itemId); });
}

bool ClipboardManager::setPassword(const QUuid& itemId, const QString& password)
{
    const QString hash = passwordHash(password);
    const QString id = UUIDString::string(itemId);
    // The item may have been saved a moment ago; its row must be there first.
    drainWrites();
    std::optional<QString> storedId;
    try {
        storedId = db.write([&](Database& connection) -> std::optional<QString> {
            const auto event = EventRecord::fetchById(connection, id);
            if (!event)
                return std::nullopt;
            const QJsonObject payload{{QStringLiteral("passwordHash"), hash}, {QStringLiteral("isLocked"), true}};
            EventOpRecord::recordAndApply(localOperation(*event, EventOpRecord::metaKind, compactJSON(payload)),
                                          connection);
            return event->id;
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to set password: ") + describe(error));
        return false;
    }
    if (!storedId) {
        LOG(QStringLiteral("Failed to set password: no stored event ") + id);
        return false;
    }
    SyncService::shared().schedulePush();
    unlockItem(itemId);
    // Queued behind any index request of an earlier save, so the entry goes.
    const QString entryId = *storedId;
    enqueueWrite([entryId](ClipboardManager&) { SpotlightIndexer::shared().removeClipboardItem(entryId); });
    return true;
}

bool ClipboardManager::removePassword(const QUuid& itemId)
{
    const QString id = UUIDString::string(itemId);
    drainWrites();
    bool written = false;
    try {
        written = db.write([&](Database& connection) {
            const auto event = EventRecord::fetchById(connection, id);
            if (!event)
                return false;
            const QJsonObject payload{{QStringLiteral("passwordHash"), QString()}, {QStringLiteral("isLocked"), false}};
            EventOpRecord::recordAndApply(localOperation(*event, EventOpRecord::metaKind, compactJSON(payload)),
                                          connection);
            return true;
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to remove password: ") + describe(error));
        return false;
    }
    if (!written) {
        LOG(QStringLiteral("Failed to remove password: no stored event ") + id);
        return false;
    }
    SyncService::shared().schedulePush();
    relockItem(itemId);
    return true;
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
