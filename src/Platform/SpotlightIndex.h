#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class SerialQueue;
struct sqlite3;

// One entry handed to the searchable index.
struct SearchableItem {
    QString uniqueIdentifier;
    QString domainIdentifier;
    // The attribute set: content type, title, description, keywords.
    QString contentType = QStringLiteral("text/plain");
    QString title;
    std::optional<QString> contentDescription;
    QStringList keywords;
    QDateTime expirationDate;

    bool operator==(const SearchableItem&) const = default;
};

// The system's searchable index, kept as an SQLite file of its own (0600) of
// the entries the application hands over. The entries stay on disk: a
// request writes only the rows it names, in one transaction, so its cost
// follows the size of the change, not of the index. Requests return at once;
// each is applied on the index's own worker thread, in the order the
// requests were made, and then reports to its completion on that thread (an
// error description, or nothing on success). A request that fails leaves the
// entries unchanged. The file is made by the first request that adds
// something.
class SpotlightIndex {
public:
    using Completion = std::function<void(const std::optional<QString>& error)>;

    enum class Operation { Index, Delete, DeleteAll };

    // The process-wide index: spotlight-index.sqlite in the application
    // folder. The JSON file earlier versions kept there
    // (spotlight-index.json) is removed: the index is rebuilt from the
    // history, and that file held every text in full.
    static SpotlightIndex& shared();
    static QString defaultFilePath();

    // A missing file, or one that is no index of ours, reads as an empty
    // index; the first change starts a new file in its place.
    explicit SpotlightIndex(const QString& filePath);
    // Lets pending requests finish first.
    ~SpotlightIndex();
    SpotlightIndex(const SpotlightIndex&) = delete;
    SpotlightIndex& operator=(const SpotlightIndex&) = delete;

    // Adds the items, replacing any entry with the same identifier.
    void indexSearchableItems(std::vector<SearchableItem> items, Completion completion = {});
    // The same for a long run of items: `next` is called on the index's
    // thread for one batch after another until it returns an empty one, so
    // only one batch is ever held. All or nothing, like every request.
    using ItemSource = std::function<std::vector<SearchableItem>()>;
    void indexSearchableItemsFrom(ItemSource next, Completion completion = {});
    // Removes the entries with these identifiers; unknown ones are ignored.
    void deleteSearchableItems(QStringList identifiers, Completion completion = {});
    // Removes every entry the application has in the index.
    void deleteAllSearchableItems(Completion completion = {});

    // Read-back from the file, as of the requests applied so far.
    std::vector<SearchableItem> entries() const;
    std::optional<SearchableItem> entry(const QString& uniqueIdentifier) const;
    QString filePath() const { return m_filePath; }

    // Blocks until every request made so far, and every request their
    // completions made in turn, has been applied and reported.
    void waitUntilIdle();

    // Makes every later request of that kind fail with this description
    // without touching the entries (nullopt: succeed again). For tests of
    // the callers' error paths.
    void setSimulatedError(Operation operation, const std::optional<QString>& description);

    // The expiration that stands for "never".
    static QDateTime distantFuture();

private:
    // A change inside the write transaction; returns an error description.
    using Change = std::function<std::optional<QString>(sqlite3*)>;
    void submit(Operation operation, bool addsEntries, Change change, Completion completion);
    std::optional<QString> apply(Operation operation, bool addsEntries, const Change& change);
    std::optional<QString> open();
    std::vector<SearchableItem> select(const QString& where, const QString& identifier) const;

    QString m_filePath;
    // The writer's connection, used on the worker thread only.
    sqlite3* m_db = nullptr;
    mutable std::mutex m_mutex;
    std::map<Operation, QString> m_simulatedErrors;
    std::mutex m_idleMutex;
    std::condition_variable m_idle;
    int m_pending = 0;
    std::unique_ptr<SerialQueue> m_queue;
};
