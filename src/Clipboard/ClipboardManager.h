#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardManagerDelegate.h"
#include "Clipboard/ClipboardManagerEffects.h"
#include "Clipboard/DiskFullWarning.h"
#include "Clipboard/PictureTooLargeAlert.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class Database;
class DatabasePool;
class EventOpRecord;
class EventRecord;
class Pasteboard;
class SecureBytes;
class SerialQueue;

// Owner of the clipboard history and favourites. The event table is the
// source of truth; the lists in memory are rebuilt from it at launch and
// after each sync pull. The lists are guarded by one mutex, held only for
// work on the lists themselves (never around database access); the items in
// them never change, a change puts a changed copy in place. Stored writes run
// in order on one background queue, so a rename or lock right after an add
// never reaches the table before the insert. A copied image is encoded and
// hashed on its own serial worker, off the main thread; copies made meanwhile
// do not wait for it.
//
// The code is split by concern: ClipboardManager.cpp (state and loading),
// ClipboardManagerHistory.cpp (adds, duplicates, changes),
// ClipboardManagerWrites.cpp (stored writes), ClipboardManagerLocks.cpp
// (favourites and passwords), ClipboardManagerSearch.cpp,
// ClipboardManagerPasteboard.cpp (the poll and copy-back) and
// ClipboardManagerCloud.cpp (items from other devices, re-encryption).
class ClipboardManager : public QObject {
    Q_OBJECT
public:
    static ClipboardManager& shared();

    // A manager on the given store and pasteboard (shared() uses the
    // application's database, the system clipboard and the effects the shell
    // installed). Loads the lists and starts the image clean-up, as the
    // shared instance does at launch. The effects outlive the manager.
    ClipboardManager(DatabasePool& db, Pasteboard& pasteboard,
                     ClipboardManagerEffects& effects = ClipboardManagerEffects::shared());
    // Waits for every copy and write already queued: none is dropped.
    ~ClipboardManager() override;

    // --- history (clipboard history manager) ---
    void loadFromDatabase();
    // The new item at the front; null when the content folded into an
    // equal item already kept (that one moves to the front instead), or
    // when it is a picture larger than an image file may be, which is not
    // kept (the user is told why). Null too for a picture added while the
    // database moves to another file: whether it is kept already is asked
    // once the move is over, and it is added then (drainWrites waits).
    ClipboardItemPtr addItem(const QVariant& content, ClipboardItemType type);
    // The same for a picture whose PNG form was made already (off the main
    // thread), or could not be made (nothing).
    ClipboardItemPtr addEncodedImage(const QImage& image, std::optional<EncodedImage> encoded);
    // Whether the history refuses a picture of this PNG form: it is larger
    // than an image file may be. A refusal is logged, and the user told why
    // once for each spell of refusals (PictureTooLargeAlert).
    bool refusesPicture(const EncodedImage& encoded);
    std::vector<ClipboardItemPtr> searchHistory(const QString& query);
    void searchHistoryInBackground(const QString& query,
                                   std::function<void(std::vector<ClipboardItemPtr>)> completion);
    std::vector<ClipboardItemPtr> finishSearchResults(const QString& query);
    void renameItem(const ClipboardItemPtr& item, const std::optional<QString>& name);
    void updateItemContent(const ClipboardItemPtr& item, const QString& newText, const std::optional<QString>& name);
    void deleteItem(const ClipboardItemPtr& item);
    // Empties the history at once; the stored clear follows on the write
    // queue (drainWrites waits for it).
    void clearHistory();
    void saveToDatabase(const ClipboardItemPtr& item);
    void softDeleteFromDatabase(const QUuid& itemId);
    void touchItem(const QUuid& itemId);
    void touchTimestampInDatabase(const QUuid& itemId);
    void updateEventMeta(const QUuid& itemId, const QString& key, const QJsonValue& value);
    void cleanupOrphanedImagesOnStartup();

    std::vector<ClipboardItemPtr> historySnapshot() const;
    std::vector<ClipboardItemPtr> favoritesSnapshot() const;
    std::vector<ClipboardItemPtr> allItemsSnapshot() const;
    bool isFavorite(const ClipboardItem& item) const;
    bool isItemUnlocked(const QUuid& itemId) const;

    // --- pasteboard monitoring and copy-back ---
    void startMonitoring();
    void stopMonitoring();
    void checkClipboard();
    void copyToPasteboard(const ClipboardItemPtr& item);
    bool writeImageToPasteboard(const QImage& image, Pasteboard& pasteboard);
    // The same for an image item's picture: the one it holds, else its
    // stored file's own bytes, so that nothing is decoded on the way (a
    // large picture takes seconds, and waits behind other devices' pictures
    // in the decode budget). False, the pasteboard untouched, when it has
    // neither.
    bool writeImageToPasteboard(const ClipboardItem& item, Pasteboard& pasteboard);

    // --- favourites and password locks ---
    void addToFavorites(const ClipboardItemPtr& item);
    void toggleFavorite(const ClipboardItemPtr& item);
    void unlockItem(const QUuid& itemId);
    void relockItem(const QUuid& itemId);
    // Both store the keys on the write queue, behind the writes queued
    // before, and give whether they were written once they were; then the
    // entries in memory and the unlocked set follow. On failure nothing
    // changes, neither in the table nor in the unlocked set.
    QFuture<bool> setPassword(const QUuid& itemId, const QString& password);
    QFuture<bool> removePassword(const QUuid& itemId);
    static bool checkPasswordInDatabase(Database& db, const QUuid& itemId, const QString& password);
    static QString passwordHash(const QString& password);
    static QString hexDigestString(const QByteArray& digest);

    // --- items from other devices and re-encryption ---
    // Puts an item another device broadcast at the front of the history and
    // stores it, synchronously on the caller's thread, as this device's own
    // unsynced event (under `wireId` when given, the id text exactly as the
    // other device sent it). A stored row for the id keeps its own id and its
    // lock and sealed-metadata keys. Asks for no push and publishes nothing:
    // the item is already out there. A failed write is logged; the lists and
    // the view keep the item either way. `synced` stores it as synced in the
    // same write, so no push running meanwhile sends it back.
    void mergeFromCloud(const ClipboardItemPtr& item, bool isFavorite,
                        const std::optional<QString>& wireId = std::nullopt, bool synced = false);

    struct ReEncryptionCounts {
        qint64 processed = 0;   // rows read
        qint64 reEncrypted = 0; // rows rewritten
        qint64 skipped = 0;     // rows whose content did not re-seal
        friend bool operator==(const ReEncryptionCounts&, const ReEncryptionCounts&) = default;
    };
    // Re-seals every stored content and "_encrypted" metadata text sealed
    // under the password key (prefix "e2ee:v1:") or re-sealed by an earlier
    // pass ("e2ee:v2:") from `oldKey` to `newKey` (as "e2ee:v2:" texts), in
    // one write that holds the database's writer throughout; rewritten rows
    // are marked unsynced. Texts that do not open stay as they are: the
    // service has the new password already, so nothing is rolled back for
    // them. Only "e2ee:v1:" contents that do not open count as skipped: an
    // "e2ee:v2:" text may already be under `newKey`. Throws DatabaseError when a read or
    // a write fails; then no row has changed.
    ReEncryptionCounts reEncryptAllEvents(const SecureBytes& oldKey, const SecureBytes& newKey);

    // The clipboard view; not owned: it clears this field before it goes away.
    ClipboardManagerDelegate* delegate = nullptr;

    // Waits until every copied image queued for encoding and every queued
    // background write has run.
    void drainWrites();
    // The same for at most `timeoutMs`; logs what was left and answers false
    // when the time ran out first. Termination waits this way.
    bool drainWrites(int timeoutMs);
    // A picture copied just before quit is decoded, encoded and stored in a
    // few seconds, several times that on a busy machine; a session's logout
    // gives far longer before it kills.
    static constexpr int terminationDrainTimeoutMs = 20000;

    // Main-thread fields of the pasteboard poll.
    qint64 lastChangeCount = 0;
    int maxHistorySize = defaultHistorySize;
    QHash<QString, QDateTime> lastContentTime;
    // Shortened by tests; the constants are what the application uses.
    double doubleCopyTimeWindow = defaultDoubleCopyTimeWindow;
    int pollIntervalMs = defaultPollIntervalMs;

    static constexpr int defaultHistorySize = 1000;
    static constexpr int favoritesLoadLimit = 1000;
    static constexpr double defaultDoubleCopyTimeWindow = 2.0;
    static constexpr int recentContentKeepSeconds = 10;
    static constexpr int defaultPollIntervalMs = 1000;

    // The pasteboard poll while monitoring runs. Over a pasteboard that
    // tells of its changes it is armed only for the tick after a change, on
    // the one-second grid of the poll (see startMonitoring).
    std::unique_ptr<QTimer> timer;

    Pasteboard& pasteboard() const { return m_pasteboard; }

private:
    // Arms the poll for its next tick when the pasteboard holds a change the
    // poll has not seen and no tick is armed yet.
    void armPollForChange();
    void pollTick();

    // The add behind addItem and the poll, with an image's PNG form and hash
    // made already (nothing for other kinds, or an image with no PNG form).
    // `copiedAt`, for an image the poll handed to the worker: the item's
    // time, and it goes below the entries that are not older.
    ClipboardItemPtr addEncodedItem(const QVariant& content, ClipboardItemType type, std::optional<EncodedImage> encoded,
                                    const std::optional<QDateTime>& copiedAt = std::nullopt);
    // Under stateMutex: moves the history entry with the id to the front and
    // gives its former index; nothing when it is not in the history.
    std::optional<int> moveToFrontLocked(const QUuid& itemId);
    // The history's and favourites' copies of the item take the stored lock
    // state, so the views read it at once rather than after the next load.
    void setLockedInMemory(const QUuid& itemId, bool locked);
    // Under stateMutex: every entry of the history and the favourites with
    // the id takes the copy `change` makes of it (null keeps the entry).
    // Answers whether any entry changed.
    bool replaceEntriesLocked(const QUuid& itemId,
                              const std::function<ClipboardItemPtr(const ClipboardItem&)>& change);
    // Once an image's file and row are stored, its entries stand for the
    // file instead of holding the decoded picture (or showing the file a
    // copy-back's fresh entry came from); the view is told, so it lets go
    // of the earlier entries too.
    void keepImageInItsFile(const QUuid& itemId, const QString& path);
    void saveToDatabase(const ClipboardItemPtr& item, std::optional<EncodedImage> encoded);
    // Whether the item is among the favourites, as its stored row records.
    bool storesAsFavorite(const ClipboardItem& item) const;
    // What a copy-back's fresh entry displaced: the favourite it took the
    // place of and the history's last entry, each when there was one.
    struct Displaced {
        ClipboardItemPtr favorite;
        ClipboardItemPtr lastInHistory;
    };
    // Stores a copy-back's fresh image entry, which shows its source's file
    // meanwhile: the picture is read from that file and stored as the
    // entry's own, on the write queue. When the file no longer gives a
    // picture, the entry is taken back (logged) and what it displaced
    // comes back.
    void saveImageCopy(const ClipboardItemPtr& fresh, const Displaced& displaced);
    // On the write queue: the image file (from `encoded` when given), then
    // the row, then the search entry.
    void storeItem(const ClipboardItemPtr& item, bool isFavorite, const std::optional<EncodedImage>& encoded);
    // A copy was not stored: `write` failed with `error`. The user hears
    // of a full disk once a spell, through an alert on the main thread.
    void storeFailed(DiskFullWarning::Write write, const std::exception& error);
    // Stores a clipboard event built from an item: a stored row found under
    // `lookupId` (any of its case forms) keeps its lock keys and its own id
    // and is replaced whole; otherwise the event is saved under its own id.
    // Returns the row as stored.
    static EventRecord upsertClipboardEvent(Database& db, EventRecord record, const QString& lookupId);
    // An operation made on this device for a stored event.
    EventOpRecord localOperation(const EventRecord& event, const QString& kind,
                                 const std::optional<QString>& payload) const;
    // On the write queue: stores a password "meta" operation with the
    // payload for the item. Gives the stored event's id; nothing when the
    // write failed or there is no stored event (both logged after `failure`).
    std::optional<QString> writePasswordMeta(const QUuid& itemId, const QJsonObject& payload, const QString& failure);
    QFuture<bool> changeLock(const QUuid& itemId, bool locked, const QJsonObject& payload, const QString& failure);

    // The duplicate rule shared by adds, saves and copy-backs: an image
    // matches only the same image item; the other kinds match by kind and
    // canonically equal text. `composedText` is the candidate's text in
    // composed form, or nothing when it holds none.
    static bool matchesContent(const ClipboardItem& existing, const ClipboardItem& candidate,
                               const std::optional<QString>& composedText);
    static std::optional<QString> composedText(const ClipboardItem& item);
    static bool holdsString(const QVariant& value);

    // Tells the delegate on the main thread, from whichever thread.
    void tellDelegate(int index = 0);
    // On the write queue: deletes every stored item the clear takes.
    void clearStoredHistory();
    // Runs `work` on the background write queue; the manager waits for it
    // before it goes.
    void enqueueWrite(std::function<void(ClipboardManager&)> work);

    DatabasePool& db;
    Pasteboard& m_pasteboard;
    // Whether the pasteboard tells of its changes (asked once), and since
    // when the poll's ticks are counted.
    std::optional<bool> m_pasteboardTellsChanges;
    QElapsedTimer m_pollPhase;
    ClipboardManagerEffects& effects;
    // The one FIFO of stored writes.
    std::unique_ptr<SerialQueue> writeQueue;
    // Copied images waiting to be encoded and added, in the order copied.
    std::unique_ptr<SerialQueue> imageQueue;
    std::atomic<int> m_pendingImages{0};
    std::atomic<int> m_pendingWrites{0};
    // Searches running on the global pool; the manager waits for them.
    struct BackgroundSearches {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        bool alive = true;
    };
    std::shared_ptr<BackgroundSearches> m_searches;
    // The launch clean-up's way back to the manager once the import of older
    // stores has ended; cleared when the manager goes.
    struct DeferredCleanup {
        std::mutex mutex;
        ClipboardManager* manager = nullptr;
    };
    std::shared_ptr<DeferredCleanup> m_deferredCleanup;
    DiskFullWarning m_diskFullWarning;
    PictureTooLargeAlert m_pictureTooLarge;

    // Guards the four fields below and nothing else.
    mutable std::mutex stateMutex;
    std::vector<ClipboardItemPtr> clipboardHistory;
    std::vector<ClipboardItemPtr> favorites;
    QSet<QUuid> favoriteIds;
    QSet<QUuid> unlockedItemIds;
};
