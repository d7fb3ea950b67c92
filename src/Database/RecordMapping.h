/*
 * Builds SQL text from a record type's static names and its encode() map, and turns fetched rows
 * back into records through T::decode. Each function grows the statement and its list of values
 * side by side, because SQLite matches values to question marks purely by position. The functions
 * lean on each other: fetchOne is fetchAll with a limit of one, save tries update before insert,
 * and update falls back on fetchCount when there is nothing to set.
 */
#pragma once

#include "Database.h"

#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

// Maps record types to their tables by column name. A record type provides
//   static QString databaseTableName();
//   static QStringList primaryKeyColumns();     // e.g. {"id"}
//   QVariantMap encode() const;                 // column -> value, every column
//   static T decode(const Row& row);
// Filters and orders are SQL fragments written by the caller's code; every
// value reaches SQLite as a bound argument.
namespace Records {

// Doubles each quote inside the name before wrapping it, so a"b becomes "a""b" and cannot end the
// identifier early. Quoting also lets a table or column carry the name of an SQL keyword.
inline QString quoted(const QString& identifier)
{
    QString escaped = identifier;
    escaped.replace('"', QLatin1String("\"\""));
    return '"' + escaped + '"';
}

template <class T>
std::vector<T> fetchAll(Database& db, const QString& where = {}, const QVariantList& arguments = {},
                        const QString& orderBy = {}, int limit = -1, int offset = 0)
{
    QString sql = "SELECT * FROM " + quoted(T::databaseTableName());
    if (!where.isEmpty())
        sql += " WHERE " + where;
    if (!orderBy.isEmpty())
        sql += " ORDER BY " + orderBy;
    // A copy, since the limit and offset have to be appended after the filter's own arguments:
    // their marks come last in the statement.
    QVariantList args = arguments;
    // A negative limit means every row, and the offset is then ignored. A limit of 0 is a real
    // limit and gives no records.
    if (limit >= 0) {
        sql += " LIMIT ? OFFSET ?";
        args << limit << offset;
    }
    std::vector<T> records;
    for (const Row& row : db.fetchAll(sql, args))
        records.push_back(T::decode(row));
    return records;
}

template <class T>
std::optional<T> fetchOne(Database& db, const QString& where = {}, const QVariantList& arguments = {},
                          const QString& orderBy = {})
{
    auto records = fetchAll<T>(db, where, arguments, orderBy, 1);
    if (records.empty())
        return std::nullopt;
    return std::move(records.front());
}

template <class T>
qint64 fetchCount(Database& db, const QString& where = {}, const QVariantList& arguments = {})
{
    QString sql = "SELECT COUNT(*) FROM " + quoted(T::databaseTableName());
    if (!where.isEmpty())
        sql += " WHERE " + where;
    return db.fetchValue(sql, arguments).toLongLong();
}

template <class T>
void insert(Database& db, const T& record, const QString& conflict = {})
{
    const QVariantMap columns = record.encode();
    QStringList names;
    QStringList marks;
    QVariantList values;
    // One pass fills all three lists, so the nth mark, name and value belong together: {a: 1, b:
    // 2} gives ("a", "b") VALUES (?, ?) with 1, 2.
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        names << quoted(it.key());
        marks << QStringLiteral("?");
        values << it.value();
    }
    // The conflict word goes into the statement as it stands: "REPLACE" gives INSERT OR REPLACE.
    // Without one, a clash with an existing key is an error of the plain INSERT.
    const QString verb = conflict.isEmpty() ? QStringLiteral("INSERT") : "INSERT OR " + conflict;
    db.execute(verb + " INTO " + quoted(T::databaseTableName()) + " (" + names.join(", ") + ") VALUES (" +
                   marks.join(", ") + ")",
               values);
}

// Updates the row with the record's primary key; returns whether one existed.
template <class T>
bool update(Database& db, const T& record)
{
    const QVariantMap columns = record.encode();
    const QStringList keys = T::primaryKeyColumns();
    QStringList assignments;
    QVariantList values;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        // Key columns only select the row; they are left out of SET, so an update cannot change a
        // record's key.
        if (keys.contains(it.key()))
            continue;
        assignments << quoted(it.key()) + " = ?";
        values << it.value();
    }
    QStringList conditions;
    // The key values must follow the assigned ones, as the WHERE marks stand after the SET marks.
    for (const QString& key : keys) {
        conditions << quoted(key) + " = ?";
        values << columns.value(key);
    }
    // A record made of key columns alone would give an empty SET, which is not valid SQL. Counting
    // the matching row answers the same question, and the values then hold just the keys.
    if (assignments.isEmpty())
        return fetchCount<T>(db, conditions.join(" AND "), values) > 0;
    db.execute("UPDATE " + quoted(T::databaseTableName()) + " SET " + assignments.join(", ") + " WHERE " +
                   conditions.join(" AND "),
               values);
    return db.changesCount() > 0;
}

// Updates the row when it exists, inserts it otherwise.
template <class T>
void save(Database& db, const T& record)
{
    if (!update(db, record))
        insert(db, record);
}

// Finds the row by its primary key alone, so the record's other fields need not match what is
// stored. Returns whether a row was deleted.
template <class T>
bool deleteRecord(Database& db, const T& record)
{
    const QVariantMap columns = record.encode();
    QStringList conditions;
    QVariantList values;
    for (const QString& key : T::primaryKeyColumns()) {
        conditions << quoted(key) + " = ?";
        values << columns.value(key);
    }
    db.execute("DELETE FROM " + quoted(T::databaseTableName()) + " WHERE " + conditions.join(" AND "), values);
    return db.changesCount() > 0;
}

} // namespace Records
