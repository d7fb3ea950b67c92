/*
 * Keeps searchable items in one SQLite table and lets callers write through a queue and read
 * directly. Each change passes through submit(), which counts it as pending and queues it; on the
 * worker thread apply() opens the file if needed and runs the change in a transaction, rolling
 * back on an error. The completion runs next, and only then does the pending count drop and wake
 * waitUntilIdle(). Reads bypass the queue: select() opens a short-lived read-only connection on
 * the caller's thread. The writer's connection needs no lock because it stays on the worker, while
 * two mutexes guard the simulated errors and the pending count.
 */
#include "SpotlightIndex.h"

#include "AppPaths.h"
#include "Dispatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

namespace {

// WITHOUT ROWID stores the rows in the primary key's own tree, so a lookup by identifier is a
// single search. Only contentDescription and expirationDate may be NULL.
const char* const createTable = "CREATE TABLE IF NOT EXISTS entry ("
                                "uniqueIdentifier TEXT PRIMARY KEY NOT NULL, "
                                "domainIdentifier TEXT NOT NULL, "
                                "contentType TEXT NOT NULL, "
                                "title TEXT NOT NULL, "
                                "contentDescription TEXT, "
                                "keywords TEXT NOT NULL, "
                                "expirationDate TEXT) WITHOUT ROWID";
// The order is a contract: insert() binds these as parameters 1 to 7 and decodeRow() reads them
// back as columns 0 to 6.
const char* const columns =
    "uniqueIdentifier, domainIdentifier, contentType, title, contentDescription, keywords, expirationDate";
// The page cache stays small: nothing of the index needs to be in memory.
const char* const cacheSize = "PRAGMA cache_size = -256";
// Readers and the writer use separate connections, so either can find the file locked; SQLite then
// retries for up to five seconds before it reports an error.
constexpr int busyTimeoutMs = 5000;

QString dateText(const QDateTime& date)
{
    return date.isValid() ? date.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// SQLite keeps only the message of the latest call on a connection, so this must be read before
// the next call or the close.
QString lastError(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

void bindText(sqlite3_stmt* statement, int index, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because `bytes` is gone
    // before the statement is stepped. A null QString is bound as empty text, not NULL, so it
    // still satisfies the NOT NULL columns.
    sqlite3_bind_text(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

void bindOptionalText(sqlite3_stmt* statement, int index, const std::optional<QString>& text)
{
    if (text)
        bindText(statement, index, *text);
    else
        sqlite3_bind_null(statement, index);
}

std::optional<QString> columnText(sqlite3_stmt* statement, int index)
{
    // Keeps NULL apart from empty text, so an item without a description does not come back with
    // an empty one.
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, index)),
                             sqlite3_column_bytes(statement, index));
}

SearchableItem decodeRow(sqlite3_stmt* statement)
{
    SearchableItem item;
    item.uniqueIdentifier = columnText(statement, 0).value_or(QString());
    item.domainIdentifier = columnText(statement, 1).value_or(QString());
    item.contentType = columnText(statement, 2).value_or(QString());
    item.title = columnText(statement, 3).value_or(QString());
    item.contentDescription = columnText(statement, 4);
    // Text that does not parse as a JSON array yields an empty array, so such a row is still
    // returned, just without keywords.
    for (const QJsonValue& keyword : QJsonDocument::fromJson(columnText(statement, 5).value_or(QString()).toUtf8()).array())
        item.keywords << keyword.toString();
    if (const std::optional<QString> expiration = columnText(statement, 6); expiration && !expiration->isEmpty())
        item.expirationDate = QDateTime::fromString(*expiration, Qt::ISODateWithMs).toUTC();
    return item;
}

// One prepared statement, finalised on every way out.
class Statement {
public:
    Statement(sqlite3* db, const QString& sql)
    {
        const QByteArray text = sql.toUtf8();
        m_result = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_statement, nullptr);
    }
    // Finalising a null statement does nothing, so a failed prepare needs no special case. A
    // Statement must go out of scope before its connection is closed, as sqlite3_close() refuses
    // while statements remain.
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_result == SQLITE_OK; }
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_result = SQLITE_OK;
};

// An empty result means success, so `!exec(...)` at a call site reads as "it worked".
std::optional<QString> exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return lastError(db);
    return std::nullopt;
}

// Adds or replaces the entries, inside the caller's transaction.
std::optional<QString> insert(sqlite3* db, const std::vector<SearchableItem>& items)
{
    Statement insert(db, QStringLiteral("INSERT OR REPLACE INTO entry (%1) VALUES (?, ?, ?, ?, ?, ?, ?)")
                             .arg(QString::fromLatin1(columns)));
    if (!insert.ok())
        return lastError(db);
    for (const SearchableItem& item : items) {
        // A statement that has been stepped must be reset before it accepts new bindings. The
        // reset keeps the old values, which is why every parameter is bound again for each item,
        // NULL included.
        sqlite3_reset(insert.get());
        bindText(insert.get(), 1, item.uniqueIdentifier);
        bindText(insert.get(), 2, item.domainIdentifier);
        bindText(insert.get(), 3, item.contentType);
        bindText(insert.get(), 4, item.title);
        bindOptionalText(insert.get(), 5, item.contentDescription);
        // The list is stored as one JSON text: the keywords a and b become ["a","b"], and no
        // keywords become [], which the NOT NULL column accepts.
        bindText(insert.get(), 6,
                 QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(item.keywords)).toJson(QJsonDocument::Compact)));
        if (item.expirationDate.isValid())
            bindText(insert.get(), 7, dateText(item.expirationDate));
        else
            sqlite3_bind_null(insert.get(), 7);
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return lastError(db);
    }
    return std::nullopt;
}

} // namespace

SpotlightIndex& SpotlightIndex::shared()
{
    // Initialised once even if several threads call at the same time. The instance is held by
    // pointer and not deleted here, so its destructor does not run at exit.
    static SpotlightIndex* const instance = [] {
        auto* index = new SpotlightIndex(defaultFilePath());
        // The JSON file of earlier versions kept every text in full; the
        // index is rebuilt from the history, so it simply goes.
        const QString legacy = AppPaths::applicationSupportDirectory() + QStringLiteral("/spotlight-index.json");
        // Runs on the worker so the first caller does not wait for the disk. It goes straight to
        // the queue, so waitUntilIdle() does not count it.
        index->m_queue->async([legacy] { QFile::remove(legacy); });
        return index;
    }();
    return *instance;
}

QString SpotlightIndex::defaultFilePath()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/spotlight-index.sqlite");
}

QDateTime SpotlightIndex::distantFuture()
{
    return QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC);
}

// Touches no file; the database is opened by the first request that needs it.
SpotlightIndex::SpotlightIndex(const QString& filePath)
    : m_filePath(filePath), m_queue(std::make_unique<SerialQueue>(QStringLiteral("SpotlightIndex")))
{
}

SpotlightIndex::~SpotlightIndex()
{
    // The queue runs what is still queued before its thread ends.
    m_queue.reset();
    // With the worker gone nothing else uses the connection. It is still null if no request opened
    // the file, and closing null does nothing.
    sqlite3_close(m_db);
}

// On success m_db is open and the table exists. On every failure m_db is null, so the next request
// tries again from the start.
std::optional<QString> SpotlightIndex::open()
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Could not create the folder %1").arg(folder);
    const QByteArray path = QFile::encodeName(m_filePath);
    // Made private to the user before SQLite writes anything into it; its
    // journal takes the same mode.
    const int created = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Without O_TRUNC an existing index keeps its rows. The mode given to open() counts only for a
    // new file, so the fchmod below applies it to one that was already there.
    if (created < 0)
        return QStringLiteral("Could not create %1: %2").arg(m_filePath, QString::fromLocal8Bit(strerror(errno)));
    ::fchmod(created, 0600);
    ::close(created);

    // Opening does not yet check the contents, so a file that is no database shows up only when a
    // statement runs. The first round then empties it, and the second starts over, since SQLite
    // takes a zero-length file for a new database.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sqlite3_open_v2(path.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            // A failed open can still leave a handle, which holds the message and must be closed;
            // the text is therefore copied first.
            const QString error = QStringLiteral("Could not open %1: %2").arg(m_filePath, lastError(m_db));
            sqlite3_close(m_db);
            m_db = nullptr;
            return error;
        }
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        exec(m_db, cacheSize);
        if (!exec(m_db, createTable))
            return std::nullopt;
        // Code and message are both taken before the close, which frees the connection they are
        // read from.
        const int code = sqlite3_errcode(m_db);
        const QString error = QStringLiteral("Could not open %1: %2").arg(m_filePath, lastError(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        // Anything else under our name is a cache we may throw away.
        if (code != SQLITE_NOTADB || attempt > 0 || !QFile::resize(m_filePath, 0))
            return error;
    }
    return QStringLiteral("Could not open %1").arg(m_filePath);
}

std::optional<QString> SpotlightIndex::apply(Operation operation, bool addsEntries, const Change& change)
{
    {
        std::lock_guard lock(m_mutex);
        // Looked up when the request is applied, not when it was made. The lock ends with this
        // block, so setSimulatedError() is not held up by a long write.
        if (auto simulated = m_simulatedErrors.find(operation); simulated != m_simulatedErrors.end())
            return simulated->second;
    }
    if (!m_db) {
        // Removing from an index that was never written changes nothing.
        if (!addsEntries && !QFileInfo::exists(m_filePath))
            return std::nullopt;
        if (std::optional<QString> error = open())
            return error;
    }
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the change. If it fails there is no transaction to roll back.
    if (std::optional<QString> error = exec(m_db, "BEGIN IMMEDIATE"))
        return QStringLiteral("%1: %2").arg(m_filePath, *error);
    std::optional<QString> error = change(m_db);
    if (!error)
        error = exec(m_db, "COMMIT");
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
    // rolled back too. The result of ROLLBACK is ignored because SQLite may already have undone
    // the transaction itself.
    if (error) {
        exec(m_db, "ROLLBACK");
        return QStringLiteral("%1: %2").arg(m_filePath, *error);
    }
    return std::nullopt;
}

void SpotlightIndex::submit(Operation operation, bool addsEntries, Change change, Completion completion)
{
    {
        // Counted before it is queued, so a waitUntilIdle() straight after the call cannot miss
        // this request.
        std::lock_guard lock(m_idleMutex);
        ++m_pending;
    }
    m_queue->async([this, operation, addsEntries, change = std::move(change), completion = std::move(completion)] {
        const std::optional<QString> error = apply(operation, addsEntries, change);
        if (completion)
            completion(error);
        // Locked only after the completion has run, because a completion may call submit(), which
        // takes the same mutex. It also keeps waiters asleep: if the completion of the sole
        // request makes another, the count goes from 1 to 2 and back to 1, not to 0.
        std::lock_guard lock(m_idleMutex);
        --m_pending;
        m_idle.notify_all();
    });
}

void SpotlightIndex::indexSearchableItems(std::vector<SearchableItem> items, Completion completion)
{
    // Read before the lambda takes the items by move. An empty list does not create a missing
    // file.
    const bool addsEntries = !items.empty();
    submit(
        Operation::Index, addsEntries, [items = std::move(items)](sqlite3* db) { return insert(db, items); },
        std::move(completion));
}

void SpotlightIndex::indexSearchableItemsFrom(ItemSource next, Completion completion)
{
    // Passes true because the batches are unknown until the worker asks for them, so the file is
    // created even if the first batch is empty.
    submit(
        Operation::Index, true,
        [next = std::move(next)](sqlite3* db) -> std::optional<QString> {
            // `next` runs inside the open transaction, so the time it takes is time the write lock
            // is held. An error in a later batch undoes the earlier ones as well.
            for (std::vector<SearchableItem> batch = next(); !batch.empty(); batch = next()) {
                if (std::optional<QString> error = insert(db, batch))
                    return error;
            }
            return std::nullopt;
        },
        std::move(completion));
}

void SpotlightIndex::deleteSearchableItems(QStringList identifiers, Completion completion)
{
    submit(
        Operation::Delete, false,
        [identifiers = std::move(identifiers)](sqlite3* db) -> std::optional<QString> {
            Statement remove(db, QStringLiteral("DELETE FROM entry WHERE uniqueIdentifier = ?"));
            if (!remove.ok())
                return lastError(db);
            for (const QString& identifier : identifiers) {
                sqlite3_reset(remove.get());
                bindText(remove.get(), 1, identifier);
                // A DELETE that matches no row also ends with SQLITE_DONE, so an unknown
                // identifier is not an error.
                if (sqlite3_step(remove.get()) != SQLITE_DONE)
                    return lastError(db);
            }
            return std::nullopt;
        },
        std::move(completion));
}

void SpotlightIndex::deleteAllSearchableItems(Completion completion)
{
    submit(
        Operation::DeleteAll, false, [](sqlite3* db) { return exec(db, "DELETE FROM entry"); }, std::move(completion));
}

// Sees committed rows only, not requests still queued or under way. `where` becomes part of the
// SQL as it stands, so values belong in the placeholder that `identifier` fills; a null identifier
// binds nothing, as entries() needs.
std::vector<SearchableItem> SpotlightIndex::select(const QString& where, const QString& identifier) const
{
    std::vector<SearchableItem> items;
    if (!QFileInfo::exists(m_filePath))
        return items;
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(m_filePath);
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, busyTimeoutMs);
        exec(db, cacheSize);
        // Scoped to this block so that it is finalised before the sqlite3_close() below.
        Statement query(db, QStringLiteral("SELECT %1 FROM entry %2 ORDER BY uniqueIdentifier")
                                .arg(QString::fromLatin1(columns), where));
        if (query.ok()) {
            if (!identifier.isNull())
                bindText(query.get(), 1, identifier);
            while (sqlite3_step(query.get()) == SQLITE_ROW)
                items.push_back(decodeRow(query.get()));
        }
    }
    // A file that is no index of ours reads as an empty index.
    sqlite3_close(db);
    return items;
}

std::vector<SearchableItem> SpotlightIndex::entries() const
{
    return select(QString(), QString());
}

std::optional<SearchableItem> SpotlightIndex::entry(const QString& uniqueIdentifier) const
{
    std::vector<SearchableItem> found = select(QStringLiteral("WHERE uniqueIdentifier = ?"), uniqueIdentifier);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

void SpotlightIndex::waitUntilIdle()
{
    // The worker cannot wait for itself.
    if (m_queue->isCurrent())
        return;
    std::unique_lock lock(m_idleMutex);
    m_idle.wait(lock, [this] { return m_pending == 0; });
}

void SpotlightIndex::setSimulatedError(Operation operation, const std::optional<QString>& description)
{
    // Callers write the map on their own thread while apply() reads it on the worker.
    std::lock_guard lock(m_mutex);
    if (description)
        m_simulatedErrors[operation] = *description;
    else
        m_simulatedErrors.erase(operation);
}
