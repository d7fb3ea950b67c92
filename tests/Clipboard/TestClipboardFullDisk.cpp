#include "ClipboardManagerFixture.h"
#include "../Database/DamagedDatabases.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DamagedDatabase.h"
#include "Database/EventRecord.h"
#include "Database/DatabaseManager.h"
#include "Platform/AppPaths.h"
#include "ScriptedAlerts.h"
#include "SmallDisk.h"
#include "TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

// Copies made while the disk that keeps them is full: every one is lost, the
// user hears of it once, no row is left without its image file, and copies
// are kept again as soon as there is room. The disk is a real one, a small
// tmpfs filled to the last block.
class TestClipboardFullDisk : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<ScriptedAlerts> alerts;

    // The database and the images folder on a small disk of their own (the
    // folder linked to it, as users link it to other disks); the log stays on
    // the test's disk, where it can be read.
    bool storeOnSmallDisk()
    {
        static int count = 0;
        disk = std::make_unique<SmallDisk>(TestEnvironment::root() + QStringLiteral("/small-disk-%1").arg(++count));
        if (!disk->mounted)
            return false;
        if (!QDir().mkpath(disk->path + QStringLiteral("/images")) || !QDir().mkpath(AppPaths::applicationSupportDirectory())
            || !QFile::link(disk->path + QStringLiteral("/images"), ClipboardPersistence::imagesDirectory()))
            qFatal("cannot set up the small disk");
        pool = std::make_unique<DatabasePool>(disk->path + QStringLiteral("/clipboard.sqlite"));
        DatabaseManager::migrator().migrate(*pool);
        return true;
    }

    // Copies the write-ahead log back into the database. Emptied (truncated),
    // the next write needs new room; kept, the next write reuses its room, as
    // a store that has been running for a while does.
    void checkpoint(bool keepTheLogsRoom)
    {
        const QString sql = keepTheLogsRoom ? QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")
                                            : QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto rows = pool->writeWithoutTransaction([&](Database& db) { return db.fetchAll(sql); });
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().value(0).toInt(), 0); // not busy
        QCOMPARE(rows.front().value(1).toInt(), rows.front().value(2).toInt()); // all of it copied back
        if (keepTheLogsRoom)
            QVERIFY(QFileInfo(pool->path() + QStringLiteral("-wal")).size() > 0);
    }

    void fillTheDisk(bool keepTheLogsRoom = false)
    {
        checkpoint(keepTheLogsRoom);
        QVERIFY(disk->fill());
    }

    static QImage noise(int seed)
    {
        QRandomGenerator random(quint32(seed) + 1);
        QImage image(64, 64, QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, random.generate());
        return image;
    }

    static QStringList imageFiles()
    {
        return QDir(ClipboardPersistence::imagesDirectory()).entryList(QDir::Files | QDir::Hidden);
    }

    // Every stored image row has its file.
    void everyImageRowHasItsFile()
    {
        for (const EventRecord& row : clipboardRows())
            if (row.type == QLatin1String("image"))
                QVERIFY2(row.contentPath && QFileInfo::exists(*row.contentPath), qPrintable(row.id));
    }

    void copy(ClipboardManager& manager, const QString& kind, int seed)
    {
        const QString text = QStringLiteral("copy %1 ").arg(seed).repeated(200);
        if (kind == QLatin1String("text"))
            manager.addItem(text, ClipboardItemType::text);
        else if (kind == QLatin1String("image"))
            manager.addItem(noise(seed), ClipboardItemType::image);
        else
            manager.mergeFromCloud(ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, text, clock->now()),
                                   false);
    }

private slots:
    void init()
    {
        startTest();
        alerts = std::make_unique<ScriptedAlerts>();
    }
    void cleanup()
    {
        alerts.reset();
        endTest();
        disk.reset();
        if (QFileInfo(ClipboardPersistence::imagesDirectory()).isSymLink())
            QFile::remove(ClipboardPersistence::imagesDirectory());
    }

    // However the copies come (copied here, as texts or images, or merged
    // from another device), a full disk loses each and says so once. While
    // the store's log still has room its rows go in, but an image file needs
    // new room: its copy is lost whole, never kept as a row without its file.
    void copiesLostToAFullDiskAlertOnce_data()
    {
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<bool>("logHasRoom");
        QTest::addColumn<int>("kept");
        QTest::newRow("texts") << QStringList{"text", "text", "text", "text", "text"} << false << 0;
        QTest::newRow("images") << QStringList{"image", "image", "image", "image", "image"} << false << 0;
        QTest::newRow("items from another device") << QStringList{"merged", "merged", "merged", "merged"} << false << 0;
        QTest::newRow("all kinds in turn") << QStringList{"image", "text", "merged", "image", "text", "merged"} << false
                                           << 0;
        QTest::newRow("images and texts in turn, room left in the store's log")
            << QStringList{"image", "text", "image", "merged", "image", "text"} << true << 3;
    }
    void copiesLostToAFullDiskAlertOnce()
    {
        QFETCH(QStringList, kinds);
        QFETCH(bool, logHasRoom);
        QFETCH(int, kept);
        if (!storeOnSmallDisk())
            QSKIP(qPrintable(disk->unavailable));
        auto manager = makeManager();
        fillTheDisk(logHasRoom);

        for (int i = 0; i < kinds.size(); ++i)
            copy(*manager, kinds[i], i);
        settle(*manager);

        // No row without its file: images are not stored at all.
        QCOMPARE(clipboardRows().size(), size_t(kept));
        everyImageRowHasItsFile();
        QCOMPARE(imageFiles(), QStringList()); // no file, and no half-written one
        QCOMPARE(alerts->asked.size(), 1);
        QCOMPARE(alerts->asked.front().title, QStringLiteral("Disk Full"));
        QVERIFY(alerts->asked.front().informativeText.contains("The disk is full: new copies are not being kept"));
        QVERIFY(alerts->asked.front().informativeText.contains(AppPaths::applicationSupportDirectory()));
    }

    // Once there is room again copies are kept, without another word; a
    // disk that fills up again later is told again, once.
    void storingResumesOnceThereIsRoom()
    {
        if (!storeOnSmallDisk())
            QSKIP(qPrintable(disk->unavailable));
        auto manager = makeManager();
        fillTheDisk();
        copy(*manager, "text", 1);
        copy(*manager, "image", 2);
        settle(*manager);
        QCOMPARE(alerts->asked.size(), 1);

        QVERIFY(disk->makeRoom());
        copy(*manager, "text", 3);
        copy(*manager, "image", 4);
        copy(*manager, "merged", 5);
        settle(*manager);
        QCOMPARE(clipboardRows().size(), size_t(3));
        everyImageRowHasItsFile();
        QCOMPARE(imageFiles().size(), 1);
        QCOMPARE(alerts->asked.size(), 1);

        fillTheDisk();
        copy(*manager, "text", 6);
        copy(*manager, "image", 7);
        settle(*manager);
        QCOMPARE(alerts->asked.size(), 2);
        QCOMPARE(clipboardRows().size(), size_t(3));

        // What was kept outlives the manager.
        manager.reset();
        QVERIFY(disk->makeRoom());
        auto next = makeManager();
        QCOMPARE(next->historySnapshot().size(), size_t(3));
    }

    // The image file is written before its row; when the row cannot be
    // stored after all, the file goes too, so that no file waits for the
    // next launch's clean-up (on a full disk its room is wanted now).
    void imageFileWhoseRowFailsIsRemoved_data()
    {
        QTest::addColumn<bool>("diskFillsAfterTheFile");
        QTest::addColumn<int>("alertsShown");
        QTest::newRow("the disk fills up between the file and its row") << true << 1;
        QTest::newRow("the store has no tables, no alert for that") << false << 0;
    }
    void imageFileWhoseRowFailsIsRemoved()
    {
        QFETCH(bool, diskFillsAfterTheFile);
        QFETCH(int, alertsShown);
        const QImage image = noise(42);
        if (diskFillsAfterTheFile) {
            if (!storeOnSmallDisk())
                QSKIP(qPrintable(disk->unavailable));
        } else {
            openDatabase(false);
        }
        auto manager = makeManager();
        if (diskFillsAfterTheFile) {
            fillTheDisk();
            // Room for the image's file and nothing more.
            QVERIFY(disk->leaveRoomFor(encodeImage(image)->png.size()));
        }

        const ClipboardItemPtr item = manager->addItem(image, ClipboardItemType::image);
        QVERIFY(item);
        settle(*manager);

        const QString fileName = item->idString() + QStringLiteral(".png");
        QVERIFY(logText().contains("Saved image file: " + fileName.toUtf8()));
        QVERIFY(logText().contains("Failed to save item to event table"));
        QCOMPARE(imageFiles(), QStringList());
        if (diskFillsAfterTheFile)
            QCOMPARE(clipboardRows().size(), size_t(0));
        QCOMPARE(alerts->asked.size(), alertsShown);
        // With no file to stand for it, the entry keeps its picture.
        QCOMPARE(manager->historySnapshot().front()->id, item->id);
        QVERIFY(manager->historySnapshot().front()->holdsImage());
        QCOMPARE(manager->historySnapshot().front()->image(), image);
    }

    // A damaged database met while its disk is full: the new database made
    // from its readable rows cannot be written, so the session goes on in
    // the temporary one, as when nothing can be opened, and the half-made
    // copy is removed rather than left on the full disk. The damaged file
    // stays where it is, as it was, so that the next launch with room makes
    // the new database then.
    void damagedDatabaseOnAFullDiskFallsBack_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("lostAtMost");
        QTest::newRow("a page of copied texts") << QStringLiteral("page") << 6;
        QTest::newRow("the header") << QStringLiteral("header") << 0;
    }
    void damagedDatabaseOnAFullDiskFallsBack()
    {
        QFETCH(QString, damage);
        QFETCH(int, lostAtMost);
        static int count = 0;
        disk = std::make_unique<SmallDisk>(TestEnvironment::root() + QStringLiteral("/small-disk-damaged-%1").arg(++count));
        if (!disk->mounted)
            QSKIP(qPrintable(disk->unavailable));
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
        qputenv("XDG_DATA_HOME", QFile::encodeName(disk->path + QStringLiteral("/data")));
        const QString path = DatabaseManager::databasePath();
        QVERIFY(path.startsWith(disk->path));
        DamagedDatabases::writeHistory(path, 400);
        if (damage == QLatin1String("header"))
            QVERIFY(DamagedDatabases::damageHeader(path));
        else
            QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, QStringLiteral("event"))) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);

        // A damaged page is met after the open, a damaged header by it.
        const bool metLater = damage == QLatin1String("page");
        DatabaseManager::PoolResult opened;
        if (metLater)
            opened = DatabaseManager::createDatabasePool();
        QVERIFY(disk->fill());
        // Room for the start of a new file, not for the rows.
        QVERIFY(disk->leaveRoomFor(64 * 1024));
        const qint64 room = disk->available();
        if (metLater) {
            QVERIFY(!opened.error);
            QVERIFY_THROWS_EXCEPTION(DatabaseError, opened.pool->read([](Database& db) {
                return EventRecord::fetchClipboardItems(db, 1000, false);
            }));
            QTRY_COMPARE(alerts->asked.size(), 1);
            QVERIFY(alerts->asked.front().informativeText.startsWith(
                QStringLiteral("Korvinta could not open its database. Data may not be saved.")));
        } else {
            // The failed salvage ends its notice too: the launch's window
            // of it does not stay.
            QList<bool> notices;
            DatabaseManager::setSalvageNotice([&](bool running) { notices << running; });
            const auto noNotice = qScopeGuard([] { DatabaseManager::setSalvageNotice({}); });
            opened = DatabaseManager::createDatabasePool();
            QVERIFY(opened.error);
            QVERIFY(opened.error->message().contains("it was left in place, and the next launch tries again"));
            QVERIFY(!opened.salvage);
            QCOMPARE(notices, QList<bool>({true, false}));
        }
        QCOMPARE(opened.pool->path(), DatabaseManager::fallbackDatabasePath());
        // The session's copies go to the temporary database (left from the
        // row before, as a fallback file is).
        opened.pool->write([](Database& db) {
            db.execute(QStringLiteral("INSERT INTO note (id, createdAt, updatedAt) VALUES (?, "
                                      "'2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')"),
                       {QStringLiteral("N-%1").arg(count)});
        });
        for (const QString& beside : {DamagedDatabase::salvagePath(path), DamagedDatabase::finishedSalvagePath(path)})
            for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")})
                QVERIFY2(!QFile::exists(beside + suffix), qPrintable(beside + suffix));
        QCOMPARE(disk->available(), room);
        QVERIFY(logText().contains("Could not copy the damaged database's rows into a new database: "));
        QVERIFY(logText().contains(metLater ? "database or disk is full" : "No space left on device"));
        QVERIFY(DamagedDatabases::keptCopies(QFileInfo(path).absolutePath()).isEmpty());
        QCOMPARE(DamagedDatabases::contents(path), damaged);
        opened.pool.reset();

        // The next launch, with room, makes the new database.
        QVERIFY(disk->makeRoom());
        DatabaseManager::PoolResult next = DatabaseManager::createDatabasePool();
        if (metLater)
            QVERIFY_THROWS_EXCEPTION(DatabaseError, next.pool->read([](Database& db) {
                return EventRecord::fetchClipboardItems(db, 1000, false);
            }));
        if (metLater)
            QTRY_COMPARE(alerts->asked.size(), 2);
        if (!metLater)
            QVERIFY(next.error && next.salvage && next.salvage->headerRebuilt);
        QCOMPARE(next.pool->path(), path);
        const int back = int(DamagedDatabases::texts(*next.pool).size());
        QVERIFY2(back >= 400 - lostAtMost && back <= 400, qPrintable(QString::number(back)));
        const QStringList kept = DamagedDatabases::keptCopies(QFileInfo(path).absolutePath());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        next.pool.reset();
    }
};

ZX_TEST_MAIN(TestClipboardFullDisk)
#include "TestClipboardFullDisk.moc"
