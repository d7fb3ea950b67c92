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

// The system's searchable index, kept as one small JSON file of the entries
// the application hands over. Requests return at once; each is applied on
// the index's own worker thread, in the order the requests were made, and
// then reports to its completion on that thread (an error description, or
// nothing on success). A request that fails leaves the entries unchanged.
class SpotlightIndex {
public:
    using Completion = std::function<void(const std::optional<QString>& error)>;

    enum class Operation { Index, Delete, DeleteAll };

    // The process-wide index: spotlight-index.json in the application folder.
    static SpotlightIndex& shared();
    static QString defaultFilePath();

    // Reads the file when it exists; a missing or unreadable file gives an
    // empty index.
    explicit SpotlightIndex(const QString& filePath);
    // Lets pending requests finish first.
    ~SpotlightIndex();
    SpotlightIndex(const SpotlightIndex&) = delete;
    SpotlightIndex& operator=(const SpotlightIndex&) = delete;

    // Adds the items, replacing any entry with the same identifier.
    void indexSearchableItems(std::vector<SearchableItem> items, Completion completion = {});
    // Removes the entries with these identifiers; unknown ones are ignored.
    void deleteSearchableItems(QStringList identifiers, Completion completion = {});
    // Removes every entry the application has in the index.
    void deleteAllSearchableItems(Completion completion = {});

    // Read-back, as of the requests applied so far.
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
    void submit(Operation operation, std::function<bool(std::map<QString, SearchableItem>&)> change,
                Completion completion);
    std::optional<QString> save(const std::map<QString, SearchableItem>& entries) const;
    void load();

    QString m_filePath;
    mutable std::mutex m_mutex;
    std::map<QString, SearchableItem> m_entries;
    std::map<Operation, QString> m_simulatedErrors;
    std::mutex m_idleMutex;
    std::condition_variable m_idle;
    int m_pending = 0;
    std::unique_ptr<SerialQueue> m_queue;
};
