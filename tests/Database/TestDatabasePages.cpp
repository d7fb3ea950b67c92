#include "DamagedDatabases.h"
#include "Database/DamagedDatabase.h"
#include "TestMain.h"

#include "Database/DatabasePages.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <cstring>
#include <QtEndian>
#include <algorithm>
#include <sys/resource.h>

// What a salvage reads of a damaged file page by page: the page size where
// the header no longer tells it, and the rows on leaf pages a damaged tree
// no longer reaches. The stores hold texts of the sizes people copy, so that
// many pages hold a single long row.

namespace {

constexpr int storeRows = 3000;
constexpr int pageSize = 4096;

// A SQLite varint; its length.
int readVarint(const uchar* bytes, quint64* value)
{
    *value = 0;
    for (int i = 0; i < 9; ++i) {
        if (i == 8) {
            *value = (*value << 8) | bytes[i];
            return 9;
        }
        *value = (*value << 7) | (bytes[i] & 0x7f);
        if (!(bytes[i] & 0x80))
            return i + 1;
    }
    return 9;
}

struct LeafRow {
    quint32 page = 0;
    qint64 payload = 0;
    // Where its cell lies on the page, and how long it is there.
    int offset = 0;
    qint64 length = 0;
};

// Where each row of `table` lies (its leaf page) and how long its record is,
// read from the undamaged file.
QMap<qint64, LeafRow> leafRows(const QString& path, const QString& table)
{
    QMap<qint64, LeafRow> rows;
    for (const quint32 page : DamagedDatabases::leafPages(path, table)) {
        const QByteArray bytes = DamagedDatabases::pageBytes(path, page);
        const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
        for (int i = 0; i < qFromBigEndian<quint16>(data + 3); ++i) {
            const int offset = qFromBigEndian<quint16>(data + 8 + 2 * i);
            const uchar* cell = data + offset;
            quint64 payload = 0;
            quint64 rowid = 0;
            const int sizes = readVarint(cell, &payload);
            const int numbers = readVarint(cell + sizes, &rowid);
            const qint64 onPage = std::min<qint64>(qint64(payload), bytes.size() - offset - sizes - numbers);
            rows.insert(qint64(rowid), {page, qint64(payload), offset, sizes + numbers + onPage});
        }
    }
    return rows;
}

// The pages of `table` of a kind dbstat names ("internal", "leaf", "overflow").
QList<quint32> pagesOf(const QString& path, const QString& table, const QString& kind)
{
    Database db(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()) + "?immutable=1", Database::Mode::ReadOnly);
    QList<quint32> pages;
    for (const Row& row : db.fetchAll("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY pageno", {table, kind}))
        pages << quint32(row.value(0).toLongLong());
    return pages;
}

QMap<qint64, QString> idsByRowid(const QString& path)
{
    Database db(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()) + "?immutable=1", Database::Mode::ReadOnly);
    QMap<qint64, QString> ids;
    for (const Row& row : db.fetchAll("SELECT rowid, id FROM event"))
        ids.insert(row.value(0).toLongLong(), row.text("id"));
    return ids;
}

using DamagedDatabases::overwrite;

bool overwritePages(const QString& path, const QList<quint32>& pages)
{
    for (const quint32 page : pages)
        if (!overwrite(path, qint64(page - 1) * pageSize, DamagedDatabases::garbagePage(pageSize)))
            return false;
    return true;
}

// A varint of the file format.
QByteArray varint(quint64 value)
{
    QByteArray bytes;
    bytes.prepend(char(value & 0x7f));
    for (value >>= 7; value; value >>= 7)
        bytes.prepend(char(0x80 | (value & 0x7f)));
    return bytes;
}

// A tree page of `pageSize` bytes whose `cells` pointers all name the one
// cell `cell`, at the page's end.
QByteArray pageNamingOneCell(uchar type, const QByteArray& cell, int cells, quint32 rightChild = 0)
{
    QByteArray page(pageSize, '\0');
    auto* bytes = reinterpret_cast<uchar*>(page.data());
    const int at = pageSize - int(cell.size());
    const bool interior = type == 5 || type == 2;
    bytes[0] = type;
    qToBigEndian<quint16>(quint16(cells), bytes + 3);
    qToBigEndian<quint16>(quint16(at), bytes + 5);
    if (interior)
        qToBigEndian<quint32>(rightChild, bytes + 8);
    for (int i = 0; i < cells; ++i)
        qToBigEndian<quint16>(quint16(at), bytes + (interior ? 12 : 8) + 2 * i);
    std::memcpy(page.data() + at, cell.constData(), size_t(cell.size()));
    return page;
}

// Recomputes the checksum of every frame of the write-ahead log at
// `logPath` (pages of `pageSize` bytes), as a log made to say what it says
// would have it.
bool resealLog(const QString& logPath)
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray log = file.readAll();
    auto* bytes = reinterpret_cast<uchar*>(log.data());
    const bool bigEndian = qFromBigEndian<quint32>(bytes) & 1;
    const auto add = [&](const uchar* data, int length, quint32& a, quint32& b) {
        for (int i = 0; i < length; i += 8) {
            a += (bigEndian ? qFromBigEndian<quint32>(data + i) : qFromLittleEndian<quint32>(data + i)) + b;
            b += (bigEndian ? qFromBigEndian<quint32>(data + i + 4) : qFromLittleEndian<quint32>(data + i + 4)) + a;
        }
    };
    quint32 a = qFromBigEndian<quint32>(bytes + 24);
    quint32 b = qFromBigEndian<quint32>(bytes + 28);
    for (qsizetype frame = 32; frame + 24 + pageSize <= log.size(); frame += 24 + pageSize) {
        add(bytes + frame, 8, a, b);
        add(bytes + frame + 24, pageSize, a, b);
        qToBigEndian<quint32>(a, bytes + frame + 16);
        qToBigEndian<quint32>(b, bytes + frame + 20);
    }
    return file.seek(0) && file.write(log) == log.size();
}

// The frames of the log at `logPath`: where each starts.
QList<qint64> logFrames(const QString& logPath)
{
    QList<qint64> frames;
    for (qint64 frame = 32; frame + 24 + pageSize <= QFileInfo(logPath).size(); frame += 24 + pageSize)
        frames << frame;
    return frames;
}

// The largest memory the process has held so far, in KB.
long peakMemoryKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString expectedText(const QString& id)
{
    // The texts left in the log are of the other fixture.
    return id.section(u'-', -1).toInt() < storeRows ? DamagedDatabases::writtenText(id, DamagedDatabases::typicalText)
                                                   : DamagedDatabases::writtenText(id);
}

} // namespace

class TestDatabasePages : public QObject {
    Q_OBJECT

    QString m_store;
    int m_case = 0;

    // A copy of the store in a folder of its own.
    QString freshCopy()
    {
        const QString folder = TestEnvironment::root() + QString("/case-%1").arg(m_case++);
        QDir().mkpath(folder);
        const QString path = folder + "/damaged.sqlite";
        return QFile::copy(m_store, path) ? path : QString();
    }

    static QString madePath(const QString& path) { return QFileInfo(path).absolutePath() + "/made.sqlite"; }

    // Salvages `path` into a new file beside it (madePath): the texts that
    // came back.
    QMap<QString, QString> salvaged(const QString& path, std::optional<DamagedDatabase::Salvage>& salvage)
    {
        const QString made = madePath(path);
        QString failure;
        salvage = DamagedDatabase::copyReadableRows(path, made, DatabaseManager::migrator(), &failure);
        if (!salvage) {
            qWarning() << failure;
            return {};
        }
        DatabasePool pool(made);
        return DamagedDatabases::texts(pool);
    }

private slots:
    void initTestCase()
    {
        m_store = TestEnvironment::root() + "/store/typical.sqlite";
        DamagedDatabases::writeHistory(m_store, storeRows, false, DamagedDatabases::typicalText);
        QCOMPARE(DamagedDatabases::pageBytes(m_store, 1).size(), pageSize);
    }

    // A header damaged anywhere, in its page size alone or all over, gives
    // every row back: the page size is the one under which the rows read,
    // whatever the header or the pages' layout suggests first.
    void headerDamageLeavesNoRowBehind_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("rowsInLog");
        const auto pageSizeField = [](quint16 value) {
            QByteArray bytes(2, '\0');
            qToBigEndian(value, bytes.data());
            return bytes;
        };
        for (const int wrong : {512, 1024, 2048, 8192, 16384, 32768})
            QTest::addRow("page size %d", wrong) << 16 << pageSizeField(quint16(wrong)) << false;
        QTest::newRow("page size 65536") << 16 << pageSizeField(1) << false;
        QTest::newRow("page size 0") << 16 << pageSizeField(0) << false;
        QTest::newRow("page size 3000") << 16 << pageSizeField(3000) << false;
        QTest::newRow("page size 2048, rows in the log") << 16 << pageSizeField(2048) << true;
        QTest::newRow("reserved bytes") << 20 << QByteArray(1, char(32)) << false;
        QTest::newRow("read version") << 19 << QByteArray(1, char(3)) << false;
        QTest::newRow("magic zeroed") << 0 << QByteArray(16, '\0') << false;
        QTest::newRow("page count huge") << 28 << QByteArray("\x7f\xff\xff\xff", 4) << false;
        QTest::newRow("100 random bytes") << -1 << QByteArray() << false;
        QTest::newRow("100 random bytes, rows in the log") << -1 << QByteArray() << true;
    }
    void headerDamageLeavesNoRowBehind()
    {
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, rowsInLog);
        const QString path = freshCopy();
        const int rows = storeRows + (rowsInLog ? 20 : 0);
        if (rowsInLog) {
            DamagedDatabases::addTextsLeftInTheLog(path, storeRows, 20);
            QVERIFY(QFileInfo(path + "-wal").size() > 0);
        }
        QVERIFY(offset < 0 ? DamagedDatabases::damageHeader(path) : overwrite(path, offset, bytes));
        QVERIFY(DamagedDatabase::looksLikeDatabase(path));

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY(salvage->headerRebuilt);
        QVERIFY(!salvage->nothingRead);
        QCOMPARE(back.size(), rows);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
        QVERIFY2(salvage->describe().contains(QString("event: %1 back, 0 lost").arg(rows)), qPrintable(salvage->describe()));
    }

    // With every interior page of the history table overwritten, its leaves
    // (which hold the rows) are whole: every row comes back, none counts as
    // lost.
    void rowsBelowDamagedInteriorPagesComeBack()
    {
        const QString path = freshCopy();
        const QList<quint32> interior = pagesOf(path, "event", "internal");
        QVERIFY(!interior.isEmpty());
        QVERIFY(overwritePages(path, interior));

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QCOMPARE(back.size(), storeRows);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
        QVERIFY2(salvage->describe().contains(QString("event: %1 back, 0 lost").arg(storeRows)), qPrintable(salvage->describe()));
    }

    // Twenty pages overwritten anywhere past the list of tables (whose loss
    // reads nothing at all), one of them above the history table's leaves:
    // every row on a leaf left whole comes back as it was written. A row
    // whose text went on to an overwritten overflow page may come back with
    // that part changed or not at all.
    void everyRowOnAWholeLeafComesBack()
    {
        const QString path = freshCopy();
        const QMap<qint64, LeafRow> rows = leafRows(path, "event");
        const QMap<qint64, QString> ids = idsByRowid(path);
        QCOMPARE(rows.size(), storeRows);
        const QList<quint32> schema = DamagedDatabases::leafPages(path, "sqlite_schema") + pagesOf(path, "sqlite_schema", "internal");
        const QList<quint32> interior = pagesOf(path, "event", "internal");
        const quint32 pages = quint32(QFileInfo(path).size() / pageSize);

        QRandomGenerator random(58);
        QList<quint32> damaged{interior.at(random.bounded(int(interior.size())))};
        while (damaged.size() < 20) {
            const quint32 page = 2 + random.bounded(pages - 1);
            if (!damaged.contains(page) && !schema.contains(page))
                damaged << page;
        }
        const QList<quint32> overflow = pagesOf(path, "event", "overflow");
        const bool overflowDamaged = std::any_of(damaged.begin(), damaged.end(), [&](quint32 page) { return overflow.contains(page); });
        QVERIFY(overwritePages(path, damaged));

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        int onWholeLeaves = 0;
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            if (damaged.contains(it->page) || (overflowDamaged && it->payload > pageSize - 35))
                continue;
            ++onWholeLeaves;
            const QString id = ids.value(it.key());
            QVERIFY2(back.contains(id), qPrintable(id));
            QCOMPARE(back.value(id), expectedText(id));
        }
        qInfo("%lld of %d rows back, %d of them on leaves left whole; %s", qint64(back.size()), storeRows, onWholeLeaves,
              qPrintable(salvage->describe()));
        QVERIFY(onWholeLeaves > storeRows * 9 / 10);
    }

    // Files made or damaged to keep the page reader busy are read within
    // what they hold: the page count a log commit names is bounded by the
    // pages the file and the log hold, a page named from every cell of
    // every interior page is laid out once, a cell named from every pointer
    // of a leaf with an overflow page that links to itself gives no 6 GB of
    // rows, and a store extended to a sparse 64 GB is read where it holds
    // data. Each with a damaged leaf, so that SQLite reports damage too.
    void pageReaderIsBoundedByWhatTheFileHolds_data()
    {
        QTest::addColumn<QString>("made");
        QTest::newRow("log commit naming 0xFFFFFFFF pages") << "huge page count";
        QTest::newRow("interior pages naming one broken page from every cell") << "broken page named";
        QTest::newRow("every cell of a leaf naming one huge cell") << "huge cell named";
        QTest::newRow("sparse 64 GB") << "sparse";
    }
    void pageReaderIsBoundedByWhatTheFileHolds()
    {
        QFETCH(QString, made);
        const QString path = freshCopy();
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        const QList<quint32> interior = pagesOf(path, "event", "internal");
        const qint64 filePages = QFileInfo(path).size() / pageSize;
        qint64 logPages = 0;
        if (made == "huge page count") {
            DamagedDatabases::addTextsLeftInTheLog(path, storeRows, 20);
            const QList<qint64> frames = logFrames(path + "-wal");
            QVERIFY(!frames.isEmpty());
            logPages = frames.size();
            QByteArray count(4, char(0xff));
            QVERIFY(overwrite(path + "-wal", frames.last() + 4, count));
            QVERIFY(resealLog(path + "-wal"));
            QVERIFY(DamagedDatabases::damagePage(path, leaves) > 0);
        } else if (made == "broken page named") {
            const quint32 broken = leaves.at(leaves.size() / 3);
            QVERIFY(overwritePages(path, {broken}));
            QByteArray cell(4, '\0');
            qToBigEndian<quint32>(broken, cell.data());
            cell += varint(1);
            for (const quint32 page : interior)
                QVERIFY(overwrite(path, qint64(page - 1) * pageSize,
                                  pageNamingOneCell(5, cell, (pageSize - 12 - int(cell.size())) / 2, broken)));
        } else if (made == "huge cell named") {
            // Two pages past the end: a leaf whose every pointer names one
            // cell of nearly the file's length, and that cell's overflow
            // page, which names itself as the next.
            const quint32 leaf = quint32(filePages + 1);
            const quint32 overflow = leaf + 1;
            const qint64 leastLocal = (pageSize - 12) * 32 / 255 - 23;
            const qint64 payload = leastLocal + (filePages - 2) * (pageSize - 4);
            QByteArray local = varint(quint64(payload - 5) * 2 + 12);
            QCOMPARE(local.size(), 4);
            local.prepend(char(5));
            local.resize(leastLocal, 'x');
            QByteArray next(4, '\0');
            qToBigEndian<quint32>(overflow, next.data());
            const QByteArray cell = varint(quint64(payload)) + varint(1) + local + next;
            QByteArray chain(pageSize, 'y');
            qToBigEndian<quint32>(overflow, chain.data());
            QVERIFY(overwrite(path, qint64(leaf - 1) * pageSize,
                              pageNamingOneCell(13, cell, (pageSize - 8 - int(cell.size())) / 2) + chain));
            QVERIFY(overwritePages(path, {leaves.at(leaves.size() / 2)}));
        } else {
            QVERIFY(overwritePages(path, {leaves.at(leaves.size() / 2)}));
            QFile file(path);
            QVERIFY(file.resize(qint64(64) << 30));
        }
        const qint64 heldPages = filePages + 2 + logPages;

        DatabasePages pages(path, pageSize);
        // (A sparse file counts its pages by its length; the holes are
        // skipped when it is read.)
        if (made != "sparse")
            QVERIFY2(pages.pageCount() <= heldPages, qPrintable(QString::number(pages.pageCount())));
        const DatabasePages::Unreached unreached = pages.unreachedLeaves();
        qint64 found = 0;
        qint64 foundBytes = 0;
        for (const quint32 leaf : unreached.leaves)
            pages.rowsOn(leaf, [&](DatabasePages::FoundRow&& row) {
                ++found;
                for (const QVariant& value : row.values)
                    foundBytes += value.typeId() == QMetaType::QByteArray ? value.toByteArray().size() : 8;
            });
        // Each page once at most for the walks, once more for the scan of
        // the leaves outside them, and once for each of those leaves read.
        QVERIFY2(pages.pagesParsed() <= 2 * heldPages + qint64(unreached.leaves.size()),
                 qPrintable(QString::number(pages.pagesParsed())));
        QVERIFY2(foundBytes <= QFileInfo(path).size(), qPrintable(QString::number(foundBytes)));
        QVERIFY(!pages.gaveUp());

        // The whole salvage ends too, holding no more than a few rows at a
        // time, with the rows the sound pages hold.
        const long memoryBefore = peakMemoryKb();
        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY2(peakMemoryKb() - memoryBefore < 1024 * 1024, qPrintable(QString::number(peakMemoryKb() - memoryBefore)));
        QVERIFY(!salvage->gaveUp);
        QVERIFY2(back.size() > storeRows * 9 / 10, qPrintable(salvage->describe()));
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
    }

    // Out of time, the salvage stops where it is and says so: what it
    // copied stays, the rest counts as not known, and the kept copy is not
    // called whole. Everything it does counts in its time: with a damaged
    // header, the copy it would read through is not made past it either.
    void salvageOutOfTimeGivesUpAndSaysSo_data()
    {
        QTest::addColumn<bool>("header");
        QTest::newRow("interior pages overwritten") << false;
        QTest::newRow("header overwritten") << true;
    }
    void salvageOutOfTimeGivesUpAndSaysSo()
    {
        QFETCH(bool, header);
        const QString path = freshCopy();
        QVERIFY(header ? DamagedDatabases::damageHeader(path) : overwritePages(path, pagesOf(path, "event", "internal")));
        DamagedDatabase::setTimeLimit(std::chrono::milliseconds(0));
        const auto reset = qScopeGuard([] { DamagedDatabase::setTimeLimit(std::nullopt); });
        std::optional<DamagedDatabase::Salvage> salvage;
        salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY(salvage->gaveUp);
        QVERIFY(!salvage->allRowsBack());
        QVERIFY(salvage->lostIsEstimate());
        QVERIFY2(salvage->describe().contains("gave up after 0 s"), qPrintable(salvage->describe()));
        QVERIFY(!salvage->headerRebuilt);
        const QStringList left = QDir(QFileInfo(path).absolutePath()).entryList({"*rebuilt-header*"}, QDir::Files);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    }

    // Damage met late in a salvage, a minute after it began (other tables
    // took that long), while its time is not up: the search for where the
    // table reads again still runs, and every row on an intact leaf comes
    // back. Only the whole salvage's time limit ends it.
    void damageMetLateLeavesNoIntactRowBehind()
    {
        const QString path = freshCopy();
        const QMap<qint64, LeafRow> rows = leafRows(path, "event");
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        const quint32 damaged = leaves.at(leaves.size() / 3);
        QVERIFY(overwritePages(path, {damaged}));
        const qint64 onDamaged = std::count_if(rows.cbegin(), rows.cend(), [&](const LeafRow& row) { return row.page == damaged; });
        DamagedDatabase::setTimeSpentBefore(std::chrono::seconds(60));
        const auto reset = qScopeGuard([] { DamagedDatabase::setTimeSpentBefore(std::chrono::milliseconds(0)); });

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY(!salvage->gaveUp);
        QCOMPARE(back.size(), storeRows - onDamaged);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
        QVERIFY2(salvage->describe().contains(QString("event: %1 back, %2 lost").arg(storeRows - onDamaged).arg(onDamaged)),
                 qPrintable(salvage->describe()));
    }

    // Dense damage, or damage inside one large page: every row whose cell
    // the file still holds intact comes back whole, however the damage lies
    // (no search for where the table reads again skips an intact leaf), and
    // every other row counts as lost, by the count of the cells on the
    // undamaged file's leaves.
    void everyIntactRowComesBack_data()
    {
        QTest::addColumn<int>("storePageSize");
        QTest::addColumn<QString>("damage");
        QTest::newRow("every 10th leaf zeroed") << 4096 << "every 10th";
        QTest::newRow("every 10th leaf zeroed from the oldest, and the newest") << 4096 << "every 10th and the ends";
        QTest::newRow("a 4 KB block zeroed inside a 64 KB leaf") << 65536 << "block";
    }
    void everyIntactRowComesBack()
    {
        QFETCH(int, storePageSize);
        QFETCH(QString, damage);
        const QString path = freshCopy();
        if (storePageSize != pageSize)
            DamagedDatabases::setPageSize(path, storePageSize);
        const QMap<qint64, LeafRow> rows = leafRows(path, "event");
        const QMap<qint64, QString> ids = idsByRowid(path);
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        QList<quint32> zeroed;
        quint32 blockPage = 0;
        const int blockFrom = storePageSize / 2;
        const int blockTo = blockFrom + 4096;
        if (damage == "block") {
            blockPage = leaves.at(leaves.size() / 2);
            QVERIFY(overwrite(path, qint64(blockPage - 1) * storePageSize + blockFrom, QByteArray(4096, '\0')));
        } else {
            const bool ends = damage == "every 10th and the ends";
            for (qsizetype i = 0; i < leaves.size(); ++i)
                if (i % 10 == (ends ? 0 : 5) || (ends && i == leaves.size() - 1))
                    zeroed << leaves.at(i);
            for (const quint32 page : zeroed)
                QVERIFY(overwrite(path, qint64(page - 1) * storePageSize, QByteArray(storePageSize, '\0')));
        }
        QSet<QString> intact;
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            if (!zeroed.contains(it->page) && !(it->page == blockPage && it->offset < blockTo && it->offset + it->length > blockFrom))
                intact << ids.value(it.key());
        QVERIFY(intact.size() < storeRows);

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        qInfo("%lld of %lld intact rows back: %s", qint64(back.size()), qint64(intact.size()), qPrintable(salvage->describe()));
        for (const QString& id : intact) {
            QVERIFY2(back.contains(id), qPrintable(id));
            QCOMPARE(back.value(id), expectedText(id));
        }
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QVERIFY2(intact.contains(it.key()) || it.value() != expectedText(it.key()), qPrintable(it.key()));
        const auto event = std::find_if(salvage->tables.begin(), salvage->tables.end(),
                                        [](const DamagedDatabase::TableSalvage& table) { return table.table == "event"; });
        QVERIFY(event != salvage->tables.end());
        QCOMPARE(event->copied, qint64(intact.size()));
        QCOMPARE(event->lost, qint64(storeRows - intact.size()));
        QVERIFY(!salvage->allRowsBack());
    }

    // A page of one table's tree written over a page of another's (a
    // misdirected or stale write), beside a zeroed leaf of the history: no
    // row of the one goes into the other, every row on an intact leaf of
    // either comes back, and the loss is what the zeroed leaf held.
    void pageOfAnotherTreeGivesNoForeignRow_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("over");
        QTest::newRow("the history's interior page over the operation log's") << "event" << "eventOp";
        QTest::newRow("the operation log's interior page over the history's") << "eventOp" << "event";
    }
    void pageOfAnotherTreeGivesNoForeignRow()
    {
        QFETCH(QString, from);
        QFETCH(QString, over);
        const QString path = freshCopy();
        constexpr int operations = 2000;
        {
            Database db(path, Database::Mode::ReadWrite);
            db.execute("BEGIN");
            for (int i = 0; i < operations; ++i)
                db.execute("INSERT INTO eventOp (id, eventId, channel, kind, payload, originDevice, createdAt, synced) VALUES "
                           "(?, ?, 'clipboard.items', 'meta', '{\"isFavorite\":true}', 'mac-TEST', ?, 0)",
                           {QString("OP-%1").arg(i, 5, 10, QChar(u'0')), QString("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0')),
                            QString("2024-01-02 00:00:%1.000").arg(i % 60, 2, 10, QChar(u'0'))});
            db.execute("COMMIT");
        }
        const QMap<qint64, LeafRow> rows = leafRows(path, "event");
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        const quint32 zeroed = leaves.at(leaves.size() / 4);
        const qint64 onZeroed = std::count_if(rows.cbegin(), rows.cend(), [&](const LeafRow& row) { return row.page == zeroed; });
        const QList<quint32> source = pagesOf(path, from, "internal");
        const QList<quint32> target = pagesOf(path, over, "internal");
        QVERIFY(!source.isEmpty() && !target.isEmpty());
        QVERIFY(overwrite(path, qint64(target.first() - 1) * pageSize, DamagedDatabases::pageBytes(path, source.first())));
        QVERIFY(overwrite(path, qint64(zeroed - 1) * pageSize, QByteArray(pageSize, '\0')));

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        qInfo("%s", qPrintable(salvage->describe()));
        DatabasePool pool(madePath(path));
        const auto value = [&](const QString& sql) { return pool.read([&](Database& db) { return db.fetchValue(sql); }); };
        QCOMPARE(value("SELECT COUNT(*) FROM eventOp WHERE id NOT LIKE 'OP-%' OR kind <> 'meta'").toInt(), 0);
        QCOMPARE(value("SELECT COUNT(*) FROM eventOp").toInt(), operations);
        QCOMPARE(value("SELECT COUNT(*) FROM event WHERE channel <> 'clipboard.items'").toInt(), 0);
        QCOMPARE(back.size(), storeRows - onZeroed);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
        QVERIFY2(salvage->describe().contains(QString("event: %1 back, %2 lost").arg(storeRows - onZeroed).arg(onZeroed)),
                 qPrintable(salvage->describe()));
        QVERIFY2(salvage->describe().contains(QString("eventOp: %1 back, 0 lost").arg(operations)), qPrintable(salvage->describe()));
    }

    // A damaged page of the file index's full-text table (its settings or
    // its index) beside the damage that starts a salvage: the rows of every
    // table come back, and the full-text table is rebuilt from its rows.
    void damagedFullTextTableCostsNoRow_data()
    {
        QTest::addColumn<QString>("shadow");
        QTest::newRow("its settings") << "fileAccessFts_config";
        QTest::newRow("its index") << "fileAccessFts_data";
    }
    void damagedFullTextTableCostsNoRow()
    {
        QFETCH(QString, shadow);
        const QString path = freshCopy();
        constexpr int files = 300;
        {
            Database db(path, Database::Mode::ReadWrite);
            db.execute("BEGIN");
            for (int i = 0; i < files; ++i) {
                const QString file = QString("/home/u/reports/report-%1.pdf").arg(i);
                db.execute("INSERT INTO fileAccess (id, path, name, ext, type, lastAccessed, lastModified, monitoredDirectory) "
                           "VALUES (?, ?, ?, 'pdf', 'file', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000', '/home/u')",
                           {QString("F-%1").arg(i), file, QFileInfo(file).fileName()});
                db.execute("INSERT INTO fileAccessFts (rowid, name, path) VALUES (?, ?, ?)",
                           {i + 1, QFileInfo(file).fileName(), file});
            }
            db.execute("COMMIT");
        }
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        const QList<quint32> shadowPages = DamagedDatabases::leafPages(path, shadow);
        QVERIFY(!shadowPages.isEmpty());
        QVERIFY(overwritePages(path, {leaves.at(leaves.size() / 2), shadowPages.first()}));

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY2(back.size() > storeRows * 9 / 10, qPrintable(salvage->describe()));
        DatabasePool pool(madePath(path));
        const auto value = [&](const QString& sql) { return pool.read([&](Database& db) { return db.fetchValue(sql); }); };
        QCOMPARE(value("SELECT COUNT(*) FROM fileAccess").toInt(), files);
        QCOMPARE(value("SELECT COUNT(*) FROM fileAccessFts WHERE fileAccessFts MATCH 'report'").toInt(), files);
        QCOMPARE(value("SELECT path FROM fileAccessFts WHERE rowid = 8").toString(), QString("/home/u/reports/report-7.pdf"));
        pool.write([](Database& db) { db.execute("INSERT INTO fileAccessFts (fileAccessFts) VALUES ('integrity-check')"); });
    }

    // With page 1's body or a leaf of the list of tables overwritten, every
    // row still on a whole leaf comes back: the application's own schema
    // says which table each fits.
    void damagedListOfTablesLeavesTheRows_data()
    {
        QTest::addColumn<bool>("pageOne");
        QTest::newRow("page 1's body") << true;
        QTest::newRow("a leaf of the list of tables") << false;
    }
    void damagedListOfTablesLeavesTheRows()
    {
        QFETCH(bool, pageOne);
        const QString path = freshCopy();
        constexpr int refused = 30;
        {
            Database db(path, Database::Mode::ReadWrite);
            for (int i = 0; i < refused; ++i)
                db.execute("INSERT INTO refusedMedia (eventId) VALUES (?)", {QString("00000000-0000-4000-9000-%1").arg(i, 12, 10, QChar(u'0'))});
        }
        if (pageOne) {
            QVERIFY(overwrite(path, DatabasePages::headerSize, QByteArray(pageSize - DatabasePages::headerSize, char(0xa5))));
        } else {
            QList<quint32> schema = DamagedDatabases::leafPages(path, "sqlite_schema");
            schema.removeAll(1);
            QVERIFY(!schema.isEmpty());
            QVERIFY(overwritePages(path, {schema.first()}));
        }

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        QVERIFY(!salvage->nothingRead);
        QVERIFY(salvage->schemaUnread);
        QVERIFY(!salvage->allRowsBack());
        QCOMPARE(back.size(), storeRows);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), expectedText(it.key()));
        DatabasePool pool(madePath(path));
        QCOMPARE(pool.read([](Database& db) { return DatabaseMigrator::appliedMigrations(db); }),
                 DatabaseManager::migrator().migrationNames());
        QCOMPARE(pool.read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM eventFts WHERE eventFts MATCH 'invoice'"); }).toInt(),
                 storeRows);
        QCOMPARE(pool.read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM refusedMedia WHERE eventId LIKE '%-9000-%'"); }).toInt(),
                 refused);
        // The full-text index's own records are rebuilt, neither placed nor
        // lost.
        QCOMPARE(salvage->unplaced, 0);
        for (const auto& table : salvage->tables)
            QVERIFY2(table.lost == 0, qPrintable(salvage->describe()));
    }

    // Damage SQLite reads past in silence loses rows that no read reports:
    // a lost sector (4 KB zeroed inside a larger page), cell pointers that
    // all name one cell, and a log frame with a flipped byte, which cuts
    // off the log's later commits. The loss is counted, from the table's
    // intact index or its cells, so that the copy kept aside is never
    // called whole and never removed as surplus.
    void silentLossesAreCounted_data()
    {
        QTest::addColumn<int>("storePageSize");
        QTest::addColumn<QString>("damage");
        QTest::newRow("8 KB pages, a zeroed 4 KB block") << 8192 << "zeroed block";
        QTest::newRow("64 KB pages, a zeroed 4 KB block") << 65536 << "zeroed block";
        QTest::newRow("pointers naming one cell") << 4096 << "one cell";
        QTest::newRow("a flipped byte in a log frame") << 4096 << "log frame";
        QTest::newRow("a flipped byte in a log's commit frame") << 4096 << "log commit";
        QTest::newRow("a log header whose checksum fails") << 4096 << "log header";
        QTest::newRow("a zeroed overflow page") << 4096 << "overflow";
    }
    void silentLossesAreCounted()
    {
        QFETCH(int, storePageSize);
        QFETCH(QString, damage);
        const QString path = freshCopy();
        if (storePageSize != pageSize)
            DamagedDatabases::setPageSize(path, storePageSize);
        int rows = storeRows;
        const QList<quint32> leaves = DamagedDatabases::leafPages(path, "event");
        const qint64 page = qint64(leaves.at(leaves.size() / 2) - 1) * storePageSize;
        if (damage == "zeroed block") {
            QVERIFY(overwrite(path, page + storePageSize / 2, QByteArray(4096, '\0')));
        } else if (damage == "one cell") {
            const QByteArray bytes = DamagedDatabases::pageBytes(path, leaves.at(leaves.size() / 2));
            const int cells = qFromBigEndian<quint16>(bytes.constData() + 3);
            QVERIFY(cells > 2);
            for (int i = 1; i < cells; ++i)
                QVERIFY(overwrite(path, page + 8 + 2 * i, bytes.mid(8, 2)));
        } else if (damage == "overflow") {
            const QList<quint32> overflow = pagesOf(path, "event", "overflow");
            QVERIFY(!overflow.isEmpty());
            QVERIFY(overwrite(path, qint64(overflow.at(overflow.size() / 2) - 1) * pageSize, QByteArray(pageSize, '\0')));
        } else {
            // Every interior page overwritten (its leaves whole, their rows
            // found again), and two commits left in the log, the first of
            // which (or the second, or the whole log) SQLite no longer
            // takes.
            const QList<quint32> interior = pagesOf(path, "event", "internal");
            DamagedDatabases::addTextsLeftInTheLog(path, storeRows, 10);
            DamagedDatabases::addTextsLeftInTheLog(path, storeRows + 10, 10);
            QVERIFY(overwritePages(path, interior));
            rows += 20;
            const QList<qint64> frames = logFrames(path + "-wal");
            QVERIFY(frames.size() > 2);
            const qint64 at = damage == "log header" ? 24 : (damage == "log commit" ? frames.last() : frames.first()) + 24 + 1000;
            QByteArray byte = [&] {
                QFile log(path + "-wal");
                return log.open(QIODevice::ReadOnly) && log.seek(at) ? log.read(1) : QByteArray();
            }();
            QCOMPARE(byte.size(), 1);
            byte[0] = char(byte[0] ^ 0x10);
            QVERIFY(overwrite(path + "-wal", at, byte));
        }

        std::optional<DamagedDatabase::Salvage> salvage;
        const QMap<QString, QString> back = salvaged(path, salvage);
        QVERIFY(salvage);
        const auto event = std::find_if(salvage->tables.begin(), salvage->tables.end(),
                                        [](const DamagedDatabase::TableSalvage& table) { return table.table == "event"; });
        QVERIFY(event != salvage->tables.end());
        // A row whose text came back with zeros in it is not back whole.
        const qint64 whole = std::count_if(back.keyBegin(), back.keyEnd(), [&](const QString& id) { return back.value(id) == expectedText(id); });
        qInfo("%lld of %d back, %lld whole: %s", qint64(back.size()), rows, whole, qPrintable(salvage->describe()));
        QVERIFY(whole < rows);
        QVERIFY(!salvage->allRowsBack());
        if (damage.startsWith("log")) {
            QVERIFY(salvage->logCutShort);
            QVERIFY(salvage->lostIsEstimate());
        } else {
            QCOMPARE(event->lost, qint64(rows - whole));
            QCOMPARE(event->copied, whole);
        }
    }

    // With the interior page of the operation log and a page of the older
    // sync queue both damaged, the operation log's rows found on its leaves
    // go back to it and none reaches the sync queue: a row goes only to the
    // table whose declared columns it fits (a date where a DATETIME goes),
    // and one that fits two alike goes to neither and counts as lost.
    void foundRowsGoOnlyToTheirOwnTable()
    {
        const QString path = freshCopy();
        constexpr int operations = 1500;
        constexpr int queued = 300;
        {
            Database db(path, Database::Mode::ReadWrite);
            db.execute("BEGIN");
            for (int i = 0; i < operations; ++i)
                db.execute("INSERT INTO eventOp (id, eventId, channel, kind, payload, originDevice, createdAt, synced) VALUES "
                           "(?, ?, 'clipboard.items', 'meta', '{\"isFavorite\":true}', 'mac-TEST', ?, 0)",
                           {QString("OP-%1").arg(i, 5, 10, QChar(u'0')), QString("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0')),
                            QString("2024-01-02 00:00:%1.000").arg(i % 60, 2, 10, QChar(u'0'))});
            for (int i = 0; i < queued; ++i)
                db.execute("INSERT INTO syncOperation (id, action, itemId, payloadJSON, mimeType, createdAt) VALUES "
                           "(?, 'upsert', ?, '{}', 'text/plain', '2024-01-03 00:00:00.000')",
                           {QString("S-%1").arg(i, 5, 10, QChar(u'0')), QString("E-%1").arg(i, 5, 10, QChar(u'0'))});
            db.execute("COMMIT");
        }
        const QList<quint32> interior = pagesOf(path, "eventOp", "internal");
        const QList<quint32> queue = DamagedDatabases::leafPages(path, "syncOperation");
        QVERIFY(!interior.isEmpty());
        QVERIFY(queue.size() > 1);
        QVERIFY(overwritePages(path, interior + QList<quint32>{queue.at(queue.size() / 2)}));

        std::optional<DamagedDatabase::Salvage> salvage;
        salvaged(path, salvage);
        QVERIFY(salvage);
        DatabasePool pool(madePath(path));
        const auto value = [&](const QString& sql) { return pool.read([&](Database& db) { return db.fetchValue(sql); }); };
        QCOMPARE(value("SELECT COUNT(*) FROM syncOperation WHERE action <> 'upsert' OR id NOT LIKE 'S-%' "
                       "OR mimeType <> 'text/plain'").toInt(), 0);
        QCOMPARE(value("SELECT COUNT(*) FROM eventOp").toInt(), operations);
        QCOMPARE(value("SELECT COUNT(*) FROM eventOp WHERE id NOT LIKE 'OP-%' OR kind <> 'meta'").toInt(), 0);
        qInfo("%s", qPrintable(salvage->describe()));
        QVERIFY2(salvage->describe().contains(QString("eventOp: %1 back, 0 lost").arg(operations)), qPrintable(salvage->describe()));
    }
};

ZX_TEST_MAIN(TestDatabasePages)
#include "TestDatabasePages.moc"
