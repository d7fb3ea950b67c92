#include "DamagedDatabases.h"
#include "Database/DamagedDatabase.h"
#include "TestMain.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <algorithm>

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
            const uchar* cell = data + qFromBigEndian<quint16>(data + 8 + 2 * i);
            quint64 payload = 0;
            quint64 rowid = 0;
            readVarint(cell + readVarint(cell, &payload), &rowid);
            rows.insert(qint64(rowid), {page, qint64(payload)});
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

bool overwrite(const QString& path, qint64 at, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(at) && file.write(bytes) == bytes.size();
}

bool overwritePages(const QString& path, const QList<quint32>& pages)
{
    for (const quint32 page : pages)
        if (!overwrite(path, qint64(page - 1) * pageSize, DamagedDatabases::garbagePage(pageSize)))
            return false;
    return true;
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

    // Salvages `path` into a new file beside it: the texts that came back.
    QMap<QString, QString> salvaged(const QString& path, std::optional<DamagedDatabase::Salvage>& salvage)
    {
        const QString made = QFileInfo(path).absolutePath() + "/made.sqlite";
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
};

ZX_TEST_MAIN(TestDatabasePages)
#include "TestDatabasePages.moc"
