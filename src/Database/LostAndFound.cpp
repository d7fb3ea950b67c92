#include "LostAndFound.h"

#include "Database.h"

#include <QRegularExpression>

namespace {

// A column as the table's records hold it.
struct RecordColumn {
    enum class Affinity { Text, Blob, Numeric };
    QString name;
    Affinity affinity = Affinity::Numeric;
    bool notNull = false;
    bool defaulted = false;
    // The INTEGER PRIMARY KEY, which a record holds as NULL: its value is
    // the row number.
    bool rowNumber = false;
};

// The columns of `table` in record order, with the affinity SQLite gives
// each declared type.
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
        const QString type = row.text(QStringLiteral("type")).toUpper();
        RecordColumn column;
        column.name = row.text(QStringLiteral("name"));
        if (type.contains(QLatin1String("INT")))
            column.affinity = RecordColumn::Affinity::Numeric;
        else if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) || type.contains(QLatin1String("TEXT")))
            column.affinity = RecordColumn::Affinity::Text;
        else if (type.isEmpty() || type.contains(QLatin1String("BLOB")))
            column.affinity = RecordColumn::Affinity::Blob;
        column.notNull = row.integer(QStringLiteral("notnull")) != 0;
        column.defaulted = !row.isNull(QStringLiteral("dflt_value"));
        column.rowNumber = rowNumberColumn && row.integer(QStringLiteral("pk")) > 0;
        columns.push_back(column);
    }
    return columns;
}

// How well a record of `values` fits a row of a table of `columns`: -1 where
// it cannot be one (more values than columns, a column without a default
// missing, a value where the row number goes, NULL where the table refuses
// it, anything but text in a text column), otherwise the number of values
// stored as their column prefers them, and more for a record that fills
// every column, as a row written since the table's last new column does.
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
        if (column.rowNumber)
            return -1;
        const int kind = value.typeId();
        switch (column.affinity) {
        case RecordColumn::Affinity::Text:
            if (kind != QMetaType::QString)
                return -1;
            ++score;
            break;
        case RecordColumn::Affinity::Blob:
            score += kind == QMetaType::QByteArray ? 1 : 0;
            break;
        case RecordColumn::Affinity::Numeric:
            score += kind == QMetaType::LongLong || kind == QMetaType::Double ? 1 : 0;
            break;
        }
    }
    return score;
}

} // namespace

std::vector<LostAndFound::TableRows> LostAndFound::rowsByTable(Database& source, const QString& path, int pageSize,
                                                               const QSet<QString>& damagedTables)
{
    const DatabasePages::Unreached unreached = DatabasePages(path, pageSize).rowsOutsideTrees();
    if (unreached.rows.empty())
        return {};
    struct Owner {
        std::vector<RecordColumn> columns;
        TableRows found;
    };
    std::vector<Owner> owners;
    const auto addOwner = [&](const QString& table) {
        Owner owner{recordColumnsOf(source, table), {table, {}, {}}};
        for (const RecordColumn& column : owner.columns)
            owner.found.recordColumns << (column.rowNumber ? QString() : column.name);
        owners.push_back(std::move(owner));
    };
    // The list of tables is a table too: its rows are no one else's.
    if (unreached.brokenRoots.contains(1))
        addOwner(QStringLiteral("sqlite_master"));
    static const QRegularExpression withoutRowid(QStringLiteral("\\bWITHOUT\\s+ROWID\\b"), QRegularExpression::CaseInsensitiveOption);
    for (const Row& row : source.fetchAll(QStringLiteral("SELECT name, sql, rootpage FROM sqlite_master "
                                                         "WHERE type = 'table' AND rootpage > 1"))) {
        const QString table = row.text(QStringLiteral("name"));
        // A table without row numbers keeps its rows in an index tree.
        if (withoutRowid.match(row.text(QStringLiteral("sql"))).hasMatch())
            continue;
        if (unreached.brokenRoots.contains(quint32(row.integer(QStringLiteral("rootpage")))) || damagedTables.contains(table))
            addOwner(table);
    }
    for (const DatabasePages::FoundRow& row : unreached.rows) {
        Owner* best = nullptr;
        int bestFit = -1;
        bool tied = false;
        for (Owner& owner : owners) {
            const int fit = fitOf(owner.columns, row.values);
            if (fit > bestFit) {
                best = &owner;
                bestFit = fit;
                tied = false;
            } else if (fit == bestFit && fit >= 0) {
                tied = true;
            }
        }
        if (best && !tied)
            best->found.rows.push_back(row);
    }
    std::vector<TableRows> byTable;
    for (Owner& owner : owners)
        if (!owner.found.rows.empty())
            byTable.push_back(std::move(owner.found));
    return byTable;
}
