#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardManagerDelegate.h"

#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Database;
class DatabasePool;
class Pasteboard;
class SerialQueue;

// Owner of the clipboard history and favourites. The event table is the
// source of truth; the lists in memory are rebuilt from it at launch and
// after each sync pull. Every change to the lists runs on the serial state
// queue; stored writes run in order on one background queue, so a rename or
// lock right after an add never reaches the table before the insert.
class ClipboardManager : public QObject {
    Q_OBJECT
public:
    static ClipboardManager& shared();

    // A manager on the given store and pasteboard (shared() uses the
    // application's database and the system clipboard). Loads the lists and
    // starts the image clean-up, as the shared instance does at launch.
    ClipboardManager(DatabasePool& db, Pasteboard& pasteboard);
    ~ClipboardManager() override;

    // --- history (clipboard history manager) ---
    void loadFromDatabase();
    void addItem(const QVariant& content, ClipboardItemType type);
    std::vector<ClipboardItemPtr> searchHistory(const QString& query);
    void searchHistoryInBackground(const QString& query,
                                   std::function<void(std::vector<ClipboardItemPtr>)> completion);
    std::vector<ClipboardItemPtr> finishSearchResults(const QString& query);
    void renameItem(const ClipboardItemPtr& item, const std::optional<QString>& name);
    void updateItemContent(const ClipboardItemPtr& item, const QString& newText, const std::optional<QString>& name);
    void deleteItem(const ClipboardItemPtr& item);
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

    // --- favourites and password locks ---
    void addToFavorites(const ClipboardItemPtr& item);
    void toggleFavorite(const ClipboardItemPtr& item);
    void unlockItem(const QUuid& itemId);
    void relockItem(const QUuid& itemId);
    // Both report whether the stored keys were written; on failure nothing
    // changes, neither in the table nor in the unlocked set.
    bool setPassword(const QUuid& itemId, const QString& password);
    bool removePassword(const QUuid& itemId);
    static bool checkPasswordInDatabase(Database& db, const QUuid& itemId, const QString& password);
    static QString passwordHash(const QString& password);
    static QString hexDigestString(const QByteArray& digest);

    // The clipboard view; not owned: it clears this field before it goes away.
    ClipboardManagerDelegate* delegate = nullptr;

    // Waits until every queued background write has run (tests, shutdown).
    void drainWrites();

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

    // The pasteboard poll while monitoring runs.
    std::unique_ptr<QTimer> timer;

    Pasteboard& pasteboard() const { return m_pasteboard; }

private:
    // The duplicate rule shared by adds, saves and copy-backs: an image
    // matches only the same image item; the other kinds match by kind and
    // canonically equal text. `composedText` is the candidate's text in
    // composed form, or nothing when it holds none.
    static bool matchesContent(const ClipboardItem& existing, const ClipboardItem& candidate,
                               const std::optional<QString>& composedText);
    static std::optional<QString> composedText(const ClipboardItem& item);
    static bool holdsString(const QVariant& value);

    void tellDelegate(int index = 0);
    // Runs `work` on the background write queue while this manager lives.
    void enqueueWrite(std::function<void(ClipboardManager&)> work);

    DatabasePool& db;
    Pasteboard& m_pasteboard;
    std::unique_ptr<SerialQueue> stateQueue;
    // The one FIFO of stored writes.
    std::unique_ptr<SerialQueue> writeQueue;
    // Background work holds this weakly and skips itself once it is gone.
    std::shared_ptr<bool> m_alive;

    // Guarded by stateQueue.
    std::vector<ClipboardItemPtr> clipboardHistory;
    std::vector<ClipboardItemPtr> favorites;
    QSet<QUuid> favoriteIds;
    QSet<QUuid> unlockedItemIds;
};
