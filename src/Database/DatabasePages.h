#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// A SQLite database file read page by page, without SQLite, where a salvage
// needs more than SQLite gives: the page size when the header no longer
// tells it, and the rows on table pages that a damaged tree no longer
// reaches (what SQLite's own recovery gathers as lost and found). The
// system's SQLite does not export that recovery; the file format is
// documented and stable (the file's since 2004, the log's since 2010), and a
// salvage needs only its tree pages, records, overflow chains, free list and
// log frames, so reading them here costs less than building and keeping a
// second SQLite beside the system's. A file may be damaged or made to keep
// a reader busy, so the reader is bounded by what the file holds: pages
// past its length (or in a sparse file's holes) are not read, each page is
// laid out once, an overflow chain never comes back to a page, and rows are
// handed on one at a time.
class DatabasePages {
public:
    static constexpr int headerSize = 100;

    // The file at `path` read as pages of `pageSize` bytes, each as last
    // committed to its write-ahead log ("-wal") when the log holds it in
    // pages of that size. A file that cannot be read has no pages.
    DatabasePages(const QString& path, int pageSize);
    ~DatabasePages();
    DatabasePages(const DatabasePages&) = delete;
    DatabasePages& operator=(const DatabasePages&) = delete;

    quint32 pageCount() const { return m_pageCount; }

    // The rows of the tables the list of tables names, counted on the leaf
    // pages their trees reach: how much of the file reads with this page
    // size.
    qint64 rowsInTables() const;

    struct FoundRow {
        qint64 rowid = 0;
        // One value per column the record holds: NULL as an invalid QVariant,
        // otherwise qint64, double, QString or QByteArray.
        QVariantList values;
    };
    struct Unreached {
        // The roots of the trees with a page that does not lay out as one:
        // the trees those rows may have belonged to.
        QSet<quint32> brokenRoots;
        // The table leaf pages outside every tree and the free list (with
        // `everyLeaf`, outside the free list only).
        std::vector<quint32> leaves;
        // The table leaf pages each tree reaches, by its root.
        QHash<quint32, std::vector<quint32>> treeLeaves;
        // Pages reached from two or more trees (a page of one written over a
        // page of another, as a misdirected or stale write leaves it), with
        // the roots of those trees. A page belongs to one tree only: such a
        // page is the damage of every tree but the one whose rows it holds.
        QHash<quint32, QList<quint32>> sharedBy;
        // The roots of the trees that reach a page of another tree.
        QSet<quint32> sharingRoots;
    };
    // Walks every tree the list of tables names and the free list, then
    // lists the table leaf pages none of them reaches. With `everyLeaf`, for
    // a list of tables that cannot be trusted, no tree is walked.
    Unreached unreachedLeaves(bool everyLeaf = false) const;
    // Hands the rows on a table leaf page to `onRow`, each whole with its
    // overflow chain, one at a time: a file made to hold the same huge row
    // many times costs no more memory than one of them.
    void rowsOn(quint32 leaf, const std::function<void(FoundRow&&)>& onRow) const;

    // The cells of the tree at `root`, as its pages count them: the rows of
    // a table, the entries of an index. An independent count of what SQLite
    // read of it; `whole` tells whether every page of the tree laid out.
    qint64 entriesUnder(quint32 root, bool* whole) const;

    // The write-ahead log holds committed frames from one whose checksum
    // fails on, or its header's checksum fails: SQLite reads none of them,
    // and the rows they held are lost.
    bool logCutShort() const { return m_logCutShort; }

    // Past `deadline` every walk and scan stops where it is (gaveUp()).
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    bool gaveUp() const { return m_gaveUp; }
    // How many times a page was laid out as a tree page: each page once.
    qint64 pagesParsed() const { return m_pagesParsed; }

    // The page size SQLite would read the file with: the header's, when it
    // is one SQLite takes, or 0.
    static int headerPageSize(const QString& path);
    // The page size of the write-ahead log at `logPath`, when its header is
    // whole (its checksum holds), or 0.
    static int logPageSize(const QString& logPath);

    struct PageSize {
        int size = 0;
        // The header holds this size and no reserved bytes: SQLite reads the
        // file as it is.
        bool headerHasIt = false;
    };
    // The page size under which the file's tables hold the most rows, of the
    // header's own, the log's and those its pages' layout shows; on a tie
    // the one named first. 0 when nothing suggests one. Past `deadline` the
    // tables are counted no further.
    static PageSize readablePageSize(const QString& path,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Whether some page size lays the file out as tree pages.
    static bool pagesLookLikeDatabase(const QString& path);

    // A header of a UTF-8 database of `pageCount` pages of `pageSize` bytes,
    // as this application writes them (no reserved bytes, no auto-vacuum),
    // in the write-ahead-log format when its log is to be read with it. The
    // free-page list is not known: its pages count as unused, which reading
    // does not mind.
    static QByteArray rebuiltHeader(int pageSize, qint64 pageCount, bool withLog);

private:
    struct TreePage {
        const uchar* bytes = nullptr;
        quint32 number = 0;
        int offset = 0; // of its tree header: 100 on the first page
        uchar type = 0;
        int cells = 0;
        quint32 rightChild = 0;
        bool isLeaf() const { return type == 10 || type == 13; }
        bool holdsRows() const { return type == 5 || type == 13; }
        int cellPointer(int index) const;
    };

    const uchar* page(quint32 number) const;
    bool treePage(quint32 number, TreePage* out, bool remember = true) const;
    // Visits the pages of the tree at `root` that `reached` does not hold
    // yet, adds them, and hands each leaf to `onLeaf`; false when a page of
    // it does not lay out as one.
    bool walkTree(quint32 root, QSet<quint32>& reached, const std::function<void(const TreePage&)>& onLeaf) const;
    // The payload of a table leaf cell with its row number, or false.
    bool tableCell(const TreePage& leaf, int index, qint64* rowid, QByteArray* payload) const;
    // The root pages the list of tables names (tables only, or every tree).
    QList<quint32> roots(bool tablesOnly, QSet<quint32>& reached, bool* schemaWhole) const;
    void addFreeList(QSet<quint32>& reached) const;
    void readLog(const QString& logPath);
    bool pastDeadline() const;
    // The pages the file holds data for, skipping holes of a sparse file,
    // and those its log holds, in order.
    std::vector<quint32> pagesHeld() const;

    QFile m_file;
    const uchar* m_data = nullptr;
    qint64 m_size = 0;
    int m_pageSize = 0;
    int m_usable = 0;
    quint32 m_pageCount = 0;
    QFile m_log;
    const uchar* m_logData = nullptr;
    // Where each page the log holds starts in it.
    QHash<quint32, qint64> m_logged;
    bool m_logCutShort = false;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    mutable bool m_gaveUp = false;
    // Whether each page laid out as a tree page, once it was looked at.
    mutable QHash<quint32, bool> m_parsed;
    mutable qint64 m_pagesParsed = 0;
    // Overflow pages a row read from them already: each belongs to one.
    mutable QSet<quint32> m_overflowUsed;
};
