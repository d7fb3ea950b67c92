#include "DamagedDatabase.h"

#include "DatabaseMigrator.h"
#include "Platform/AppPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <limits>
#include <sqlite3.h>

namespace {
const QStringList& databaseFileSuffixes()
{
    static const QStringList suffixes{QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
    return suffixes;
}

bool anyDatabaseFileAt(const QString& path)
{
    for (const QString& suffix : databaseFileSuffixes())
        if (QFileInfo(path + suffix).exists() || QFileInfo(path + suffix).isSymLink())
            return true;
    return false;
}
} // namespace

std::optional<QString> DamagedDatabase::keepAside(const QString& path, const QDateTime& now, QString* failure)
{
    const QFileInfo info(path);
    const QString stem = info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-damaged-") +
                         now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem + QStringLiteral(".sqlite");
    for (int n = 2; anyDatabaseFileAt(target); ++n)
        target = stem + QStringLiteral("-%1.sqlite").arg(n);

    QStringList moved;
    for (const QString& suffix : databaseFileSuffixes()) {
        QFile file(path + suffix);
        if (!file.exists())
            continue;
        // QFile::rename never replaces an existing file.
        if (!file.rename(target + suffix)) {
            if (failure)
                *failure = QStringLiteral("could not move %1: %2").arg(path + suffix, file.errorString());
            // The file and its log belong together: put back what moved.
            for (const QString& back : moved)
                QFile::rename(target + back, path + back);
            return std::nullopt;
        }
        moved << suffix;
    }
    return target;
}

// ---- bringing the readable rows back ---------------------------------------

namespace {
namespace rowSalvage {

using Clock = std::chrono::steady_clock;
constexpr qint64 firstRowNumber = std::numeric_limits<qint64>::min();
constexpr qint64 lastRowNumber = std::numeric_limits<qint64>::max();

QString quoted(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace(u'"', QStringLiteral("\"\""));
    return u'"' + escaped + u'"';
}

// Kept by triggers from the rows of other tables as those rows arrive.
const QSet<QString>& derivedTables()
{
    static const QSet<QString> tables{QStringLiteral("eventLiveCount")};
    return tables;
}

struct TableEntry {
    QString name;
    QString sql;
    bool isVirtual() const { return sql.startsWith(QLatin1String("CREATE VIRTUAL TABLE"), Qt::CaseInsensitive); }
    // A full-text index over another table's rows: its triggers fill it
    // again as those rows are copied.
    bool indexesOtherContent() const
    {
        static const QRegularExpression contentOption(QStringLiteral("\\bcontent\\s*="),
                                                      QRegularExpression::CaseInsensitiveOption);
        return isVirtual() && contentOption.match(sql).hasMatch();
    }
    bool withoutRowid() const { return sql.contains(QLatin1String("WITHOUT ROWID"), Qt::CaseInsensitive); }
};

std::vector<TableEntry> tablesOf(Database& db)
{
    std::vector<TableEntry> tables;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")))
        tables.push_back({row.text(QStringLiteral("name")), row.text(QStringLiteral("sql"))});
    return tables;
}

// The tables whose rows are copied: not SQLite's own, not the migrations'
// record (the new file has its own), not the shadow tables behind virtual
// ones, not those filled from other tables.
std::vector<TableEntry> copiedTables(const std::vector<TableEntry>& tables)
{
    QStringList virtualNames;
    for (const TableEntry& table : tables)
        if (table.isVirtual())
            virtualNames << table.name;
    std::vector<TableEntry> copied;
    for (const TableEntry& table : tables) {
        if (table.name.startsWith(QLatin1String("sqlite_")) || table.name == DatabaseMigrator::bookkeepingTable ||
            derivedTables().contains(table.name) || table.indexesOtherContent())
            continue;
        const bool shadow = std::any_of(virtualNames.begin(), virtualNames.end(), [&](const QString& name) {
            return table.name != name && table.name.startsWith(name + u'_');
        });
        if (!shadow)
            copied.push_back(table);
    }
    return copied;
}

QStringList columnsOf(Database& db, const QString& table)
{
    QStringList columns;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table}))
        columns << row.text(QStringLiteral("name"));
    return columns;
}

// An INTEGER PRIMARY KEY column is the row number itself.
bool hasRowNumberColumn(Database& db, const QString& table)
{
    const auto keys = db.fetchAll(QStringLiteral("SELECT type FROM pragma_table_info(?) WHERE pk > 0"), {table});
    return keys.size() == 1 && keys.front().text(QStringLiteral("type")).compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
}

// Indexes that hold an entry for every row of the table (not partial ones).
QStringList fullIndexesOf(Database& db, const QString& table)
{
    QStringList indexes;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT name FROM pragma_index_list(?) WHERE partial = 0"), {table}))
        indexes << row.text(QStringLiteral("name"));
    return indexes;
}

// A row the new database refuses (a value the damage changed breaks a
// constraint) is lost alone; anything else (the disk full, the new file
// unwritable) ends the salvage.
bool refusesRowOnly(const DatabaseError& error)
{
    switch (error.primaryResultCode()) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_ERROR:
        return true;
    default:
        return false;
    }
}

// Copies one table in row-number order. A read that fails (a damaged page
// reports itself as corrupt) or hands back rows out of order (a page of
// garbage that parses) is tried again in halves down to a single row; where
// even that fails, a search forwards finds the first row number from which
// reading works again, and everything between is lost.
class TableWalk {
public:
    TableWalk(Database& source, Database& target, const QString& table, const QStringList& columns,
              Clock::time_point searchDeadline, DamagedDatabase::TableSalvage& result)
        : m_source(source), m_target(target), m_table(table), m_deadline(searchDeadline), m_result(result)
    {
        const QString list = columns.isEmpty() ? QString() : QStringLiteral(", ") + quotedList(columns);
        m_select = QStringLiteral("SELECT rowid%1 FROM %2 WHERE rowid >= ? ORDER BY rowid LIMIT ?").arg(list, quoted(table));
        m_rowNumberColumn = hasRowNumberColumn(source, table);
        m_insertedColumns = m_rowNumberColumn ? columns : QStringList{QStringLiteral("rowid")} + columns;
        m_insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                       .arg(quoted(table), quotedList(m_insertedColumns),
                            QStringList(m_insertedColumns.size(), QStringLiteral("?")).join(u','));
        m_fullIndexes = fullIndexesOf(source, table);
    }

    void run()
    {
        qint64 next = firstRowNumber;
        int limit = DamagedDatabase::salvageBatchRows;
        for (;;) {
            const std::optional<std::vector<Row>> rows = read(next, limit);
            if (!rows) {
                if (limit > 1) {
                    limit /= 2;
                    continue;
                }
                const std::optional<qint64> readable = firstReadableAfter(next);
                countLost(next, readable);
                if (!readable)
                    return;
                next = *readable;
                continue;
            }
            // The row number leads each row; a column that is the row
            // number carries it already.
            copy(*rows, m_rowNumberColumn ? 1 : 0);
            if (int(rows->size()) < limit)
                return;
            const qint64 last = rows->back().value(0).toLongLong();
            if (last == lastRowNumber)
                return;
            next = last + 1;
            limit = std::min(DamagedDatabase::salvageBatchRows, limit * 2);
        }
    }

    // The whole table in one read, for a table without row numbers.
    void runWhole(const QStringList& columns)
    {
        try {
            const auto rows = m_source.fetchAll(QStringLiteral("SELECT %1 FROM %2").arg(quotedList(columns), quoted(m_table)));
            m_insertedColumns = columns;
            m_insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                           .arg(quoted(m_table), quotedList(columns), QStringList(columns.size(), QStringLiteral("?")).join(u','));
            copy(rows, 0);
        } catch (const DatabaseError&) {
            m_result.lostMore = true;
        }
    }

private:
    static QString quotedList(const QStringList& names)
    {
        QStringList list;
        for (const QString& name : names)
            list << (name == QLatin1String("rowid") ? name : quoted(name));
        return list.join(QStringLiteral(", "));
    }

    std::optional<std::vector<Row>> read(qint64 from, int limit)
    {
        std::vector<Row> rows;
        try {
            rows = m_source.fetchAll(m_select, {from, limit});
        } catch (const DatabaseError&) {
            return std::nullopt;
        }
        qint64 previous = from;
        for (size_t i = 0; i < rows.size(); ++i) {
            const QVariant number = rows[i].value(0);
            if (number.typeId() != QMetaType::LongLong)
                return std::nullopt;
            const qint64 rowNumber = number.toLongLong();
            if (rowNumber < previous || (i > 0 && rowNumber == previous))
                return std::nullopt;
            previous = rowNumber;
        }
        return rows;
    }

    bool readsFrom(qint64 from) { return read(from, 1).has_value(); }

    // The smallest row number after `failing` from which a read works, found
    // by steps doubling forwards and then halving back; nothing when none
    // works up to the end of the table or the search ran out of time.
    std::optional<qint64> firstReadableAfter(qint64 failing)
    {
        std::optional<qint64> readable;
        for (qint64 step = 1; !readable; step = step > lastRowNumber / 2 ? lastRowNumber : step * 2) {
            if (Clock::now() >= m_deadline)
                return std::nullopt;
            qint64 probe = 0;
            if (__builtin_add_overflow(failing, step, &probe))
                probe = lastRowNumber;
            if (readsFrom(probe))
                readable = probe;
            else if (probe == lastRowNumber)
                return std::nullopt;
            else
                failing = probe;
        }
        // Out of time here, the coarser bound stands: a few more rows count
        // as lost.
        while (quint64(*readable) - quint64(failing) > 1 && Clock::now() < m_deadline) {
            const qint64 middle = qint64(quint64(failing) + (quint64(*readable) - quint64(failing)) / 2);
            if (readsFrom(middle))
                readable = middle;
            else
                failing = middle;
        }
        return readable;
    }

    // The rows numbered from `from` up to `to` (to the end of the table when
    // there is none) that could not be read.
    void countLost(qint64 from, std::optional<qint64> to)
    {
        for (const QString& index : m_fullIndexes) {
            try {
                const QString sql = QStringLiteral("SELECT COUNT(*) FROM %1 INDEXED BY %2 WHERE rowid >= ?%3")
                                        .arg(quoted(m_table), quoted(index), to ? QStringLiteral(" AND rowid < ?") : QString());
                QVariantList arguments{from};
                if (to)
                    arguments << *to;
                m_result.lost += m_source.fetchValue(sql, arguments).toLongLong();
                return;
            } catch (const DatabaseError&) {
            }
        }
        if (!to) {
            m_result.lostMore = true;
            return;
        }
        // Row numbers start at 1 unless a row was given another.
        const qint64 start = from == firstRowNumber ? std::min<qint64>(1, *to) : from;
        const quint64 span = quint64(*to) - quint64(start);
        m_result.lost += qint64(std::min<quint64>(span, quint64(lastRowNumber)));
        m_result.lostIsUpperBound = true;
    }

    void copy(const std::vector<Row>& rows, int firstValue)
    {
        for (const Row& row : rows) {
            QVariantList values;
            values.reserve(m_insertedColumns.size());
            for (int i = firstValue; i < row.count(); ++i)
                values << row.value(i);
            try {
                m_target.execute(m_insert, values);
                ++m_result.copied;
            } catch (const DatabaseError& error) {
                if (!refusesRowOnly(error))
                    throw;
                ++m_result.lost;
            }
        }
    }

    Database& m_source;
    Database& m_target;
    QString m_table;
    Clock::time_point m_deadline;
    DamagedDatabase::TableSalvage& m_result;
    QString m_select;
    QString m_insert;
    QStringList m_insertedColumns;
    QStringList m_fullIndexes;
    bool m_rowNumberColumn = false;
};

// Rows whose parent did not come back would make every later migration
// fail its foreign-key check: they go, and count as lost.
void dropOrphans(Database& target, std::vector<DamagedDatabase::TableSalvage>& tables)
{
    for (const Row& violation : target.fetchAll(QStringLiteral("PRAGMA foreign_key_check"))) {
        const QString table = violation.text(QStringLiteral("table"));
        target.execute(QStringLiteral("DELETE FROM %1 WHERE rowid = ?").arg(quoted(table)), {violation.value(QStringLiteral("rowid"))});
        for (auto& salvage : tables)
            if (salvage.table == table) {
                --salvage.copied;
                ++salvage.lost;
            }
    }
}

} // namespace rowSalvage
} // namespace

qint64 DamagedDatabase::Salvage::copied() const
{
    qint64 total = 0;
    for (const TableSalvage& table : tables)
        total += table.copied;
    return total;
}

qint64 DamagedDatabase::Salvage::lost() const
{
    qint64 total = 0;
    for (const TableSalvage& table : tables)
        total += table.lost;
    return total;
}

bool DamagedDatabase::Salvage::lostIsEstimate() const
{
    return std::any_of(tables.begin(), tables.end(),
                       [](const TableSalvage& table) { return table.lostIsUpperBound || table.lostMore; });
}

QString DamagedDatabase::Salvage::describe() const
{
    QStringList parts;
    for (const TableSalvage& table : tables) {
        QString lost = table.lostIsUpperBound ? QStringLiteral("at most %1 lost").arg(table.lost)
                                              : QStringLiteral("%1 lost").arg(table.lost);
        if (table.lostMore)
            lost += QStringLiteral(" and an unknown number at its unreadable end");
        parts << QStringLiteral("%1: %2 back, %3").arg(table.table).arg(table.copied).arg(lost);
    }
    return parts.join(QStringLiteral("; "));
}

QString DamagedDatabase::salvagePath(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-recovering.sqlite");
}

void DamagedDatabase::removeDatabaseFiles(const QString& path)
{
    for (const QString& suffix : databaseFileSuffixes() + QStringList{QStringLiteral("-journal")})
        QFile::remove(path + suffix);
}

std::optional<DamagedDatabase::Salvage> DamagedDatabase::copyReadableRows(const QString& damagedPath, const QString& newPath,
                                                                          const DatabaseMigrator& migrator, QString* failure)
{
    using namespace rowSalvage;
    removeDatabaseFiles(newPath);
    Salvage salvage;
    try {
        // Read-only: nothing of the damaged file or its log is written. The
        // log is read when it holds anything; without one the file is taken
        // as it is, so that nothing new appears beside it either.
        const bool logHoldsRows = QFileInfo(damagedPath + QStringLiteral("-wal")).size() > 0;
        Database source(QString::fromUtf8(QUrl::fromLocalFile(damagedPath).toEncoded()) +
                            (logHoldsRows ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=ro&immutable=1")),
                        Database::Mode::ReadOnly);
        source.setCheckpointsOnClose(false);
        // Finds more damage in a page before its cells are believed.
        source.execute(QStringLiteral("PRAGMA cell_size_check = ON"));
        const std::vector<TableEntry> sourceTables = copiedTables(tablesOf(source));

        // The rows go into the schema they were written in, so that later
        // migrations (which move rows between tables) carry them on; when
        // the damaged file no longer says which migrations it had, into the
        // current one.
        std::optional<QStringList> applied;
        try {
            applied = DatabaseMigrator::appliedMigrations(source);
        } catch (const DatabaseError&) {
        }

        AppPaths::createPrivateFile(newPath);
        {
            DatabaseConfiguration configuration;
            // Rows arrive in table order, children possibly before parents.
            configuration.foreignKeysEnabled = false;
            DatabasePool target(newPath, configuration);
            if (applied) {
                QString upTo;
                for (const QString& name : migrator.migrationNames())
                    if (applied->contains(name))
                        upTo = name;
                if (!upTo.isEmpty())
                    migrator.migrate(target, upTo);
            } else {
                migrator.migrate(target);
            }
            const auto deadline = Clock::now() + std::chrono::seconds(damageSearchSeconds);
            target.write([&](Database& db) {
                QSet<QString> targetTables;
                for (const TableEntry& table : tablesOf(db))
                    targetTables << table.name;
                for (const TableEntry& table : sourceTables) {
                    if (!targetTables.contains(table.name))
                        continue;
                    const QStringList targetColumns = columnsOf(db, table.name);
                    QStringList columns;
                    for (const QString& column : columnsOf(source, table.name))
                        if (targetColumns.contains(column))
                            columns << column;
                    TableSalvage result;
                    result.table = table.name;
                    TableWalk walk(source, db, table.name, columns, deadline, result);
                    if (table.withoutRowid())
                        walk.runWhole(columns);
                    else
                        walk.run();
                    salvage.tables.push_back(result);
                }
                dropOrphans(db, salvage.tables);
            });
            migrator.migrate(target);
        }
        // Closing the last connection copied the log into the file.
        if (QFileInfo(newPath + QStringLiteral("-wal")).size() > 0)
            throw DatabaseError(SQLITE_IOERR, QStringLiteral("the new database's log could not be copied into it"));
    } catch (const DatabaseError& error) {
        removeDatabaseFiles(newPath);
        if (failure)
            *failure = error.fullDescription();
        return std::nullopt;
    }
    return salvage;
}
