#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

class DatabaseMigrator;

// Where a database file found damaged is kept for recovery, and how the rows
// that still read come back from it.
class DamagedDatabase {
public:
    // Moves the file and the -wal and -shm files beside it to the first free
    // "<name>-damaged-<date>-<time>[-n].sqlite" in the same folder, keeping
    // the companions' suffixes so that SQLite still reads them together.
    // Never replaces an earlier copy. Returns the new path, or nothing (and
    // why in `failure`) when the files stayed where they were.
    static std::optional<QString> keepAside(const QString& path, const QDateTime& now, QString* failure);

    // What came back of one table.
    struct TableSalvage {
        QString table;
        qint64 copied = 0;
        // Rows that did not come back. Counted one by one where they were
        // read but refused, and through an intact index of the table where a
        // part of it could not be read; without such an index, as the span
        // of row numbers that part covers (`lostIsUpperBound`), and at the
        // end of the table not at all (`lostMore`).
        qint64 lost = 0;
        bool lostIsUpperBound = false;
        bool lostMore = false;
    };
    struct Salvage {
        std::vector<TableSalvage> tables;
        qint64 copied() const;
        qint64 lost() const;
        // Whether lost() is an estimate rather than a count.
        bool lostIsEstimate() const;
        // "event: 2987 back, 13 lost; note: 4 back, at most 2 lost; …"
        QString describe() const;
    };

    // The file a salvage of `path` is built in before it takes its place.
    static QString salvagePath(const QString& path);

    // Makes a new database at `newPath` (replacing a leftover of an
    // interrupted salvage) with the schema `migrator` builds, and copies into
    // it every row of every table of `damagedPath` that still reads, each
    // table walked in row-number order and past the parts that fail; the
    // full-text indexes are rebuilt from the rows, not copied. The damaged
    // file is opened read-only and left as it is. Returns what came back, or
    // nothing (and why in `failure`, the new file removed) when the new
    // database could not be made: no schema readable, the disk full.
    static std::optional<Salvage> copyReadableRows(const QString& damagedPath, const QString& newPath,
                                                   const DatabaseMigrator& migrator, QString* failure);

    // Removes the database file and its -wal, -shm and -journal companions.
    static void removeDatabaseFiles(const QString& path);

    // Rows read at a time: a batch that meets damage is read again in halves
    // down to single rows, so a small batch costs little to re-read, while
    // 256 makes the per-statement cost negligible next to the rows.
    static constexpr int salvageBatchRows = 256;
    // How long the search for where a table becomes readable again may take
    // in all. A probe costs a few page reads, so this allows thousands of
    // damaged places; every access of the application waits while the
    // salvage runs, so past it the rest of a table counts as lost.
    static constexpr int damageSearchSeconds = 30;
};
