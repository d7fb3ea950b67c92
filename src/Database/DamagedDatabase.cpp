#include "DamagedDatabase.h"

#include "DatabaseMigrator.h"
#include "DatabasePages.h"
#include "LostAndFound.h"
#include "Platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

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

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Flushes a file, or a folder's list of names (so that a rename in it
// survives a power cut), to the disk.
bool syncToDisk(const QString& path, bool folder, QString* failure)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) {
        if (failure)
            *failure = QStringLiteral("could not flush %1 to the disk: %2").arg(path, errnoText());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

QString folderOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

std::function<void(const QString&)>& stepHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

std::optional<std::chrono::milliseconds>& timeLimit()
{
    static std::optional<std::chrono::milliseconds> limit;
    return limit;
}

std::chrono::milliseconds& timeSpentBefore()
{
    static std::chrono::milliseconds spent{0};
    return spent;
}

bool& linksRefused()
{
    static bool refused = false;
    return refused;
}

const QString& allRowsBackMark()
{
    static const QString mark = QStringLiteral("-all-rows-back");
    return mark;
}

// A copy kept aside, as its name tells: when it was kept (the stamp, then
// the number that tells copies of one second apart) and whether every row
// of it came back into the database that replaced it.
struct KeptCopy {
    QString path;
    QString stamp;
    int number = 1;
    bool allRowsBack = false;
};

// The copies of `path` kept aside in its folder, oldest first; with
// `halfKept`, those whose file is missing while their -wal or -shm is there.
std::vector<KeptCopy> keptCopiesOf(const QString& path, bool halfKept = false)
{
    const QFileInfo info(path);
    const QRegularExpression name(QStringLiteral("^%1-damaged-(\\d{8}-\\d{6})(?:-(\\d+))?(%2)?\\.sqlite(-wal|-shm)?$")
                                      .arg(QRegularExpression::escape(info.completeBaseName()), allRowsBackMark()));
    std::vector<KeptCopy> copies;
    QSet<QString> seen;
    const QDir folder(info.absolutePath());
    for (const QString& entry : folder.entryList({info.completeBaseName() + QStringLiteral("-damaged-*")},
                                                 QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch())
            continue;
        const QString copy = folder.absoluteFilePath(entry.chopped(match.capturedLength(4)));
        const bool fileThere = QFileInfo(copy).exists() || QFileInfo(copy).isSymLink();
        if (halfKept == fileThere || seen.contains(copy))
            continue;
        seen.insert(copy);
        copies.push_back({copy, match.captured(1), match.captured(2).isEmpty() ? 1 : match.captured(2).toInt(),
                          !match.captured(3).isEmpty()});
    }
    std::sort(copies.begin(), copies.end(), [](const KeptCopy& a, const KeptCopy& b) {
        return std::tie(a.stamp, a.number) < std::tie(b.stamp, b.number);
    });
    return copies;
}

void reachStep(const QString& step)
{
    if (stepHook())
        stepHook()(step);
}

// Where the file at `path` (same device and inode) was kept aside by an
// earlier try that was cut short, if anywhere.
std::optional<QString> keptCopyOf(const QString& path, const struct stat& file)
{
    const QFileInfo info(path);
    const QString pattern = info.completeBaseName() + QStringLiteral("-damaged-*.sqlite");
    for (const QString& name : QDir(info.absolutePath()).entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString candidate = info.absolutePath() + u'/' + name;
        struct stat other {};
        if (::lstat(QFile::encodeName(candidate).constData(), &other) == 0 && other.st_dev == file.st_dev &&
            other.st_ino == file.st_ino)
            return candidate;
    }
    return std::nullopt;
}

// Moves the -wal and -shm files of `path` to those of `kept`, none of which
// may exist yet; puts back what moved when one fails.
bool moveCompanions(const QString& path, const QString& kept, QString* failure)
{
    QStringList moved;
    for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        const QByteArray from = QFile::encodeName(path + suffix);
        const QByteArray to = QFile::encodeName(kept + suffix);
        struct stat info {};
        if (::lstat(from.constData(), &info) != 0)
            continue;
        const bool taken = ::lstat(to.constData(), &info) == 0;
        if (taken || ::rename(from.constData(), to.constData()) != 0) {
            if (failure)
                *failure = QStringLiteral("could not move %1: %2")
                               .arg(path + suffix, taken ? QStringLiteral("%1 exists").arg(kept + suffix) : errnoText());
            for (const QString& back : moved)
                ::rename(QFile::encodeName(kept + back).constData(), QFile::encodeName(path + back).constData());
            return false;
        }
        moved << suffix;
    }
    return true;
}
} // namespace

std::optional<QString> DamagedDatabase::keepAside(const QString& path, const QDateTime& now, QString* failure,
                                                  bool allRowsBack)
{
    const QFileInfo info(path);
    // One stamp for the file and its companions, whatever the clock does
    // meanwhile: SQLite reads a log only beside the file of its own name.
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString stem = info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-damaged-") + stamp;
    const QString mark = allRowsBackMark();
    // Numbered past every copy of the same second, also one removed since
    // (see removeSurplusCopies), so that the newest copy sorts last.
    int n = 1;
    for (const bool halfKept : {false, true})
        for (const KeptCopy& copy : keptCopiesOf(path, halfKept))
            if (copy.stamp == stamp)
                n = std::max(n, copy.number + 1);
    const auto name = [&] {
        return stem + (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + (allRowsBack ? mark : QString()) +
               QStringLiteral(".sqlite");
    };
    QString target = name();
    while (anyDatabaseFileAt(target)) {
        ++n;
        target = name();
    }

    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(target);
    struct stat status {};
    if (::lstat(from.constData(), &status) != 0) {
        // Nothing in place: only a log or index left there goes aside.
        if (!moveCompanions(path, target, failure))
            return std::nullopt;
        return target;
    }
    // A second name keeps the file where it is.
    const bool linked = !linksRefused() && ::link(from.constData(), to.constData()) == 0;
    const int linkError = linksRefused() ? EPERM : errno;
    if (linked) {
        if (!moveCompanions(path, target, failure)) {
            // The file and its log belong together: put back what moved.
            ::unlink(to.constData());
            return std::nullopt;
        }
        return target;
    }
    // A file system without links (some network and removable ones) gets
    // moves, the log and index first: a stop between the moves leaves them
    // under the name the file is to follow them to (see putSalvageInPlace),
    // and a stop after them leaves the finished salvage for the next launch
    // to put in place.
    if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != EMLINK) {
        if (failure)
            *failure = QStringLiteral("could not keep %1 as %2: %3").arg(path, target, QString::fromLocal8Bit(std::strerror(linkError)));
        return std::nullopt;
    }
    if (!moveCompanions(path, target, failure))
        return std::nullopt;
    reachStep(QStringLiteral("log kept aside"));
    if (::rename(from.constData(), to.constData()) != 0) {
        if (failure)
            *failure = QStringLiteral("could not keep %1 as %2: %3").arg(path, target, errnoText());
        moveCompanions(target, path, nullptr);
        return std::nullopt;
    }
    return target;
}

QStringList DamagedDatabase::removeSurplusCopies(const QString& path)
{
    QStringList removed;
    const std::vector<KeptCopy> copies = keptCopiesOf(path);
    for (size_t i = 0; i + keptCopiesLimit < copies.size(); ++i) {
        if (!copies[i].allRowsBack)
            continue;
        removeDatabaseFiles(copies[i].path);
        removed << copies[i].path;
    }
    if (!removed.isEmpty())
        syncToDisk(folderOf(path), true, nullptr);
    return removed;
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

// Zeros where a row's text was (a zeroed overflow page, a zeroed block
// inside its page): the row reads, but not whole.
bool partlyZeroed(const QVariantList& values)
{
    return std::any_of(values.begin(), values.end(), [](const QVariant& value) {
        return value.typeId() == QMetaType::QString && value.toString().contains(QChar(u'\0'));
    });
}

// Counts a row that went into the new database: back, or lost when it came
// back only in part.
void countInserted(DamagedDatabase::TableSalvage& result, const QVariantList& values)
{
    if (partlyZeroed(values)) {
        ++result.lost;
        ++result.partial;
    } else {
        ++result.copied;
    }
}

// A row found outside the trees inserted into `table` of the new database,
// its values named by `columns`, unless its row number came back already.
enum class FoundInsert { Inserted, AlreadyBack, Refused };
FoundInsert insertFound(Database& target, const QString& table, qint64 rowid, const QStringList& columns,
                        const QVariantList& values)
{
    if (target.fetchOne(QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?").arg(quoted(table)), {rowid}))
        return FoundInsert::AlreadyBack;
    QStringList quotedColumns;
    for (const QString& column : columns)
        quotedColumns << quoted(column);
    const QString insert = QStringLiteral("INSERT INTO %1 (rowid%2) VALUES (?%3)")
                               .arg(quoted(table), columns.isEmpty() ? QString() : QStringLiteral(", ") + quotedColumns.join(QStringLiteral(", ")),
                                    QStringLiteral(", ?").repeated(columns.size()));
    try {
        target.execute(insert, QVariantList{rowid} + values);
    } catch (const DatabaseError& error) {
        if (!refusesRowOnly(error))
            throw;
        return FoundInsert::Refused;
    }
    return FoundInsert::Inserted;
}

// Copies one table in row-number order. A read that fails (a damaged page
// reports itself as corrupt) or hands back rows out of order (a page of
// garbage that parses) is tried again in halves down to a single row; where
// even that fails, a search forwards finds the first row number from which
// reading works again, and everything between is lost. The rows are read
// from `sourceTable`'s `sourceColumns` and written to the same columns of
// the new database's `targetTable`, or to `targetColumns` where these are
// named otherwise (a full-text table's own content).
class TableWalk {
public:
    TableWalk(Database& source, Database& target, const QString& sourceTable, const QStringList& sourceColumns,
              const QString& targetTable, const QStringList& targetColumns, Clock::time_point deadline)
        : m_source(source), m_target(target), m_sourceTable(sourceTable), m_table(targetTable), m_columns(sourceColumns),
          m_targetColumns(targetColumns), m_deadline(deadline)
    {
        m_result.table = targetTable;
        const QString list = sourceColumns.isEmpty() ? QString() : QStringLiteral(", ") + quotedList(sourceColumns);
        m_select = QStringLiteral("SELECT rowid%1 FROM %2 WHERE rowid >= ? ORDER BY rowid LIMIT ?").arg(list, quoted(sourceTable));
        m_rowNumberColumn = hasRowNumberColumn(source, sourceTable);
        m_insertedColumns = m_rowNumberColumn ? targetColumns : QStringList{QStringLiteral("rowid")} + targetColumns;
        m_insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                       .arg(quoted(targetTable), quotedList(m_insertedColumns),
                            QStringList(m_insertedColumns.size(), QStringLiteral("?")).join(u','));
        m_fullIndexes = fullIndexesOf(source, sourceTable);
    }

    void run()
    {
        qint64 next = firstRowNumber;
        int limit = DamagedDatabase::salvageBatchRows;
        for (;;) {
            if (Clock::now() >= m_deadline) {
                // Out of time: the rest of the table stays in the kept copy.
                m_gaveUp = true;
                countLost(next, std::nullopt);
                return;
            }
            const std::optional<std::vector<Row>> rows = read(next, limit);
            if (!rows) {
                m_metDamage = true;
                if (limit > 1) {
                    limit /= 2;
                    continue;
                }
                const std::optional<qint64> readable = firstReadableAfter(next);
                countLost(next, readable);
                if (!readable) {
                    // The search ends only with the table or with the
                    // salvage's time.
                    m_gaveUp = Clock::now() >= m_deadline;
                    return;
                }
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
    void runWhole()
    {
        try {
            const auto rows = m_source.fetchAll(QStringLiteral("SELECT %1 FROM %2").arg(quotedList(m_columns), quoted(m_sourceTable)));
            m_insertedColumns = m_targetColumns;
            m_insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                           .arg(quoted(m_table), quotedList(m_targetColumns),
                                QStringList(m_targetColumns.size(), QStringLiteral("?")).join(u','));
            copy(rows, 0);
        } catch (const DatabaseError&) {
            m_metDamage = true;
            m_result.lostMore = true;
        }
    }

    // Its tree reaches a page of another tree: SQLite's walk cannot tell
    // this table's rows from the other's, so they are all read page by
    // page (see copyRowsOutsideTrees), none through SQLite.
    void readOnlyPages() { m_metDamage = true; }

    const DamagedDatabase::TableSalvage& result() const { return m_result; }
    DamagedDatabase::TableSalvage& result() { return m_result; }
    const QString& sourceTable() const { return m_sourceTable; }
    // A read of the table's tree failed somewhere: rows of it may lie on
    // leaves the tree no longer reaches.
    bool metDamage() const { return m_metDamage; }
    bool gaveUp() const { return m_gaveUp; }

    // A row found on a leaf outside the table's tree, its values in the
    // order of `recordColumns` (the damaged file's columns): copied unless
    // its row number came back already, and no longer counted as lost.
    void copyFound(qint64 rowid, const QStringList& recordColumns, const QVariantList& values)
    {
        QStringList columns;
        QVariantList arguments;
        for (qsizetype i = 0; i < values.size(); ++i)
            if (const qsizetype at = m_columns.indexOf(recordColumns.at(i)); at >= 0 && !recordColumns.at(i).isEmpty()) {
                columns << m_targetColumns.at(at);
                arguments << values.at(i);
            }
        if (insertFound(m_target, m_table, rowid, columns, arguments) != FoundInsert::Inserted)
            return;
        const bool countedLost = std::any_of(m_lostSpans.begin(), m_lostSpans.end(), [&](const auto& span) {
            return rowid >= span.first && rowid < span.second;
        });
        if (countedLost && m_result.lost > 0)
            --m_result.lost;
        countInserted(m_result, arguments);
    }

    // Checks what came back against counts SQLite's walk of the table does
    // not give: the entries of an intact index of it, and the cells on its
    // leaves as the page reader finds them. A page SQLite reads past in
    // silence (cells zeroed, a payload size it cannot hold, pointers that
    // all name one cell) loses rows no read reports; they count as lost.
    // Where neither count could be had, the count is not checked.
    void checkCount(const DatabasePages& pages, quint32 root)
    {
        qint64 independent = 0;
        bool checked = false;
        for (const QString& index : m_fullIndexes) {
            try {
                independent = m_source.fetchValue(QStringLiteral("SELECT COUNT(*) FROM %1 INDEXED BY %2")
                                                      .arg(quoted(m_sourceTable), quoted(index)))
                                  .toLongLong();
                checked = true;
                break;
            } catch (const DatabaseError&) {
            }
        }
        if (root >= 1) {
            bool whole = false;
            independent = std::max(independent, pages.entriesUnder(root, &whole));
            checked = checked || whole;
        }
        if (independent > m_result.copied + m_result.lost)
            m_result.lost = independent - m_result.copied;
        if (!checked)
            m_result.countUnchecked = true;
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
    // works up to the end of the table or the salvage ran out of time.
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
                                        .arg(quoted(m_sourceTable), quoted(index), to ? QStringLiteral(" AND rowid < ?") : QString());
                QVariantList arguments{from};
                if (to)
                    arguments << *to;
                m_result.lost += m_source.fetchValue(sql, arguments).toLongLong();
                m_lostSpans.emplace_back(from, to.value_or(lastRowNumber));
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
        m_lostSpans.emplace_back(from, *to);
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
                countInserted(m_result, values);
            } catch (const DatabaseError& error) {
                if (!refusesRowOnly(error))
                    throw;
                ++m_result.lost;
            }
        }
    }

    Database& m_source;
    Database& m_target;
    QString m_sourceTable;
    QString m_table;
    QStringList m_columns;
    QStringList m_targetColumns;
    Clock::time_point m_deadline;
    DamagedDatabase::TableSalvage m_result;
    bool m_metDamage = false;
    bool m_gaveUp = false;
    // The row numbers [from, to) whose rows count in m_result.lost.
    std::vector<std::pair<qint64, qint64>> m_lostSpans;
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

// ---- reading around a damaged header ---------------------------------------

namespace header {

// The file whose header a reading copy of `newPath`'s source gets.
QString readingCopyPath(const QString& newPath)
{
    const QFileInfo info(newPath);
    return info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-rebuilt-header.sqlite");
}

// Copies `from` to `to` (a new file) a few megabytes at a time, so that the
// copy stops at `deadline`. An empty text when it was made.
QString copyFile(const QString& from, const QString& to, rowSalvage::Clock::time_point deadline, bool* outOfTime)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return target.errorString();
    QByteArray chunk;
    for (;;) {
        if (rowSalvage::Clock::now() >= deadline) {
            *outOfTime = true;
            return QStringLiteral("out of time");
        }
        chunk = source.read(4 << 20);
        if (chunk.isEmpty())
            return source.error() == QFileDevice::NoError ? QString() : source.errorString();
        if (target.write(chunk) != chunk.size())
            return target.errorString();
    }
}

enum class Copy { Made, OutOfTime, Failed };

// Copies the damaged file (and its log, when that holds anything) to
// `copyPath` and writes a header of `pageSize` bytes a page over the copy's
// (see DatabasePages::rebuiltHeader). The damaged file is only read. Failed
// (and why in `failure`), or OutOfTime past `deadline`, with nothing left at
// `copyPath`, when the copy was not made.
Copy copyWithRebuiltHeader(const QString& damagedPath, const QString& copyPath, int pageSize,
                           rowSalvage::Clock::time_point deadline, QString* failure)
{
    const bool withLog = QFileInfo(damagedPath + QStringLiteral("-wal")).size() > 0;
    DamagedDatabase::removeDatabaseFiles(copyPath);
    QString why;
    bool outOfTime = false;
    for (const QString& suffix : withLog ? QStringList{QString(), QStringLiteral("-wal")} : QStringList{QString()})
        if (why.isEmpty())
            why = copyFile(damagedPath + suffix, copyPath + suffix, deadline, &outOfTime);
    if (outOfTime) {
        DamagedDatabase::removeDatabaseFiles(copyPath);
        return Copy::OutOfTime;
    }
    if (why.isEmpty()) {
        QFile copy(copyPath);
        const QByteArray bytes = DatabasePages::rebuiltHeader(pageSize, QFileInfo(damagedPath).size() / pageSize, withLog);
        if (!copy.open(QIODevice::ReadWrite) || copy.write(bytes) != bytes.size() || !copy.flush())
            why = copy.errorString();
    }
    if (!why.isEmpty()) {
        if (failure)
            *failure = QStringLiteral("could not copy %1 to read it with a rebuilt header: %2").arg(damagedPath, why);
        DamagedDatabase::removeDatabaseFiles(copyPath);
        return Copy::Failed;
    }
    return Copy::Made;
}

} // namespace header

namespace rowSalvage {

// The damaged file opened for reading (or its copy with a rebuilt header),
// with the tables whose rows are copied.
struct Source {
    std::unique_ptr<Database> db;
    std::vector<TableEntry> tables;
    QString path;
};

std::optional<Source> openSource(const QString& path, QString* failure)
{
    try {
        // Read-only: nothing of the damaged file or its log is written. The
        // log is read when it holds anything; without one the file is taken
        // as it is, so that nothing new appears beside it either.
        const bool logHoldsRows = QFileInfo(path + QStringLiteral("-wal")).size() > 0;
        Source source;
        source.path = path;
        source.db = std::make_unique<Database>(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()) +
                                                   (logHoldsRows ? QStringLiteral("?mode=ro") : QStringLiteral("?mode=ro&immutable=1")),
                                               Database::Mode::ReadOnly);
        source.db->setCheckpointsOnClose(false);
        // Finds more damage in a page before its cells are believed.
        source.db->execute(QStringLiteral("PRAGMA cell_size_check = ON"));
        source.tables = copiedTables(tablesOf(*source.db));
        return source;
    } catch (const DatabaseError& error) {
        if (failure)
            *failure = error.fullDescription();
        return std::nullopt;
    }
}

// Rows on leaf pages that the damaged trees no longer reach go to the
// tables they fit, and so do those on the leaves a damaged tree still
// reaches. Returns how many fitted two alike and went nowhere.
qint64 copyRowsOutsideTrees(const Source& source, const DatabasePages& pages, const DatabasePages::Unreached& trees,
                            const std::vector<std::unique_ptr<TableWalk>>& walks)
{
    QSet<QString> kept;
    QSet<QString> damaged;
    for (const auto& walk : walks) {
        kept << walk->sourceTable();
        if (walk->metDamage())
            damaged << walk->sourceTable();
    }
    try {
        return LostAndFound::rowsOutsideTrees(*source.db, pages, trees, kept, damaged,
                                              [&](const QString& table, const QStringList& recordColumns, DatabasePages::FoundRow&& row) {
                                                  const auto walk = std::find_if(walks.begin(), walks.end(), [&](const auto& walk) {
                                                      return walk->sourceTable() == table;
                                                  });
                                                  if (walk != walks.end())
                                                      (*walk)->copyFound(row.rowid, recordColumns, row.values);
                                              });
    } catch (const DatabaseError& error) {
        // The list of tables reads no further (a write of the new database
        // that failed goes on up).
        if (!refusesRowOnly(error) && error.primaryResultCode() != SQLITE_CORRUPT && error.primaryResultCode() != SQLITE_NOTADB)
            throw;
        return 0;
    }
}

// The source table and columns a table of the new database is filled from,
// in the order of `targetColumns` (the new table's): the same, or for a
// full-text table with its own content, that content's shadow table, whose
// columns are "id" (the row number) and c0, c1, … in the full-text table's
// order. Its index is derived data, rebuilt as the rows go in, and a
// damaged one must cost no row: the full-text table itself is never read.
struct Reading {
    QString table;
    QStringList sourceColumns;
    QStringList targetColumns;
};

Reading readingFor(Database& source, const TableEntry& table, const QStringList& targetColumns)
{
    Reading reading;
    if (table.isVirtual()) {
        reading.table = table.name + QStringLiteral("_content");
        const QStringList content = columnsOf(source, reading.table);
        if (!content.contains(QLatin1String("id")))
            return {};
        reading.sourceColumns << QStringLiteral("id");
        reading.targetColumns << QStringLiteral("rowid");
        for (qsizetype i = 0; i < targetColumns.size(); ++i)
            if (const QString column = QStringLiteral("c%1").arg(i); content.contains(column)) {
                reading.sourceColumns << column;
                reading.targetColumns << targetColumns.at(i);
            }
        return reading;
    }
    reading.table = table.name;
    for (const QString& column : columnsOf(source, table.name))
        if (targetColumns.contains(column)) {
            reading.sourceColumns << column;
            reading.targetColumns << column;
        }
    return reading;
}

// With the list of tables unreadable, every row on the file's table leaves
// goes by the application's own schema (that of `target`) to the table it
// fits alone; a full-text table's own content into the full-text table.
void copyEveryLeaf(Database& target, const DatabasePages& pages, DamagedDatabase::Salvage& salvage)
{
    std::map<QString, DamagedDatabase::TableSalvage> byTable;
    std::map<QString, std::pair<QString, QStringList>> targets;
    for (const TableEntry& table : copiedTables(tablesOf(target))) {
        const QStringList columns = columnsOf(target, table.name);
        if (table.isVirtual()) {
            targets[table.name + QStringLiteral("_content")] = {table.name, columns};
        } else {
            targets[table.name] = {table.name, columns};
        }
        byTable[table.name].table = table.name;
    }
    QSet<QString> kept;
    for (const auto& [table, into] : targets)
        kept << table;
    salvage.unplaced += LostAndFound::rowsOfEveryLeaf(
        target, pages, kept, [&](const QString& table, const QStringList& recordColumns, DatabasePages::FoundRow&& row) {
            const auto found = targets.find(table);
            if (found == targets.end())
                return;
            const auto& [name, columns] = found->second;
            const bool fullText = name != table;
            QStringList named;
            QVariantList values;
            for (qsizetype i = 0; i < row.values.size() && i < recordColumns.size(); ++i) {
                QString column = recordColumns.at(i);
                if (fullText && column.startsWith(u'c'))
                    column = columns.value(column.mid(1).toInt());
                if (column.isEmpty())
                    continue;
                named << column;
                values << row.values.at(i);
            }
            DamagedDatabase::TableSalvage& result = byTable[name];
            switch (insertFound(target, name, row.rowid, named, values)) {
            case FoundInsert::Inserted:
                countInserted(result, values);
                break;
            case FoundInsert::Refused:
                ++result.lost;
                break;
            case FoundInsert::AlreadyBack:
                break;
            }
        });
    for (auto& [name, result] : byTable) {
        result.countUnchecked = true;
        salvage.tables.push_back(result);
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
    return total + unplaced;
}

bool DamagedDatabase::Salvage::lostIsEstimate() const
{
    return std::any_of(tables.begin(), tables.end(),
                       [](const TableSalvage& table) { return table.lostIsUpperBound || table.lostMore || table.countUnchecked; }) ||
           logCutShort || gaveUp || schemaUnread;
}

QString DamagedDatabase::Salvage::describe() const
{
    QStringList parts;
    for (const TableSalvage& table : tables) {
        QString lost = table.lostIsUpperBound ? QStringLiteral("at most %1 lost").arg(table.lost)
                                              : QStringLiteral("%1 lost").arg(table.lost);
        if (table.partial > 0)
            lost += QStringLiteral(" (%1 of them back in part)").arg(table.partial);
        if (table.lostMore)
            lost += QStringLiteral(" and an unknown number at its unreadable end");
        else if (table.countUnchecked)
            lost += QStringLiteral(", and perhaps more (no count to check against)");
        parts << QStringLiteral("%1: %2 back, %3").arg(table.table).arg(table.copied).arg(lost);
    }
    if (unplaced > 0)
        parts << QStringLiteral("%1 found rows that fit two tables alike lost").arg(unplaced);
    if (logCutShort)
        parts << QStringLiteral("the rows of the write-ahead log's commits past a damaged frame lost, uncounted");
    if (gaveUp)
        parts << QStringLiteral("gave up after %1 s, the rest left in the damaged file").arg(
                     timeLimit() ? double(timeLimit()->count()) / 1000 : double(salvageSeconds));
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
    const QString readingCopy = header::readingCopyPath(newPath);
    const auto removeReadingCopy = qScopeGuard([&] { removeDatabaseFiles(readingCopy); });
    Salvage salvage;
    // Everything the salvage does counts in its time, the choice of the page
    // size and the copy for a rebuilt header too.
    const auto started = Clock::now() - timeSpentBefore();
    const auto salvageDeadline = started + timeLimit().value_or(std::chrono::seconds(salvageSeconds));
    // The page size is chosen by what reads (a header may be damaged in its
    // page size alone, and SQLite then reads nothing or little); the file is
    // read as it is only where its header holds that size.
    const DatabasePages::PageSize pageSize = DatabasePages::readablePageSize(damagedPath, salvageDeadline);
    QString unreadable;
    std::optional<Source> source;
    if (pageSize.headerHasIt || pageSize.size == 0)
        source = openSource(damagedPath, &unreadable);
    if (!source && pageSize.size != 0) {
        QString copyFailure;
        switch (header::copyWithRebuiltHeader(damagedPath, readingCopy, pageSize.size, salvageDeadline, &copyFailure)) {
        case header::Copy::Made:
            source = openSource(readingCopy, unreadable.isEmpty() ? &unreadable : nullptr);
            salvage.headerRebuilt = source.has_value();
            break;
        case header::Copy::OutOfTime:
            // Nothing read: the new database is empty, and the salvage says
            // it gave up.
            salvage.gaveUp = true;
            if (unreadable.isEmpty())
                unreadable = QStringLiteral("its header is damaged, and the time ran out while it was copied to be read");
            break;
        case header::Copy::Failed:
            // With room, the copy would be made: the salvage waits for it.
            if (failure)
                *failure = copyFailure;
            return std::nullopt;
        }
    }
    try {
        // The rows go into the schema they were written in, so that later
        // migrations (which move rows between tables) carry them on; when
        // the damaged file no longer says which migrations it had, into the
        // current one.
        std::optional<QStringList> applied;
        if (source) {
            try {
                applied = DatabaseMigrator::appliedMigrations(*source->db);
            } catch (const DatabaseError&) {
            }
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
            DatabasePages pages(source ? source->path : damagedPath, pageSize.size);
            pages.setDeadline(salvageDeadline);
            salvage.logCutShort = pages.logCutShort();
            if (source)
                target.write([&](Database& db) {
                    QSet<QString> targetTables;
                    for (const TableEntry& table : tablesOf(db))
                        targetTables << table.name;
                    // Which pages each tree reaches, before any is read:
                    // a tree that reaches another's is not read by SQLite.
                    const DatabasePages::Unreached trees = pages.unreachedLeaves();
                    const auto rootOf = [&](const QString& table) {
                        try {
                            return quint32(source->db->fetchValue(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = ?"),
                                                                  {table})
                                               .toLongLong());
                        } catch (const DatabaseError&) {
                            return quint32(0);
                        }
                    };
                    std::vector<std::unique_ptr<TableWalk>> walks;
                    std::vector<DamagedDatabase::TableSalvage> unread;
                    for (const TableEntry& table : source->tables) {
                        if (!targetTables.contains(table.name))
                            continue;
                        const QStringList targetColumns = columnsOf(db, table.name);
                        std::unique_ptr<TableWalk> walk;
                        Reading reading;
                        try {
                            reading = readingFor(*source->db, table, targetColumns);
                            if (reading.table.isEmpty())
                                continue;
                            walk = std::make_unique<TableWalk>(*source->db, db, reading.table, reading.sourceColumns, table.name,
                                                               reading.targetColumns, salvageDeadline);
                        } catch (const DatabaseError&) {
                            // Not even the table's columns read: its rows are
                            // not known here, and stay in the kept copy.
                            DamagedDatabase::TableSalvage nothing;
                            nothing.table = table.name;
                            nothing.lostMore = true;
                            unread.push_back(nothing);
                            continue;
                        }
                        if (table.withoutRowid())
                            walk->runWhole();
                        else if (trees.sharingRoots.contains(rootOf(reading.table)))
                            walk->readOnlyPages();
                        else
                            walk->run();
                        walks.push_back(std::move(walk));
                    }
                    salvage.unplaced += copyRowsOutsideTrees(*source, pages, trees, walks);
                    for (const auto& walk : walks) {
                        // The cells of a tree that reaches another's are not
                        // all its own: only an intact index counts its rows.
                        const quint32 root = rootOf(walk->sourceTable());
                        walk->checkCount(pages, trees.sharingRoots.contains(root) ? 0 : root);
                        salvage.gaveUp = salvage.gaveUp || walk->gaveUp();
                        salvage.tables.push_back(walk->result());
                    }
                    salvage.tables.insert(salvage.tables.end(), unread.begin(), unread.end());
                    dropOrphans(db, salvage.tables);
                });
            else if (pageSize.size != 0)
                target.write([&](Database& db) { copyEveryLeaf(db, pages, salvage); });
            salvage.gaveUp = salvage.gaveUp || pages.gaveUp();
            if (!source) {
                if (salvage.copied() > 0 || salvage.gaveUp)
                    salvage.schemaUnread = unreadable;
                else
                    salvage.nothingRead = unreadable;
            }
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

QString DamagedDatabase::finishedSalvagePath(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + u'/' + info.completeBaseName() + QStringLiteral("-salvaged.sqlite");
}

std::optional<DamagedDatabase::Salvage> DamagedDatabase::makeSalvage(const QString& path, const DatabaseMigrator& migrator,
                                                                     QString* failure)
{
    const QString building = salvagePath(path);
    const QString finished = finishedSalvagePath(path);
    std::optional<Salvage> salvage = copyReadableRows(path, building, migrator, failure);
    if (!salvage)
        return std::nullopt;
    // The new file stands alone: no log or index of it is carried along.
    for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
        QFile::remove(building + suffix);
    // On the disk before it is called finished, and the name after it; an
    // older finished copy is replaced, as this one was made later.
    QString why;
    if (syncToDisk(building, false, &why) &&
        ::rename(QFile::encodeName(building).constData(), QFile::encodeName(finished).constData()) != 0)
        why = QStringLiteral("could not rename %1: %2").arg(building, errnoText());
    if (!why.isEmpty()) {
        if (failure)
            *failure = why;
        removeDatabaseFiles(building);
        return std::nullopt;
    }
    syncToDisk(folderOf(path), true, nullptr);
    reachStep(QStringLiteral("finished"));
    return salvage;
}

std::optional<QString> DamagedDatabase::putSalvageInPlace(const QString& path, const QDateTime& now, QString* failure,
                                                          bool allRowsBack)
{
    const QString finished = finishedSalvagePath(path);
    const QByteArray name = QFile::encodeName(path);
    QString kept;
    bool keptNow = false;
    struct stat status {};
    if (::lstat(name.constData(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            if (failure)
                *failure = path + QStringLiteral(" is not a plain file");
            return std::nullopt;
        }
        // Kept already by a try that was stopped before the new file took
        // its place: its log may still have to follow it.
        const std::optional<QString> earlier = status.st_nlink > 1 ? keptCopyOf(path, status) : std::nullopt;
        // Or, without links, stopped between moving its log aside and
        // moving the file after it: the file follows now. (Its log gone
        // from here, nothing else leaves a kept log without its file.)
        const std::vector<KeptCopy> halfKept = earlier || QFileInfo::exists(path + QStringLiteral("-wal"))
                                                   ? std::vector<KeptCopy>{}
                                                   : keptCopiesOf(path, true);
        if (earlier) {
            if (!moveCompanions(path, *earlier, failure))
                return std::nullopt;
            kept = *earlier;
        } else if (!halfKept.empty()) {
            kept = halfKept.back().path;
            if (!moveCompanions(path, kept, failure))
                return std::nullopt;
            if (::rename(name.constData(), QFile::encodeName(kept).constData()) != 0) {
                if (failure)
                    *failure = QStringLiteral("could not keep %1 as %2: %3").arg(path, kept, errnoText());
                return std::nullopt;
            }
        } else {
            const std::optional<QString> aside = keepAside(path, now, failure, allRowsBack);
            if (!aside)
                return std::nullopt;
            kept = *aside;
            keptNow = true;
        }
    } else if (errno != ENOENT) {
        if (failure)
            *failure = QStringLiteral("could not look at %1: %2").arg(path, errnoText());
        return std::nullopt;
    } else {
        // Nothing in place, but a log left there would be read with the
        // new file: it goes aside too.
        const std::optional<QString> aside = keepAside(path, now, failure);
        if (!aside)
            return std::nullopt;
        if (anyDatabaseFileAt(*aside))
            kept = *aside;
    }
    syncToDisk(folderOf(path), true, nullptr);
    reachStep(QStringLiteral("kept aside"));
    if (::rename(QFile::encodeName(finished).constData(), name.constData()) != 0) {
        if (failure)
            *failure = QStringLiteral("could not rename %1 to %2: %3").arg(finished, path, errnoText());
        // Back as it was; the finished salvage waits for the next try.
        if (keptNow && ::lstat(name.constData(), &status) == 0) {
            moveCompanions(kept, path, nullptr);
            ::unlink(QFile::encodeName(kept).constData());
        }
        return std::nullopt;
    }
    syncToDisk(folderOf(path), true, nullptr);
    return kept;
}

bool DamagedDatabase::looksLikeDatabase(const QString& path)
{
    // Never opened otherwise: a FIFO would hold the launch up.
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.read(16) == QByteArray("SQLite format 3", 16))
        return true;
    file.close();
    return DatabasePages::pagesLookLikeDatabase(path);
}

void DamagedDatabase::setStepHook(std::function<void(const QString& step)> hook)
{
    stepHook() = std::move(hook);
}

void DamagedDatabase::setTimeLimit(std::optional<std::chrono::milliseconds> limit)
{
    timeLimit() = limit;
}

void DamagedDatabase::setTimeSpentBefore(std::chrono::milliseconds spent)
{
    timeSpentBefore() = spent;
}

void DamagedDatabase::setLinksRefused(bool refused)
{
    linksRefused() = refused;
}
