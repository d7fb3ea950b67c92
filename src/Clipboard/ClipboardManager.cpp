// The clipboard manager's state: construction and teardown, the lists and
// their snapshots, loading them from the store, and the duplicate rule.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Pasteboard.h"
#include "Platform/UserDefaults.h"

#include <QJsonDocument>
#include <QPointer>
#include <algorithm>

using namespace ClipboardManagerSupport;

// Keeps the clipboard history and favourites in memory, fills them from the event store and hands
// copies to readers. Construction reads the settings and then loads; a load turns stored events
// into shared items off to the side, swaps them in under stateMutex, and then notifies the
// delegate and observers on the main thread. Readers take the same mutex just long enough to copy
// or look up. Duplicate checks compose the candidate's text first and then compare it with
// existing items. Teardown drains the image queue before the write queue and waits for running
// searches before members go away.
QString ClipboardManagerSupport::describe(const std::exception& error)
{
    // The pointer form of dynamic_cast yields null for other exception types, which then fall
    // through to what(), read as UTF-8.
    if (const auto* databaseError = dynamic_cast<const DatabaseError*>(&error))
        return databaseError->localizedDescription();
    return QString::fromUtf8(error.what());
}

QString ClipboardManagerSupport::compactJSON(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

// Unicode canonical equivalence. Most texts are already composed, so the
// exact comparison settles nearly every pair before anything is normalised.
bool canonicallyEqual(const QString& text, const QString& composedOther)
{
    // `composedOther` must already be in form C, since only `text` is normalised below. For
    // example, "e" followed by U+0301 fails the exact test but matches a composed U+00E9 after
    // normalisation.
    if (text == composedOther)
        return true;
    return text.normalized(QString::NormalizationForm_C) == composedOther;
}

} // namespace

// Checks the stored type rather than convertibility: QVariant would turn the number 5 into "5",
// which is not clipboard text.
bool ClipboardManager::holdsString(const QVariant& value)
{
    return value.metaType().id() == QMetaType::QString;
}

bool ClipboardManager::matchesContent(const ClipboardItem& existing, const ClipboardItem& candidate,
                                      const std::optional<QString>& composedContent)
{
    // Images match by id alone, their pixels are not compared; an image never matches a text.
    if (existing.type == ClipboardItemType::image || candidate.type == ClipboardItemType::image)
        return existing.type == candidate.type && existing.id == candidate.id;
    // The kind counts as well as the text, so the same address held as url and as text is not a
    // duplicate.
    if (existing.type != candidate.type || !composedContent)
        return false;
    const QVariant content = existing.content();
    return holdsString(content) && canonicallyEqual(content.toString(), *composedContent);
}

// Composes the candidate once, so matchesContent can be run against many entries without
// normalising it again. Images and items without a string give nothing, which matchesContent
// treats as no match for non-image items.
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
    // Created on first use; as a plain static pointer it is not destroyed during static teardown.
    static auto* instance = new ClipboardManager(DatabaseManager::shared().dbPool(), Pasteboard::general());
    return *instance;
}

ClipboardManager::ClipboardManager(DatabasePool& db, Pasteboard& pasteboard, ClipboardManagerEffects& effects)
    : db(db),
      m_pasteboard(pasteboard),
      effects(effects),
      writeQueue(std::make_unique<SerialQueue>(QStringLiteral("pro.korvinta.clipboardWrites"))),
      imageQueue(std::make_unique<SerialQueue>(QStringLiteral("pro.korvinta.clipboardImages"))),
      m_searches(std::make_shared<BackgroundSearches>()),
      m_deferredCleanup(std::make_shared<DeferredCleanup>())
{
    m_deferredCleanup->manager = this;
    // Whatever is on the pasteboard at launch is not a new copy.
    lastChangeCount = m_pasteboard.changeCount();

    // Must be settled before loadFromDatabase, which uses it as the fetch limit. A stored 0 or -5
    // gives the default, and 3000000000 is capped at INT_MAX rather than wrapping in the cast to
    // int.
    const qint64 historySize = UserDefaults::shared().integer(QStringLiteral("HistorySize"), 0);
    maxHistorySize = historySize < 1 ? defaultHistorySize : int(std::min<qint64>(historySize, INT_MAX));

    loadFromDatabase();
    cleanupOrphanedImagesOnStartup();
}

ClipboardManager::~ClipboardManager()
{
    timer.reset();
    {
        // A clean-up still waiting for an import never starts now.
        std::lock_guard lock(m_deferredCleanup->mutex);
        m_deferredCleanup->manager = nullptr;
    }
    // Copies queued a moment ago (the last one before quit, say) are stored,
    // not dropped: images first, as they queue writes of their own.
    imageQueue->drain();
    writeQueue->drain();
    {
        // Searches not yet started skip themselves; running ones are waited for.
        std::unique_lock lock(m_searches->mutex);
        m_searches->alive = false;
        // The wait releases the mutex while it sleeps, so running searches can take it to report
        // that they are done.
        m_searches->idle.wait(lock, [this] { return m_searches->running == 0; });
    }
    imageQueue.reset();
    writeQueue.reset();
}

void ClipboardManager::tellDelegate(int index)
{
    // Off the main thread the call re-posts itself, so the delegate is only read and called on the
    // main thread. The QPointer turns the posted call into nothing if the manager is gone by then.
    if (!Dispatch::isMainThread()) {
        QPointer<ClipboardManager> self(this);
        Dispatch::mainAsync([self, index] {
            if (self)
                self->tellDelegate(index);
        });
        return;
    }
    if (delegate)
        delegate->clipboardManagerDidUpdate(index);
}

void ClipboardManager::loadFromDatabase()
{
    // Built in locals so that a failed read leaves the current lists untouched and stateMutex is
    // not held during database work.
    std::vector<ClipboardItemPtr> history;
    std::vector<ClipboardItemPtr> favoriteItems;
    QSet<QUuid> ids;
    try {
        db.read([&](Database& connection) {
            const auto historyEvents = EventRecord::fetchClipboardItems(connection, maxHistorySize, false);
            const auto favoriteEvents = EventRecord::fetchClipboardItems(connection, favoritesLoadLimit, true);
            history.reserve(historyEvents.size());
            for (const EventRecord& event : historyEvents) {
                // Events that do not convert, such as an image whose file is gone, are skipped, so
                // a list may end up shorter than the number fetched.
                if (auto item = toClipboardItem(event))
                    history.push_back(std::move(item));
            }
            for (const EventRecord& event : favoriteEvents) {
                if (auto item = toClipboardItem(event)) {
                    // Collected from converted items only, so favoriteIds matches the favourites
                    // list exactly.
                    ids.insert(item->id);
                    favoriteItems.push_back(std::move(item));
                }
            }
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to load from event table: ") + describe(error));
        // The database is moving to another file: the lists keep what they
        // hold and load once the move is over, behind the writes queued
        // meanwhile (a clear), so what they undid does not come back.
        if (DatabasePool::isMoving(error)) {
            db.afterMove(this, [this] {
                QPointer<ClipboardManager> self(this);
                enqueueWrite([self](ClipboardManager&) {
                    Dispatch::mainAsync([self] {
                        if (self)
                            self->loadFromDatabase();
                    });
                });
            });
        }
        return;
    }
    // Counted before the moves below, which leave the vectors in an unspecified state.
    const size_t historyCount = history.size();
    const size_t favoriteCount = favoriteItems.size();
    {
        // One lock covers the three assignments, so no reader sees new favourites with old ids.
        std::lock_guard guard(stateMutex);
        clipboardHistory = std::move(history);
        favorites = std::move(favoriteItems);
        favoriteIds = std::move(ids);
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

// ---- snapshots --------------------------------------------------------------

std::vector<ClipboardItemPtr> ClipboardManager::historySnapshot() const
{
    // Copies the pointers, not the items, so callers can iterate without the lock while the lists
    // are replaced.
    std::lock_guard guard(stateMutex);
    return clipboardHistory;
}

std::vector<ClipboardItemPtr> ClipboardManager::favoritesSnapshot() const
{
    std::lock_guard guard(stateMutex);
    return favorites;
}

// History comes first, then favourites, both taken under one lock so they belong to the same
// moment. Duplicates are kept: 3 history items and 2 favourites give 5 entries even if one is in
// both.
std::vector<ClipboardItemPtr> ClipboardManager::allItemsSnapshot() const
{
    std::vector<ClipboardItemPtr> copy;
    std::lock_guard guard(stateMutex);
    copy.reserve(clipboardHistory.size() + favorites.size());
    copy.insert(copy.end(), clipboardHistory.begin(), clipboardHistory.end());
    copy.insert(copy.end(), favorites.begin(), favorites.end());
    return copy;
}

bool ClipboardManager::isFavorite(const ClipboardItem& item) const
{
    std::lock_guard guard(stateMutex);
    return favoriteIds.contains(item.id);
}

bool ClipboardManager::isItemUnlocked(const QUuid& itemId) const
{
    // Looks only at the set of unlocked ids, not at the item's isLocked flag; an item that was
    // never locked also gives false unless its id is in the set.
    std::lock_guard guard(stateMutex);
    return unlockedItemIds.contains(itemId);
}
