/*
 * Wraps one SQLite connection: SQL text and arguments go in, Qt values come out, and SQLite errors
 * are thrown as DatabaseError. The fetch calls and single-statement execute share one path, in
 * which prepareCached finds or compiles the statement, bind fills its parameters, and run steps
 * and resets it. While a statement compiles, authorize notes the tables it touches; run later adds
 * them to the sets that takeReadTables and takeChangedTables hand over.
 */
#include "Database.h"

#include <sqlite3.h>

namespace {

// Copies the value out, since SQLite's text and blob pointers hold only until the next step or
// reset. The length is asked for after the pointer, as fetching text may convert it to UTF-8 and
// change its byte count. NULL becomes an invalid QVariant, which bind turns back into NULL.
QVariant columnValue(sqlite3_stmt* statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(statement, index)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, index));
        return QVariant(QByteArray(data, sqlite3_column_bytes(statement, index)));
    }
    default:
        return QVariant();
    }
}

} // namespace

Database::Database(const QString& path, Mode mode) : m_path(path)
{
    // SQLITE_OPEN_URI lets `path` also be a file: URI. Without SQLite's own mutex, two threads
    // must not use the connection at once.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    flags |= mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const QByteArray utf8 = path.toUtf8();
    const int rc = sqlite3_open_v2(utf8.constData(), &m_handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Message and code must be read before the handle is closed. SQLite can hand back a handle
        // even when opening fails, and a constructor that throws gets no destructor call, so it is
        // closed here.
        const QString message = m_handle ? QString::fromUtf8(sqlite3_errmsg(m_handle)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int code = m_handle ? sqlite3_extended_errcode(m_handle) : rc;
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
        throw DatabaseError(code, message);
    }
    sqlite3_extended_result_codes(m_handle, 1);
    sqlite3_set_authorizer(m_handle, &Database::authorize, this);
}

Database::~Database()
{
    // sqlite3_close_v2 keeps a connection with unfinalized statements alive, so these have to go
    // first.
    clearStatementCache();
    if (m_handle)
        sqlite3_close_v2(m_handle);
}

void Database::clearStatementCache()
{
    for (auto& cached : m_cache)
        sqlite3_finalize(cached.statement);
    m_cache.clear();
}

// SQLite calls this while compiling, with the table name in `a` for reads and row changes; tables
// reached through views and triggers are noted too. It refuses nothing. With m_preparing unset, as
// for the probe in execute or a recompile during a step, nothing is noted.
int Database::authorize(void* context, int action, const char* a, const char*, const char*, const char*)
{
    auto* self = static_cast<Database*>(context);
    CachedStatement* target = self->m_preparing;
    if (!target || !a)
        return SQLITE_OK;
    switch (action) {
    case SQLITE_READ:
        target->readTables.insert(QString::fromUtf8(a));
        break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        target->writeTables.insert(QString::fromUtf8(a));
        break;
    case SQLITE_DROP_TABLE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_ALTER_TABLE:
        target->writeTables.insert(QString::fromUtf8(action == SQLITE_ALTER_TABLE ? (a ? a : "") : a));
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

// Reads the connection's latest error, so it has to run before another SQLite call replaces that
// error.
void Database::fail(const QString& sql)
{
    raise(DatabaseError(sqlite3_extended_errcode(m_handle), QString::fromUtf8(sqlite3_errmsg(m_handle)), sql));
}

// Keeps the first damage error until takeDamage fetches it, so it is still known where a caller
// swallowed the exception. Later damage errors are thrown but do not replace it.
void Database::raise(const DatabaseError& error)
{
    if (error.isDamage() && !m_damage)
        m_damage = error;
    throw error;
}

std::optional<DatabaseError> Database::takeDamage()
{
    return std::exchange(m_damage, std::nullopt);
}

void Database::setCheckpointsOnClose(bool on)
{
    sqlite3_db_config(m_handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

// The returned pointer leads into m_cache and must not be used past the next call, which may clear
// the cache.
Database::CachedStatement* Database::prepareCached(const QString& sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end())
        return &it.value();
    // Statements are reset after every use, so the cache can be emptied
    // whenever it grows large (SQL built with varying IN lists).
    if (m_cache.size() >= 256)
        clearStatementCache();
    CachedStatement cached;
    m_preparing = &cached;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v3(m_handle, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT,
                                      &cached.statement, nullptr);
    // Unset before the error check, since `cached` is local and authorize must not write to it
    // later.
    m_preparing = nullptr;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(cached.statement);
        fail(sql);
    }
    return &m_cache.insert(sql, cached).value();
}

void Database::bind(sqlite3_stmt* statement, const QVariantList& arguments, const QString& sql)
{
    const int expected = sqlite3_bind_parameter_count(statement);
    if (expected != arguments.size())
        throw DatabaseError(SQLITE_RANGE,
                            QStringLiteral("wrong number of statement arguments: %1 expected, %2 given")
                                .arg(expected)
                                .arg(arguments.size()),
                            sql);
    for (int i = 0; i < arguments.size(); ++i) {
        const QVariant& value = arguments[i];
        const int index = i + 1;
        int rc = SQLITE_OK;
        if (!value.isValid() || value.isNull()) {
            rc = sqlite3_bind_null(statement, index);
        } else {
            switch (value.metaType().id()) {
            case QMetaType::Bool:
                rc = sqlite3_bind_int64(statement, index, value.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong:
            case QMetaType::Short:
                rc = sqlite3_bind_int64(statement, index, value.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(statement, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, as the local buffer is gone before
                // the statement is stepped.
                rc = sqlite3_bind_blob64(statement, index, bytes.constData(), sqlite3_uint64(bytes.size()),
                                         SQLITE_TRANSIENT);
                break;
            }
            default: {
                const QByteArray text = value.toString().toUtf8();
                rc = sqlite3_bind_text64(statement, index, text.constData(), sqlite3_uint64(text.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            }
        }
        if (rc != SQLITE_OK)
            fail(sql);
    }
}

void Database::run(CachedStatement& cached, const QString& sql, std::vector<Row>* rows, int limit)
{
    sqlite3_stmt* statement = cached.statement;
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(m_handle);
    QStringList columns;
    if (rows) {
        const int count = sqlite3_column_count(statement);
        for (int i = 0; i < count; ++i)
            columns << QString::fromUtf8(sqlite3_column_name(statement, i));
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (rows) {
            QVariantList values;
            values.reserve(columns.size());
            for (int i = 0; i < columns.size(); ++i)
                values << columnValue(statement, i);
            rows->emplace_back(columns, std::move(values));
            if (limit > 0 && int(rows->size()) >= limit)
                break;
        }
    }
    // SQLITE_ROW here means that the limit ended the loop, which is a success.
    const bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
    if (failed) {
        // Copied before the reset and the calls after it can change the connection's error.
        const DatabaseError error(sqlite3_extended_errcode(m_handle), QString::fromUtf8(sqlite3_errmsg(m_handle)), sql);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        raise(error);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (m_tracksReads)
        m_readTables.unite(cached.readTables);
    // An UPDATE that matches no row leaves the total as it was, so its table is not reported as
    // changed. Rows changed by triggers count too.
    if (sqlite3_total_changes64(m_handle) != changesBefore)
        m_changedTables.unite(cached.writeTables);
}

void Database::execute(const QString& sql, const QVariantList& arguments)
{
    auto known = m_cache.find(sql);
    if (known != m_cache.end()) {
        bind(known->statement, arguments, sql);
        run(*known, sql, nullptr, 0);
        return;
    }
    // A script of several statements is prepared piece by piece and not
    // cached; arguments then belong to the statements in order.
    const QByteArray utf8 = sql.toUtf8();
    // Compiles just the first statement to see what follows it. For "DELETE FROM a; DELETE FROM b"
    // the tail is the second statement, so the loop below takes over; after a lone statement it is
    // blank and the cache is used.
    const char* tail = nullptr;
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(m_handle, utf8.constData(), int(utf8.size()), &probe, &tail) != SQLITE_OK) {
        sqlite3_finalize(probe);
        fail(sql);
    }
    sqlite3_finalize(probe);
    const bool single = !tail || QByteArray(tail).trimmed().isEmpty();
    if (single) {
        CachedStatement* cached = prepareCached(sql);
        bind(cached->statement, arguments, sql);
        run(*cached, sql, nullptr, 0);
        return;
    }

    const char* cursor = utf8.constData();
    const char* end = utf8.constData() + utf8.size();
    int argumentIndex = 0;
    // Each piece is compiled after the ones before it ran, so it can use a table they created. No
    // transaction is opened here: when a piece fails, the earlier ones keep their effect unless
    // the caller rolls back.
    while (cursor < end) {
        CachedStatement piece;
        m_preparing = &piece;
        const int rc = sqlite3_prepare_v2(m_handle, cursor, int(end - cursor), &piece.statement, &tail);
        m_preparing = nullptr;
        if (rc != SQLITE_OK) {
            sqlite3_finalize(piece.statement);
            fail(sql);
        }
        cursor = tail;
        if (!piece.statement)
            continue; // whitespace or a comment
        const int count = sqlite3_bind_parameter_count(piece.statement);
        // With three arguments and pieces taking two and one, the first gets mid(0, 2) and the
        // second mid(2, 1). A piece left short makes bind throw.
        const QVariantList pieceArguments = arguments.mid(argumentIndex, count);
        argumentIndex += count;
        try {
            bind(piece.statement, pieceArguments, sql);
            run(piece, sql, nullptr, 0);
        } catch (...) {
            sqlite3_finalize(piece.statement);
            throw;
        }
        sqlite3_finalize(piece.statement);
    }
}

std::vector<Row> Database::fetchAll(const QString& sql, const QVariantList& arguments)
{
    CachedStatement* cached = prepareCached(sql);
    bind(cached->statement, arguments, sql);
    std::vector<Row> rows;
    run(*cached, sql, &rows, 0);
    return rows;
}

std::optional<Row> Database::fetchOne(const QString& sql, const QVariantList& arguments)
{
    CachedStatement* cached = prepareCached(sql);
    bind(cached->statement, arguments, sql);
    std::vector<Row> rows;
    run(*cached, sql, &rows, 1);
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

// No row and a NULL in the first column look the same here: both give an invalid QVariant.
QVariant Database::fetchValue(const QString& sql, const QVariantList& arguments)
{
    const auto row = fetchOne(sql, arguments);
    return row ? row->value(0) : QVariant();
}

qint64 Database::changesCount() const
{
    return sqlite3_changes64(m_handle);
}

qint64 Database::lastInsertedRowID() const
{
    return sqlite3_last_insert_rowid(m_handle);
}

bool Database::isInTransaction() const
{
    return !sqlite3_get_autocommit(m_handle);
}

// Switching either way drops the names gathered so far.
void Database::setTracksReadTables(bool on)
{
    m_tracksReads = on;
    m_readTables.clear();
}

QSet<QString> Database::takeReadTables()
{
    return std::exchange(m_readTables, {});
}

QSet<QString> Database::takeChangedTables()
{
    // Empties the set, so the next call reports only what was added since. A rollback does not
    // take names out.
    return std::exchange(m_changedTables, {});
}
