#include "LostAndFound.h"

#include "Database.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

// A column as the table's records hold it.
struct RecordColumn {
    // What the declared type lets the column hold, as this application
    // writes it: a DATETIME column holds dates as text, a BOOLEAN one 0 or
    // 1; a column without a type holds anything.
    enum class Kind { Text, Integer, Real, Boolean, DateTime, Any };
    QString name;
    Kind kind = Kind::Any;
    bool notNull = false;
    bool defaulted = false;
    // The INTEGER PRIMARY KEY, which a record holds as NULL: its value is
    // the row number.
    bool rowNumber = false;
};

RecordColumn::Kind kindOf(const QString& declared)
{
    const QString type = declared.toUpper();
    if (type.contains(QLatin1String("DATE")) || type.contains(QLatin1String("TIME")))
        return RecordColumn::Kind::DateTime;
    if (type.contains(QLatin1String("BOOL")))
        return RecordColumn::Kind::Boolean;
    if (type.contains(QLatin1String("INT")))
        return RecordColumn::Kind::Integer;
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) || type.contains(QLatin1String("TEXT")))
        return RecordColumn::Kind::Text;
    if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("FLOA")) || type.contains(QLatin1String("DOUB")))
        return RecordColumn::Kind::Real;
    return RecordColumn::Kind::Any;
}

// The columns of `table` in record order.
std::vector<RecordColumn> recordColumnsOf(Database& db, const QString& table)
{
    // An INTEGER PRIMARY KEY column is the row number itself.
    const auto keys = db.fetchAll(QStringLiteral("SELECT type FROM pragma_table_info(?) WHERE pk > 0"), {table});
    const bool rowNumberColumn =
        keys.size() == 1 && keys.front().text(QStringLiteral("type")).compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
    std::vector<RecordColumn> columns;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) "
                                                     "ORDER BY cid"),
                                      {table})) {
        RecordColumn column;
        column.name = row.text(QStringLiteral("name"));
        column.kind = kindOf(row.text(QStringLiteral("type")));
        column.notNull = row.integer(QStringLiteral("notnull")) != 0;
        column.defaulted = !row.isNull(QStringLiteral("dflt_value"));
        column.rowNumber = rowNumberColumn && row.integer(QStringLiteral("pk")) > 0;
        columns.push_back(column);
    }
    return columns;
}

bool fitsKind(RecordColumn::Kind kind, const QVariant& value)
{
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[ T]\\d{2}:\\d{2}"));
    const int type = value.typeId();
    switch (kind) {
    case RecordColumn::Kind::Text:
        return type == QMetaType::QString;
    case RecordColumn::Kind::Integer:
        return type == QMetaType::LongLong;
    case RecordColumn::Kind::Real:
        return type == QMetaType::Double || type == QMetaType::LongLong;
    case RecordColumn::Kind::Boolean:
        return type == QMetaType::LongLong && (value.toLongLong() == 0 || value.toLongLong() == 1);
    case RecordColumn::Kind::DateTime:
        return type == QMetaType::QString && date.match(value.toString()).hasMatch();
    case RecordColumn::Kind::Any:
        return true;
    }
    return false;
}

// How well a record of `values` fits a row of a table of `columns`: -1 where
// it cannot be one (more values than columns, a column without a default
// missing, a value where the row number goes, NULL where the table refuses
// it, a value its column's declared type does not hold), otherwise the
// number of values, and more for a record that fills every column, as a row
// written since the table's last new column does.
int fitOf(const std::vector<RecordColumn>& columns, const QVariantList& values)
{
    if (size_t(values.size()) > columns.size())
        return -1;
    int score = size_t(values.size()) == columns.size() ? int(columns.size()) : 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const RecordColumn& column = columns[i];
        if (qsizetype(i) >= values.size()) {
            if (column.notNull && !column.defaulted && !column.rowNumber)
                return -1;
            continue;
        }
        const QVariant& value = values.at(qsizetype(i));
        if (!value.isValid()) {
            if (column.notNull && !column.rowNumber)
                return -1;
            ++score;
            continue;
        }
        if (column.rowNumber || !fitsKind(column.kind, value))
            return -1;
        ++score;
    }
    return score;
}

struct Owner {
    QString table;
    std::vector<RecordColumn> columns;
    QStringList recordColumns;
    // Filled from other tables (a full-text index's own tables): its
    // records are rebuilt, never taken from the file.
    bool derived = false;
};

Owner ownerOf(Database& db, const QString& table, bool derived = false)
{
    Owner owner{table, recordColumnsOf(db, table), {}, derived};
    for (const RecordColumn& column : owner.columns)
        owner.recordColumns << (column.rowNumber ? QString() : column.name);
    return owner;
}

bool withoutRowid(const QString& sql)
{
    static const QRegularExpression pattern(QStringLiteral("\\bWITHOUT\\s+ROWID\\b"), QRegularExpression::CaseInsensitiveOption);
    return pattern.match(sql).hasMatch();
}

// Hands each row of `leaves` to the owner it fits alone; the count of rows
// that fitted two alike. The tables rebuilt from others do not take part in
// the choice (their untyped columns would fit anything): a row that fits
// one of them better than every other table is theirs, and goes nowhere
// uncounted.
qint64 handOut(const DatabasePages& pages, const std::vector<quint32>& leaves, const std::vector<Owner>& owners,
               const LostAndFound::Handler& onRow)
{
    qint64 unplaced = 0;
    if (owners.empty())
        return 0;
    for (const quint32 leaf : leaves)
        pages.rowsOn(leaf, [&](DatabasePages::FoundRow&& row) {
            const Owner* best = nullptr;
            int bestFit = -1;
            int derivedFit = -1;
            bool tied = false;
            for (const Owner& owner : owners) {
                const int fit = fitOf(owner.columns, row.values);
                if (owner.derived) {
                    derivedFit = std::max(derivedFit, fit);
                    continue;
                }
                if (fit > bestFit) {
                    best = &owner;
                    bestFit = fit;
                    tied = false;
                } else if (fit == bestFit && fit >= 0) {
                    tied = true;
                }
            }
            if (derivedFit > bestFit)
                return;
            if (best && !tied)
                onRow(best->table, best->recordColumns, std::move(row));
            else if (tied)
                ++unplaced;
        });
    return unplaced;
}

} // namespace

qint64 LostAndFound::rowsOutsideTrees(Database& source, const DatabasePages& pages, const DatabasePages::Unreached& trees,
                                      const QSet<QString>& keptTables, const QSet<QString>& damagedTables, const Handler& onRow)
{
    std::vector<Owner> owners;
    // The list of tables is a table too: its rows are no one else's.
    if (trees.brokenRoots.contains(1))
        owners.push_back(ownerOf(source, QStringLiteral("sqlite_master")));
    QHash<quint32, Owner> byRoot;
    qint64 unplaced = 0;
    for (const Row& row : source.fetchAll(QStringLiteral("SELECT name, sql, rootpage FROM sqlite_master "
                                                         "WHERE type = 'table' AND rootpage > 1"))) {
        const QString table = row.text(QStringLiteral("name"));
        // A table without row numbers keeps its rows in an index tree.
        if (withoutRowid(row.text(QStringLiteral("sql"))))
            continue;
        const quint32 root = quint32(row.integer(QStringLiteral("rootpage")));
        const Owner owner = ownerOf(source, table, !keptTables.contains(table));
        byRoot.insert(root, owner);
        if (!trees.brokenRoots.contains(root) && !damagedTables.contains(table))
            continue;
        owners.push_back(owner);
        if (owner.derived)
            continue;
        // Where the walk of a damaged table could not go on, its leaves are
        // read one by one, those its tree still reaches as well: no intact
        // leaf is left behind however the damage lies. A row that does not
        // fit the table is not its own.
        std::vector<quint32> ownLeaves;
        for (const quint32 leaf : trees.treeLeaves.value(root))
            if (!trees.sharedBy.contains(leaf))
                ownLeaves.push_back(leaf);
        unplaced += handOut(pages, ownLeaves, {owner}, onRow);
    }
    // A leaf two trees reach goes, row by row, to the one of their tables
    // whose columns the row fits alone.
    for (auto it = trees.sharedBy.cbegin(); it != trees.sharedBy.cend(); ++it) {
        std::vector<Owner> sharing;
        for (const quint32 root : it.value())
            if (const auto owner = byRoot.constFind(root); owner != byRoot.cend())
                sharing.push_back(*owner);
        unplaced += handOut(pages, {it.key()}, sharing, onRow);
    }
    return unplaced + handOut(pages, trees.leaves, owners, onRow);
}

qint64 LostAndFound::rowsOfEveryLeaf(Database& schema, const DatabasePages& pages, const QSet<QString>& keptTables, const Handler& onRow)
{
    const DatabasePages::Unreached unreached = pages.unreachedLeaves(true);
    std::vector<Owner> owners{ownerOf(schema, QStringLiteral("sqlite_master"))};
    for (const Row& row : schema.fetchAll(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND rootpage > 1")))
        if (!withoutRowid(row.text(QStringLiteral("sql"))))
            owners.push_back(ownerOf(schema, row.text(QStringLiteral("name")), !keptTables.contains(row.text(QStringLiteral("name")))));
    return handOut(pages, unreached.leaves, owners, onRow);
}
