/*
 * Compares the live counts given by EventLiveCount with a COUNT(*) over the undeleted event rows,
 * and bounds how many database pages the count and the image list may read. The count tests fill a
 * store from TestDatabase, change its rows and pass it to compareWithRows(), which takes the rows
 * as the truth. The page tests fill a store, checkpoint its log into the database file and then
 * run the query through pagesRead() on a fresh connection, because pages already cached by the
 * writing pool would hide the cost.
 */
#include "Database/DatabaseManager.h"
#include "Database/EventLiveCount.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/UUIDString.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <sqlite3.h>

namespace {

const QString clipboard = EventRecord::clipboardChannel;
const QString image = QStringLiteral("image");

// An image built here gets text content too; the counts depend on channel, type and isDeleted, so
// the content does not matter to them. createdAt is the moment of the call, so records made in a
// tight loop can share a millisecond.
EventRecord storedEvent(const QString& id, const QString& channel, const QString& type, bool deleted = false)
{
    EventRecord record;
    record.id = id;
    record.channel = channel;
    record.type = type;
    record.sourceDevice = QStringLiteral("mac-TEST0001");
    record.sourcePlugin = QStringLiteral("clipboard");
    record.content = QStringLiteral("text of ") + id;
    record.metadata = QStringLiteral("{}");
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.updatedAt = record.createdAt;
    record.isDeleted = deleted;
    return record;
}

// Without a type the rows of every type in the channel are counted, which is also what
// EventLiveCount::of() has to do with an empty optional.
qint64 countedByRows(Database& db, const QString& channel, const std::optional<QString>& type)
{
    if (type)
        return db.fetchValue("SELECT COUNT(*) FROM event WHERE channel = ? AND type = ? AND isDeleted = 0", {channel, *type})
            .toLongLong();
    return db.fetchValue("SELECT COUNT(*) FROM event WHERE channel = ? AND isDeleted = 0", {channel}).toLongLong();
}

// Every count a page or a caller can ask for in these tests, against the
// rows themselves.
void compareWithRows(Database& db)
{
    // Three channels by three type filters give nine comparisons. Channels without rows are
    // included, and there both sides have to give 0.
    for (const QString& channel : {clipboard, EventRecord::voiceChannel, QStringLiteral("plugin.items")}) {
        for (const std::optional<QString>& type :
             {std::optional<QString>(), std::optional<QString>(QStringLiteral("text")), std::optional<QString>(image)}) {
            const QString what = channel + u'/' + type.value_or(QStringLiteral("*"));
            // On a mismatch QVERIFY2 returns from this helper, so the remaining combinations go
            // unchecked, while the calling test runs on with the failure recorded.
            QVERIFY2(EventLiveCount::of(db, channel, type) == countedByRows(db, channel, type),
                     qPrintable(what + QStringLiteral(": %1 counted, %2 rows")
                                           .arg(EventLiveCount::of(db, channel, type))
                                           .arg(countedByRows(db, channel, type))));
        }
    }
}

// Pages read from the file by `body` over a connection of its own, opened
// cold for it.
qint64 pagesRead(const QString& path, const std::function<void(Database&)>& body)
{
    // A new connection starts with an empty page cache, so the first touch of a page is a miss and
    // has to be read.
    Database db(path, Database::Mode::ReadOnly);
    int before = 0, after = 0, highWater = 0;
    // The first reading is a baseline that leaves out whatever opening the connection read. The
    // final 0 keeps SQLite from resetting the counter, so the two readings can be subtracted.
    sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &before, &highWater, 0);
    body(db);
    sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &after, &highWater, 0);
    return after - before;
}

} // namespace

class TestHistorySizeReads : public QObject {
    Q_OBJECT

private slots:
    // Each way a row comes, goes, or changes what it counts as, from a
    // store of three live texts, one live image and one deleted text.
    void countsFollowEveryWrite_data()
    {
        QTest::addColumn<QStringList>("statements");
        QTest::newRow("insert a text") << QStringList{"INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                                                      "VALUES ('n1', 'clipboard.items', 'text', 'd', 'p', '2024-01-01', '2024-01-01')"};
        // The row arrives already deleted, so the image count has to stay at 1.
        QTest::newRow("insert a deleted row") << QStringList{"INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt, isDeleted) "
                                                             "VALUES ('n1', 'clipboard.items', 'image', 'd', 'p', '2024-01-01', '2024-01-01', 1)"};
        // t1 exists, so an INSERT runs without adding a row and the texts have to stay at 3.
        QTest::newRow("insert of a known id ignored") << QStringList{"INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                                                                     "VALUES ('t1', 'clipboard.items', 'text', 'd', 'p', '2024-01-01', '2024-01-01')"};
        QTest::newRow("insert into a new channel") << QStringList{"INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                                                                  "VALUES ('n1', 'plugin.items', 'image', 'd', 'p', '2024-01-01', '2024-01-01')"};
        QTest::newRow("soft delete") << QStringList{"UPDATE event SET isDeleted = 1 WHERE id = 't1'"};
        // A row that is already deleted must not be subtracted a second time.
        QTest::newRow("soft delete of a deleted row") << QStringList{"UPDATE event SET isDeleted = 1 WHERE id = 'gone'"};
        QTest::newRow("undelete") << QStringList{"UPDATE event SET isDeleted = 0 WHERE id = 'gone'"};
        QTest::newRow("undelete of a live row") << QStringList{"UPDATE event SET isDeleted = 0 WHERE id = 'i1'"};
        // The live texts go from 3 to 2 and the images from 1 to 2, while the channel's total
        // stays 4.
        QTest::newRow("type changed") << QStringList{"UPDATE event SET type = 'image' WHERE id = 't2'"};
        QTest::newRow("type of a deleted row changed") << QStringList{"UPDATE event SET type = 'image' WHERE id = 'gone'"};
        QTest::newRow("channel changed") << QStringList{"UPDATE event SET channel = 'voice.items' WHERE id = 'i1'"};
        // The row leaves the clipboard images, 1 to 0, but must not turn up among the voice texts,
        // since the same statement deletes it.
        QTest::newRow("changed and deleted at once") << QStringList{"UPDATE event SET channel = 'voice.items', type = 'text', isDeleted = 1 WHERE id = 'i1'"};
        // The row was not counted as a text before, so the images go from 1 to 2 and the texts
        // stay at 3.
        QTest::newRow("changed and undeleted at once") << QStringList{"UPDATE event SET type = 'image', isDeleted = 0 WHERE id = 'gone'"};
        QTest::newRow("metadata only") << QStringList{"UPDATE event SET metadata = '{\"isFavorite\":true}' WHERE id = 't3'"};
        // The counted columns are assigned their own values, so an update that names them must
        // still leave the counts as they were.
        QTest::newRow("every row rewritten") << QStringList{"UPDATE event SET channel = channel, type = type, isDeleted = isDeleted"};
        QTest::newRow("hard delete of a live row") << QStringList{"DELETE FROM event WHERE id = 'i1'"};
        QTest::newRow("hard delete of a deleted row") << QStringList{"DELETE FROM event WHERE id = 'gone'"};
        QTest::newRow("everything deleted") << QStringList{"DELETE FROM event"};
        // The id comes back with another type: the texts end at 2 and the images at 2.
        QTest::newRow("deleted, then the id inserted again")
            << QStringList{"DELETE FROM event WHERE id = 't1'",
                           "INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                           "VALUES ('t1', 'clipboard.items', 'image', 'd', 'p', '2024-01-01', '2024-01-01')"};
        QTest::newRow("a statement that fails changes nothing")
            << QStringList{"INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, createdAt, updatedAt) "
                           "VALUES ('t2', 'clipboard.items', 'text', 'd', 'p', '2024-01-01', '2024-01-01')"};
    }
    void countsFollowEveryWrite()
    {
        QFETCH(QStringList, statements);
        auto pool = TestDatabase::migratedPool(QStringLiteral("counts"));
        pool->write([](Database& db) {
            for (const QString& id : QStringList{"t1", "t2", "t3"})
                Records::insert(db, storedEvent(id, clipboard, QStringLiteral("text")));
            Records::insert(db, storedEvent(QStringLiteral("i1"), clipboard, image));
            Records::insert(db, storedEvent(QStringLiteral("gone"), clipboard, QStringLiteral("text"), true));
        });
        // Each statement is a write of its own, so a failing one is caught here without ending the
        // test.
        for (const QString& statement : statements) {
            try {
                pool->write([&](Database& db) { db.execute(statement); });
            } catch (const DatabaseError&) {
                // The failing row is the point of its case.
            }
        }
        pool->read([](Database& db) { compareWithRows(db); });
        // The record layer's own update of a whole row, as the clipboard saves.
        pool->write([](Database& db) {
            // After "everything deleted" there is no t3, and this second write then changes
            // nothing.
            if (std::optional<EventRecord> row = EventRecord::fetchById(db, QStringLiteral("t3"))) {
                row->isDeleted = !row->isDeleted;
                Records::update(db, *row);
            }
        });
        pool->read([](Database& db) { compareWithRows(db); });
    }

    // A store of an earlier release already holds rows: the upgrade counts
    // them, live and deleted apart.
    void upgradeCountsTheRowsAlreadyStored()
    {
        auto pool = TestDatabase::emptyPool(QStringLiteral("upgrade"));
        // Stopping at this migration lets the rows below go in before the later migrations have
        // run.
        DatabaseManager::migrator().migrate(*pool, QStringLiteral("v21_unsyncedEventOrder"));
        pool->write([](Database& db) {
            // Multiples of 5 are images, 10 of the 50, and multiples of 7 are deleted. Rows 0 and
            // 35 are both, which leaves 8 live images.
            for (int i = 0; i < 50; ++i)
                Records::insert(db, storedEvent(UUIDString::newString(), clipboard, i % 5 ? QStringLiteral("text") : image, i % 7 == 0));
            for (int i = 0; i < 4; ++i)
                Records::insert(db, storedEvent(UUIDString::newString(), EventRecord::voiceChannel, QStringLiteral("text")));
        });
        DatabaseManager::migrator().migrate(*pool);
        pool->read([](Database& db) { compareWithRows(db); });
        // A fixed number next to the comparison with the rows: it also fails if both ways of
        // counting were wrong alike.
        QCOMPARE(pool->read([](Database& db) { return EventLiveCount::of(db, clipboard, image); }), qint64(8));
    }

    // The count the pages re-read after every commit reads a few pages,
    // however many rows the channel holds.
    void countingReadsAFewPagesAtAnySize()
    {
        auto pool = TestDatabase::migratedPool(QStringLiteral("size"));
        // Adds to what the store holds. Each call makes every hundredth row an image, beginning
        // with its first.
        const auto fill = [&](int count) {
            pool->write([&](Database& db) {
                for (int i = 0; i < count; ++i)
                    Records::insert(db, storedEvent(UUIDString::newString(), clipboard, i % 100 ? QStringLiteral("text") : image));
            });
        };
        QList<qint64> pages;
        for (const int rows : {1'000, 20'000}) {
            // The second round adds 19,000 rows to the first 1,000. The images are then 10 + 190 =
            // 200, the same as 20,000 / 100.
            fill(rows - (pages.isEmpty() ? 0 : 1'000));
            // Moves the written pages from the write-ahead log into the database file before the
            // cold read. A checkpoint cannot run inside a write transaction, hence the call
            // without one.
            pool->writeWithoutTransaction([](Database& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
            qint64 all = 0, images = 0;
            pages << pagesRead(pool->path(), [&](Database& db) {
                all = EventLiveCount::of(db, clipboard);
                images = EventLiveCount::of(db, clipboard, image);
            });
            // The results are checked as well as the cost, so a cheap but wrong count does not
            // pass.
            QCOMPARE(all, qint64(rows));
            QCOMPARE(images, qint64(rows / 100));
        }
        // The schema (the full-text index's view and triggers take a page of
        // it) and the count's own table: a handful of pages.
        QVERIFY2(pages.last() <= 9, qPrintable(QString::number(pages.last())));
        // Twenty times the rows may cost one page more at most, so a count that walks rows or an
        // index over them fails here.
        QVERIFY2(pages.last() <= pages.first() + 1, qPrintable(QStringLiteral("%1 then %2").arg(pages.first()).arg(pages.last())));
    }

    // The Screenshots tab's list, loaded at launch and whenever the number
    // of images changes, reads the images, not every clipboard row.
    void imageListReadsOnlyTheImages()
    {
        auto pool = TestDatabase::migratedPool(QStringLiteral("images"));
        pool->write([&](Database& db) {
            // Multiples of 1,000 are images, which makes 20. The deleted rows, 500, 2,500 and so
            // on, are all texts, so the 20 images stay live.
            for (int i = 0; i < 20'000; ++i)
                Records::insert(db, storedEvent(UUIDString::newString(), clipboard, i % 1000 ? QStringLiteral("text") : image, i % 2000 == 500));
        });
        pool->writeWithoutTransaction([](Database& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
        std::vector<EventRecord> images;
        const qint64 pages = pagesRead(pool->path(), [&](Database& db) { images = EventRecord::fetchClipboardImages(db); });
        QCOMPARE(images.size(), size_t(20));
        // Newest first. Equal times are allowed, because neighbouring inserts can fall in the same
        // millisecond.
        for (size_t i = 1; i < images.size(); ++i)
            QVERIFY(images[i - 1].createdAt >= images[i].createdAt);
        // The rows of 20 images and the index over them; every clipboard
        // row would be several hundred pages.
        QVERIFY2(pages <= 50, qPrintable(QString::number(pages)));
    }
};

ZX_TEST_MAIN(TestHistorySizeReads)
#include "TestHistorySizeReads.moc"
