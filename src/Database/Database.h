#pragma once

#include "DatabaseError.h"
#include "Row.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One SQLite connection. Every value reaches SQL as a bound argument, never
// as text pasted into the statement. Single statements are prepared once and
// cached. A Database is only ever used by one thread at a time: the pool
// hands it to one access closure.
class Database {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // Opens (and for ReadWrite creates) the file; throws DatabaseError.
    Database(const QString& path, Mode mode);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements separated by semicolons.
    void execute(const QString& sql, const QVariantList& arguments = {});
    std::vector<Row> fetchAll(const QString& sql, const QVariantList& arguments = {});
    std::optional<Row> fetchOne(const QString& sql, const QVariantList& arguments = {});
    // The first column of the first row, or an invalid QVariant.
    QVariant fetchValue(const QString& sql, const QVariantList& arguments = {});

    qint64 changesCount() const;
    qint64 lastInsertedRowID() const;
    bool isInTransaction() const;
    QString path() const { return m_path; }
    sqlite3* handle() const { return m_handle; }

    // Tables read and changed by the statements run since the last take.
    // The pool uses them to tell observations what a commit touched.
    void setTracksReadTables(bool on);
    QSet<QString> takeReadTables();
    QSet<QString> takeChangedTables();
    void clearStatementCache();
    // The first error of this connection that showed the file damaged since
    // the last take, also when the caller caught it.
    std::optional<DatabaseError> takeDamage();
    // Closing leaves the write-ahead log as it is instead of copying it into
    // the file (a damaged file is kept as it was found).
    void setCheckpointsOnClose(bool on);

private:
    struct CachedStatement {
        sqlite3_stmt* statement = nullptr;
        QSet<QString> readTables;
        QSet<QString> writeTables;
    };

    CachedStatement* prepareCached(const QString& sql);
    void bind(sqlite3_stmt* statement, const QVariantList& arguments, const QString& sql);
    // Steps the statement to the end, collecting rows when asked.
    void run(CachedStatement& statement, const QString& sql, std::vector<Row>* rows, int limit);
    [[noreturn]] void fail(const QString& sql);
    [[noreturn]] void raise(const DatabaseError& error);
    static int authorize(void* context, int action, const char* a, const char* b, const char* c, const char* d);

    QString m_path;
    sqlite3* m_handle = nullptr;
    QHash<QString, CachedStatement> m_cache;
    CachedStatement* m_preparing = nullptr;
    bool m_tracksReads = false;
    QSet<QString> m_readTables;
    QSet<QString> m_changedTables;
    std::optional<DatabaseError> m_damage;
};
