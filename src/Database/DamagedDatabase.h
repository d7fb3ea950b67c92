#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class DatabaseMigrator;

// Where a database file found damaged is kept for recovery, and how the rows
// that still read come back from it.
class DamagedDatabase {
public:
    // Keeps the database at `path` also under the first free
    // "<name>-damaged-<date>-<time>[-n][-all-rows-back].sqlite" in the same
    // folder (the mark when `allRowsBack`: every row of it is in the
    // database that replaces it): the file through a second name (a hard
    // link; a move where the file system has no links), so that it stays at
    // `path` until a new file replaces it in one step, and its -wal and -shm
    // files moved there with their suffixes, so that SQLite still reads them
    // together and none of them is read with the new file. Never replaces an
    // earlier copy. Returns the new path, or nothing (and why in `failure`)
    // when everything stayed as it was.
    static std::optional<QString> keepAside(const QString& path, const QDateTime& now, QString* failure,
                                            bool allRowsBack = false);

    // How many of the newest kept copies stay whatever they hold.
    static constexpr int keptCopiesLimit = 3;
    // Removes, with their companions, the kept copies of `path` older than
    // the newest keptCopiesLimit whose every row came back; one whose
    // salvage lost rows is the only place left of those rows, and stays.
    // Returns the paths removed.
    static QStringList removeSurplusCopies(const QString& path);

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
        // Of the lost, rows that came back with a part that no longer reads
        // (zeros where their text was, as a zeroed overflow page leaves it):
        // in the new database, but not whole.
        qint64 partial = 0;
        bool lostIsUpperBound = false;
        bool lostMore = false;
        // Neither an intact index nor the table's pages gave a count to
        // check what came back against: more may be lost.
        bool countUnchecked = false;
    };
    struct Salvage {
        std::vector<TableSalvage> tables;
        qint64 copied() const;
        qint64 lost() const;
        // Whether lost() is an estimate rather than a count.
        bool lostIsEstimate() const;
        // "event: 2987 back, 13 lost; note: 4 back, at most 2 lost; …"
        QString describe() const;
        // The damaged file's header was unreadable; the rows were read
        // through a copy with a header made from the file's own pages.
        bool headerRebuilt = false;
        // Not even the list of its tables could be read (why): the new
        // database is empty.
        std::optional<QString> nothingRead;
        // The list of tables could not be read (why): the rows were read
        // from the file's leaf pages by the tables of the application's own
        // schema, those that fit one of them alone; how many were lost is
        // not known.
        std::optional<QString> schemaUnread;
        // Rows found outside every tree that fitted two tables alike: they
        // went into neither, and stay in the kept copy.
        qint64 unplaced = 0;
        // The write-ahead log held committed frames past a damaged one (or
        // its header was damaged),
        // which SQLite does not read: their rows are lost, uncounted.
        bool logCutShort = false;
        // The salvage ran out of its time (salvageSeconds) and copied no
        // further; the rest stays in the kept copy.
        bool gaveUp = false;
        // Made by an earlier launch that was stopped before it put the new
        // database in place; what came back is not known here.
        bool madeEarlier = false;
        // Every row of the damaged file is known to be in the new database.
        bool allRowsBack() const
        {
            return !madeEarlier && !nothingRead && !schemaUnread && lost() == 0 && !lostIsEstimate() && unplaced == 0 &&
                   !logCutShort && !gaveUp;
        }
    };

    // The file a salvage of `path` is built in before it takes its place.
    static QString salvagePath(const QString& path);
    // The same file once it is whole: a file by this name is never partial.
    static QString finishedSalvagePath(const QString& path);

    // Builds the new database for the damaged one at `path` (see
    // copyReadableRows), flushes it to the disk and marks it finished. The
    // damaged file is left as it is. Nothing (and why in `failure`, the
    // partial file removed) when the new database could not be written.
    static std::optional<Salvage> makeSalvage(const QString& path, const DatabaseMigrator& migrator, QString* failure);

    // Puts the finished salvage of `path` in its place: keeps what is at
    // `path` aside (see keepAside, marked with `allRowsBack`; a copy kept by
    // an interrupted earlier try is found again and completed), then renames the new file over `path` and flushes the
    // folder, so that `path` holds either the damaged file or the whole new
    // one at every moment. Returns where the damaged file was kept (empty
    // when nothing was at `path`), or nothing (and why in `failure`) with
    // the damaged file back in place and the finished salvage left for the
    // next try.
    static std::optional<QString> putSalvageInPlace(const QString& path, const QDateTime& now, QString* failure,
                                                    bool allRowsBack = false);

    // Whether the file at `path` is a SQLite database, damaged or not: its
    // header says so, or its pages lay out as tree pages of some page size.
    // A file of anything else gets no salvage.
    static bool looksLikeDatabase(const QString& path);

    // Test seam: called with "finished" once the salvage is marked finished,
    // with "log kept aside" between moving the damaged file's log and the
    // file itself (without links), and with "kept aside" just before the
    // salvage replaces the damaged file, so a test can stop the process
    // there.
    static void setStepHook(std::function<void(const QString& step)> hook);
    // Test seam: keeps files aside as on a file system without hard links.
    static void setLinksRefused(bool refused);

    // Makes a new database at `newPath` (replacing a leftover of an
    // interrupted salvage) with the schema `migrator` builds, and copies into
    // it every row of every table of `damagedPath` that still reads, each
    // table walked in row-number order and past the parts that fail, then
    // the rows on every leaf of a table whose walk met damage, those its
    // tree no longer reaches too (see LostAndFound). A table whose tree
    // reaches a page of another tree is read from its leaves alone, each
    // row to the table it fits. The full-text indexes are rebuilt from the rows, not
    // copied, and a full-text table with its own content is filled from
    // that content, never read itself. What came back of each table is
    // checked against an intact index of it or the cells its pages hold.
    // The damaged file is opened read-only and left as it is.
    // Returns what came back, or nothing (and why in `failure`, the new file
    // removed) when the new database could not be written (the disk full).
    // The file is read with the page size under which its tables hold the
    // most rows (see DatabasePages::readablePageSize); where its header does
    // not hold that size or cannot be read, the rows are read from a copy
    // of the file with a rebuilt header (that page size, the page count from
    // the file's length). When the list of tables does not read, the rows
    // on the file's table leaves go by the current schema to the tables
    // they fit (`schemaUnread`); only when nothing comes back that way is
    // the new database empty (`nothingRead`). Past salvageSeconds it stops
    // where it is (`gaveUp`).
    static std::optional<Salvage> copyReadableRows(const QString& damagedPath, const QString& newPath,
                                                   const DatabaseMigrator& migrator, QString* failure);

    // Removes the database file and its -wal, -shm and -journal companions.
    static void removeDatabaseFiles(const QString& path);

    // Rows read at a time: a batch that meets damage is read again in halves
    // down to single rows, so a small batch costs little to re-read, while
    // 256 makes the per-statement cost negligible next to the rows.
    static constexpr int salvageBatchRows = 256;
    // How long a whole salvage may take: it runs while the launch waits, and
    // a file made or damaged to keep it busy must not hold every launch up.
    // Past it the salvage stops where it is and says so (Salvage::gaveUp).
    // It is the only bound: no table's rows are given up earlier because
    // other work came first.
    static constexpr int salvageSeconds = 120;
    // Test seam: another limit than salvageSeconds (nothing: the default).
    static void setTimeLimit(std::optional<std::chrono::milliseconds> limit);
    // Test seam: salvages start as if `spent` of their time had gone on
    // work before them.
    static void setTimeSpentBefore(std::chrono::milliseconds spent);
};
