#include "DamagedDatabases.h"
#include "Database/DamagedDatabase.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "LogMark.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <QFile>
#include <QThread>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString appFolder()
{
    return AppPaths::applicationSupportDirectory();
}

// Whether the pool holds the whole schema and keeps what is written to it,
// as the session's items need even on a fallback.
bool storesEvents(DatabasePool& pool)
{
    try {
        if (pool.read([](Database& db) { return DatabaseMigrator::appliedMigrations(db); }) !=
            DatabaseManager::migrator().migrationNames())
            return false;
        pool.write([](Database& db) {
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, createdAt, "
                       "updatedAt) VALUES ('E-PROBE', 'clipboard.items', 'text', 'dev', 'clipboard', 'kept', '{}', "
                       "'2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')");
        });
        return pool.read([](Database& db) {
            return db.fetchValue("SELECT content FROM event WHERE id = 'E-PROBE'").toString() == "kept";
        });
    } catch (const DatabaseError& error) {
        qWarning() << error.fullDescription();
        return false;
    }
}

QStringList applied(const QString& path)
{
    DatabasePool pool(path);
    return pool.read([](Database& db) { return DatabaseMigrator::appliedMigrations(db); });
}


} // namespace

class TestDatabaseManager : public QObject {
    Q_OBJECT

    QString m_logPath;
    int m_case = 0;

    // Every case gets its own data folder and temporary folder; the paths are
    // read from the environment at each call.
    void freshFolders()
    {
        const QString base = TestEnvironment::root() + QString("/case-%1").arg(m_case++);
        QVERIFY(QDir().mkpath(base + "/data"));
        QVERIFY(QDir().mkpath(base + "/tmp"));
        qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
        qputenv("TMPDIR", (base + "/tmp").toUtf8());
    }
    QByteArray logText() const { return TestFiles::read(m_logPath); }
    // A plain file where the application folder belongs.
    void blockAppFolder() { QVERIFY(TestFiles::write(appFolder(), "not a folder")); }

private slots:
    void initTestCase()
    {
        // The shared logger settles in the first data folder it sees.
        m_logPath = Logger::shared().logFilePath();
        QVERIFY(QFile::exists(m_logPath));
    }

    void opensAndMigratesTheDatabase()
    {
        freshFolders();
        const QString path = appFolder() + "/quarvelline.sqlite";
        QCOMPARE(DatabaseManager::lockFilePath(), path + ".lock");
        QVERIFY(!QFileInfo::exists(appFolder())); // naming the lock file creates nothing

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(!result.error);
        QCOMPARE(result.pool->path(), path);
        QVERIFY(QFile::exists(path));
        QCOMPARE(result.pool->configuration().busyTimeoutSeconds, std::optional<double>(5.0));
        result.pool->read([](Database& db) {
            QCOMPARE(db.fetchValue("PRAGMA journal_mode").toString(), QString("wal"));
            QCOMPARE(db.fetchValue("PRAGMA foreign_keys").toInt(), 1);
            QCOMPARE(DatabaseMigrator::appliedMigrations(db), DatabaseManager::migrator().migrationNames());
        });
        QCOMPARE(DatabaseManager::migrator().migrationNames().size(), 26);
        QVERIFY(logText().contains(("Database ready at " + path).toUtf8()));
        QVERIFY(!QFile::exists(DatabaseManager::lockFilePath()));

        // The next launch finds everything applied and keeps the rows.
        result.pool->write([](Database& db) {
            db.execute("INSERT INTO note (id, createdAt, updatedAt) VALUES ('N1', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')");
        });
        result.pool.reset();
        auto again = DatabaseManager::createDatabasePool();
        QVERIFY(!again.error);
        QCOMPARE(again.pool->read([](Database& db) { return db.fetchValue("SELECT id FROM note").toString(); }), QString("N1"));
    }

    void testHostUsesItsOwnFile()
    {
        freshFolders();
        qputenv("XCTestConfigurationFilePath", "/any/value");
        const auto unset = qScopeGuard([] { qunsetenv("XCTestConfigurationFilePath"); });
        const QString path = appFolder() + "/quarvelline-tests.sqlite";
        QCOMPARE(DatabaseManager::lockFilePath(), path + ".lock");

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(!result.error);
        QCOMPARE(result.pool->path(), path);
        QVERIFY(QFile::exists(path));
        QVERIFY(!QFile::exists(appFolder() + "/quarvelline.sqlite"));
    }

    void blockedFolderFallsBackToATemporaryDatabase()
    {
        freshFolders();
        blockAppFolder();
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.pool->path(), AppPaths::temporaryDirectory() + "quarvelline_fallback.sqlite");
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
        QVERIFY(QFile::exists(result.pool->path()));
        // The fallback holds the whole schema, so the session's items are saved.
        QVERIFY(storesEvents(*result.pool));
        QVERIFY(logText().contains("FATAL: Cannot create app support directory: " + result.error->fullDescription().toUtf8()));
        QCOMPARE(TestFiles::read(appFolder()), QByteArray("not a folder"));
    }

    void readOnlyParentFallsBack()
    {
        if (geteuid() == 0)
            QSKIP("root can write into a read-only folder");
        freshFolders();
        const QString parent = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY(QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const auto restore = qScopeGuard([&] { QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); });
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
    }

    void fileThatIsNoDatabaseIsLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QByteArray text;
        while (text.size() < 8192)
            text += "These are somebody's notes, not a database.\n";
        QTest::newRow("text") << text;
        QTest::newRow("short binary") << QByteArray(120, '\xff');
    }
    void fileThatIsNoDatabaseIsLeftAlone()
    {
        QFETCH(QByteArray, content);
        freshFolders();
        QVERIFY(QDir().mkpath(appFolder()));
        const QString path = appFolder() + "/quarvelline.sqlite";
        QVERIFY(TestFiles::write(path, content));

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.error->primaryResultCode(), SQLITE_NOTADB);
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
        QVERIFY(logText().contains("FATAL: Database initialization failed: " + result.error->fullDescription().toUtf8()));
        result.pool.reset();
        QCOMPARE(TestFiles::read(path), content);
    }

    // A FIFO where the database belongs is no database either: the session
    // falls back without waiting on it.
    void fifoIsLeftAlone()
    {
        freshFolders();
        QVERIFY(QDir().mkpath(appFolder()));
        const QString path = appFolder() + "/quarvelline.sqlite";
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QVERIFY(!DamagedDatabase::looksLikeDatabase(path));
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
        QVERIFY(DamagedDatabases::keptCopies(appFolder()).isEmpty());
    }

    void failedMigrationResumesAtTheNextLaunch()
    {
        freshFolders();
        QVERIFY(QDir().mkpath(appFolder()));
        const QString path = appFolder() + "/quarvelline.sqlite";
        // A table in the way of the file index's plain CREATE TABLE.
        {
            DatabasePool pool(path);
            pool.write([](Database& db) { db.execute("CREATE TABLE fileAccess (leftover TEXT)"); });
        }
        const QStringList names = DatabaseManager::migrator().migrationNames();
        const int failing = int(names.indexOf("v14_fileIndexing"));

        auto first = DatabaseManager::createDatabasePool();
        QVERIFY(first.error);
        QVERIFY(first.error->message().contains("already exists"));
        QCOMPARE(first.pool->path(), DatabaseManager::fallbackDatabasePath());
        first.pool.reset();
        QCOMPARE(applied(path), names.mid(0, failing));
        {
            DatabasePool pool(path);
            pool.write([](Database& db) {
                // Nothing of the failed step stayed behind, and the earlier steps' tables are in use.
                QVERIFY(!db.fetchValue("SELECT 1 FROM sqlite_master WHERE name = 'idx_fileAccess_lastAccessed'").isValid());
                db.execute("INSERT INTO clipboardItem (id, type, timestamp) VALUES ('C1', 'text', '2024-01-01 00:00:00.000')");
                db.execute("DROP TABLE fileAccess");
            });
        }

        auto second = DatabaseManager::createDatabasePool();
        QVERIFY(!second.error);
        QCOMPARE(second.pool->path(), path);
        second.pool->read([](Database& db) {
            QCOMPARE(DatabaseMigrator::appliedMigrations(db), DatabaseManager::migrator().migrationNames());
            QCOMPARE(db.fetchValue("SELECT id FROM clipboardItem").toString(), QString("C1"));
        });
    }

    void unusableFallbackLeavesAWorkingDatabaseInMemory()
    {
        freshFolders();
        blockAppFolder();
        QVERIFY(QDir().mkpath(DatabaseManager::fallbackDatabasePath()));
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.pool->path(), QString(":memory:"));
        QVERIFY(storesEvents(*result.pool));
        result.pool->write([](Database& db) { db.execute("CREATE TABLE scratch (x); INSERT INTO scratch VALUES (42)"); });
        QCOMPARE(result.pool->read([](Database& db) { return db.fetchValue("SELECT x FROM scratch").toInt(); }), 42);
    }

    // The history holds every copied password: with the usual umask, the
    // folder and its files must still be the user's alone, and a folder an
    // older version left open is closed at the next open.
    void filesAreTheUsersAlone_data()
    {
        QTest::addColumn<bool>("olderFolder");
        QTest::newRow("first launch") << false;
        QTest::newRow("folder left open by an older version") << true;
    }
    void filesAreTheUsersAlone()
    {
        QFETCH(bool, olderFolder);
        freshFolders();
        const mode_t previous = ::umask(022);
        const auto restoreUmask = qScopeGuard([previous] { ::umask(previous); });
        const QString path = appFolder() + "/quarvelline.sqlite";
        const QString outside = TestEnvironment::root() + QString("/outside-%1").arg(m_case);
        if (olderFolder) {
            QVERIFY(QDir().mkpath(appFolder() + "/images"));
            QVERIFY(TestFiles::write(appFolder() + "/notes.json", "{}"));
            QVERIFY(TestFiles::write(appFolder() + "/spotlight-index.sqlite", "index"));
            QVERIFY(TestFiles::write(outside, "someone else's"));
            QCOMPARE(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(appFolder() + "/link").constData()), 0);
            DatabasePool(path).write([](Database& db) { db.execute("CREATE TABLE kept (x)"); });
            QCOMPARE(TestFiles::mode(appFolder()), 0755);
            QCOMPARE(TestFiles::mode(path), 0644);
        }

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(!result.error);
        QCOMPARE(TestFiles::mode(appFolder()), 0700);
        // SQLite gives its log and index files the database's own bits.
        for (const QString& file : {path, path + "-wal", path + "-shm"})
            QVERIFY2(TestFiles::mode(file) == 0600, qPrintable(file + QString(": %1").arg(TestFiles::mode(file), 0, 8)));
        if (olderFolder) {
            QCOMPARE(TestFiles::mode(appFolder() + "/notes.json"), 0600);
            QCOMPARE(TestFiles::mode(appFolder() + "/spotlight-index.sqlite"), 0600);
            // Not a file of the folder: a link, and a folder of its own.
            QCOMPARE(TestFiles::mode(outside), 0644);
            QCOMPARE(TestFiles::mode(appFolder() + "/images"), 0755);
        }
    }

    void fallbackIsTheUsersAlone()
    {
        freshFolders();
        const mode_t previous = ::umask(022);
        const auto restoreUmask = qScopeGuard([previous] { ::umask(previous); });
        blockAppFolder();
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(TestFiles::mode(DatabaseManager::fallbackDatabasePath()), 0600);
    }

    // A database that opens but cannot be written would lose every save in
    // silence; it takes the failure road instead.
    void readOnlyDatabaseFallsBack_data()
    {
        QTest::addColumn<bool>("folderReadOnly");
        QTest::newRow("read-only file") << false;
        QTest::newRow("read-only folder") << true;
    }
    void readOnlyDatabaseFallsBack()
    {
        QFETCH(bool, folderReadOnly);
        // Root writes to read-only files: as root, this case runs again as nobody.
        bool canSwitch = false;
        const QStringList nobody = TestEnvironment::asNobody(QCoreApplication::applicationFilePath(), &canSwitch);
        if (!canSwitch)
            QSKIP("running as root without a way to become an unprivileged user that reaches this test");
        if (!nobody.isEmpty()) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TMPDIR", "/tmp");
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(nobody.first(), nobody.mid(1) << QCoreApplication::applicationFilePath()
                                                     << QString("readOnlyDatabaseFallsBack:") + QTest::currentDataTag());
            QVERIFY(child.waitForFinished(60000));
            const QByteArray output = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
            QVERIFY2(output.contains("PASS   : TestDatabaseManager::readOnlyDatabaseFallsBack"), output.constData());
            return;
        }
        freshFolders();
        const QString path = appFolder() + "/quarvelline.sqlite";
        QVERIFY(!DatabaseManager::createDatabasePool().error);
        const QString locked = folderReadOnly ? appFolder() : path;
        QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const auto restore = qScopeGuard([&] {
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
        QVERIFY(storesEvents(*result.pool));
    }

    // A page of the file overwritten (a failing disk, a stray write): the
    // database still opens, and the loads and writes that reach the page
    // fail as "malformed" while the session's copies would go on into the
    // file. The first access that meets the damage sets the file aside as it
    // was, with its log, copies the rows that still read into a new database
    // in its place and moves the pool there: the session's copies are stored
    // beside them, and the next launch opens it with them all.
    void damagedDatabaseIsKeptAside_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("logBeside");
        QTest::newRow("copied texts' page, met by a load") << "event" << false;
        QTest::newRow("copied texts' page, recent texts in the write-ahead log") << "event" << true;
        QTest::newRow("migration list's page, met by the launch") << "schemaMigration" << false;
    }
    void damagedDatabaseIsKeptAside()
    {
        QFETCH(QString, table);
        QFETCH(bool, logBeside);
        const bool metAtLaunch = table == "schemaMigration";
        const int total = logBeside ? 420 : 400;
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, table);
        if (logBeside)
            DamagedDatabases::addTextsLeftInTheLog(path, 400, 20);
        QVERIFY(DamagedDatabases::damagePage(path, pages) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);
        QCOMPARE(damaged.contains("-wal"), logBeside);
        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) {
            alerts << alert;
            return 0;
        });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        const LogMark mark;

        auto result = DatabaseManager::createDatabasePool();
        QString told;
        if (metAtLaunch) {
            QVERIFY(result.error);
            QCOMPARE(result.error->primaryResultCode(), SQLITE_CORRUPT);
            QVERIFY(result.salvage);
            told = result.error->localizedDescription();
        } else {
            QVERIFY(!result.error);
            QCOMPARE(result.pool->path(), path);
            // The load fails as it did; the next access finds the new database.
            bool failed = false;
            try {
                result.pool->read([](Database& db) { return EventRecord::fetchClipboardItems(db, 1000, false); });
            } catch (const DatabaseError& error) {
                failed = error.primaryResultCode() == SQLITE_CORRUPT;
            }
            QVERIFY(failed);
            QTRY_COMPARE(alerts.size(), 1);
            QCOMPARE(alerts.first().title, QString("Database Error"));
            told = alerts.first().informativeText;
            QVERIFY2(told.startsWith("Korvinta found its database damaged and made a new one from what could still be read"),
                     qPrintable(told));
        }
        QCOMPARE(result.pool->path(), path);
        // Every text of a sound page is back as it was written, those in the
        // log included; a page holds about three.
        const QMap<QString, QString> back = DamagedDatabases::texts(*result.pool);
        if (metAtLaunch)
            QCOMPARE(back.size(), total);
        else
            QVERIFY2(back.size() >= total - 6 && back.size() < total, qPrintable(QString::number(back.size())));
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), DamagedDatabases::writtenText(it.key()));
        // The search index and the live counts are made from the rows that came back.
        QCOMPARE(result.pool->read([](Database& db) {
            return db.fetchValue("SELECT COUNT(*) FROM eventFts WHERE eventFts MATCH 'deadline'").toInt();
        }), back.size());
        QVERIFY(result.pool->read([](Database& db) { return !EventRecord::searchClipboard(db, "invoice").empty(); }));
        result.pool->write([](Database& db) { db.execute("INSERT INTO eventFts(eventFts) VALUES ('integrity-check')"); });
        QCOMPARE(result.pool->read([](Database& db) {
            return db.fetchValue("SELECT liveCount FROM eventLiveCount WHERE channel = 'clipboard.items' AND type = 'text'").toInt();
        }), back.size());
        // The session's copies go to the new database, not into the damaged file.
        QVERIFY(storesEvents(*result.pool));
        result.pool.reset();

        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        QCOMPARE(TestFiles::mode(kept.first()), 0600);
        QCOMPARE(TestFiles::mode(path), 0600);
        QVERIFY(!QFile::exists(DamagedDatabase::salvagePath(path)));
        // The user reads where the file went, the log also what came back.
        QVERIFY2(told.contains(kept.first()), qPrintable(told));
        const QString messages = mark.messages().join(u'\n');
        QVERIFY2(messages.contains("FATAL: Database damaged: ") &&
                     messages.contains("Kept the damaged database as " + kept.first()) &&
                     messages.contains(QString("event: %1 back, %2 lost;").arg(back.size()).arg(total - back.size())) &&
                     !messages.contains("sqlite3 -readonly"),
                 qPrintable(messages));

        auto next = DatabaseManager::createDatabasePool();
        QVERIFY(!next.error);
        QCOMPARE(next.pool->path(), path);
        QMap<QString, QString> expected = back;
        expected.insert("E-PROBE", "kept");
        QCOMPARE(DamagedDatabases::texts(*next.pool), expected);
        QCOMPARE(DamagedDatabases::keptCopies(appFolder()), kept);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
    }

    // What the salvage of a damaged file brings back and how it counts what
    // it could not: through an intact index of the table exactly, without
    // one as the span of row numbers the unreadable part covers; also when
    // the unreadable part is the table's end. The file is only read.
    void salvageCountsWhatItCouldNotRead_data()
    {
        QTest::addColumn<double>("at");
        QTest::addColumn<bool>("indexesDamaged");
        QTest::newRow("a middle page") << 0.5 << false;
        QTest::newRow("the first page") << 0.0 << false;
        QTest::newRow("the last page") << 1.0 << false;
        QTest::newRow("a middle page and every index of the table") << 0.5 << true;
    }
    void salvageCountsWhatItCouldNotRead()
    {
        QFETCH(double, at);
        QFETCH(bool, indexesDamaged);
        freshFolders();
        const QString path = appFolder() + "/damaged.sqlite";
        DamagedDatabases::writeHistory(path, 400);
        QList<QList<quint32>> indexPages;
        if (indexesDamaged) {
            Database db(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()) + "?immutable=1", Database::Mode::ReadOnly);
            for (const Row& row : db.fetchAll("SELECT name FROM pragma_index_list('event') WHERE partial = 0"))
                indexPages << DamagedDatabases::leafPages(path, row.text("name"));
            QVERIFY(!indexPages.isEmpty());
        }
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "event");
        QVERIFY(DamagedDatabases::damagePage(path, pages, at) > 0);
        for (const auto& index : indexPages)
            QVERIFY(DamagedDatabases::damagePage(path, index) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);
        const QStringList beside = QDir(appFolder()).entryList(QDir::Files);

        QString failure;
        const QString made = appFolder() + "/made.sqlite";
        const auto salvage = DamagedDatabase::copyReadableRows(path, made, DatabaseManager::migrator(), &failure);
        QVERIFY2(salvage, qPrintable(failure));
        QCOMPARE(DamagedDatabases::contents(path), damaged);
        QCOMPARE(QDir(appFolder()).entryList(QDir::Files), beside + QStringList{"made.sqlite"});

        DatabasePool pool(made);
        const QMap<QString, QString> back = DamagedDatabases::texts(pool);
        QVERIFY2(back.size() >= 394 && back.size() < 400, qPrintable(QString::number(back.size())));
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), DamagedDatabases::writtenText(it.key()));
        const auto event = std::find_if(salvage->tables.begin(), salvage->tables.end(),
                                        [](const DamagedDatabase::TableSalvage& table) { return table.table == "event"; });
        QVERIFY(event != salvage->tables.end());
        QCOMPARE(event->copied, qint64(back.size()));
        // The ids run without gaps, so the span of row numbers is exact too.
        QCOMPARE(event->lost, qint64(400 - back.size()));
        QCOMPARE(event->lostIsUpperBound, indexesDamaged);
        QVERIFY(!event->lostMore);
        QCOMPARE(salvage->lostIsEstimate(), indexesDamaged);
        QVERIFY2(salvage->describe().contains(QString("event: %1 back, %2%3 lost").arg(back.size()).arg(
                     indexesDamaged ? "at most " : "").arg(400 - back.size())),
                 qPrintable(salvage->describe()));
        // Every table of the schema is walked; the migrations' record is the new file's own.
        QStringList walked;
        for (const auto& table : salvage->tables)
            walked << table.table;
        for (const char* name : {"event", "eventOp", "fileAccess", "note", "voiceRecording", "syncOperation", "scopeGrant",
                                 "claudeSession", "claudeMessage", "clipboardItem"})
            QVERIFY2(walked.contains(name), name);
        for (const char* name : {"schemaMigration", "eventLiveCount", "eventFts", "eventFts_data"})
            QVERIFY2(!walked.contains(name), name);
        QCOMPARE(pool.read([](Database& db) { return DatabaseMigrator::appliedMigrations(db); }),
                 DatabaseManager::migrator().migrationNames());
    }

    // The other tables come back too, each row as it was, also a message
    // whose session did not: it goes, since a later migration's check of
    // the references would otherwise fail for good.
    void salvageBringsBackEveryTable()
    {
        freshFolders();
        const QString path = appFolder() + "/damaged.sqlite";
        DamagedDatabases::writeHistory(path, 300);
        {
            // A plain connection, which does not enforce references, as an
            // older build's might not have.
            Database db(path, Database::Mode::ReadWrite);
            db.execute("INSERT INTO eventOp (id, eventId, channel, kind, payload, originDevice, createdAt, synced) VALUES "
                       "('OP-1', 'E-00001', 'clipboard.items', 'meta', '{\"isFavorite\":true}', 'dev', "
                       "'2024-01-01 00:00:00.000', 0)");
            db.execute("INSERT INTO fileAccess (id, path, name, ext, type, lastAccessed, lastModified, monitoredDirectory) "
                       "VALUES ('F-1', '/home/u/a.txt', 'a.txt', 'txt', 'file', '2024-01-01 00:00:00.000', "
                       "'2024-01-01 00:00:00.000', '/home/u')");
            db.execute("INSERT INTO fileAccessFts (rowid, name, path) VALUES (7, 'a.txt', '/home/u/a.txt')");
            db.execute("INSERT INTO scopeGrant (subject, target, mode, grantedAt) VALUES ('plugin:notes', 'clipboard', "
                       "'read', '2024-01-01 00:00:00.000')");
            db.execute("INSERT INTO syncOperation (id, action, itemId, createdAt) VALUES ('S-1', 'upsert', 'E-00002', "
                       "'2024-01-01 00:00:00.000')");
            db.execute("INSERT INTO claudeMessage (id, sessionId, role, content, createdAt) VALUES ('M-1', 'gone', "
                       "'user', 'hello', '2024-01-01 00:00:00.000')");
        }
        QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "event")) > 0);

        QString failure;
        const QString made = appFolder() + "/made.sqlite";
        const auto salvage = DamagedDatabase::copyReadableRows(path, made, DatabaseManager::migrator(), &failure);
        QVERIFY2(salvage, qPrintable(failure));
        DatabasePool pool(made);
        const auto value = [&](const QString& sql) { return pool.read([&](Database& db) { return db.fetchValue(sql); }); };
        QCOMPARE(value("SELECT payload FROM eventOp WHERE id = 'OP-1'").toString(), QString("{\"isFavorite\":true}"));
        QCOMPARE(value("SELECT path FROM fileAccess WHERE id = 'F-1'").toString(), QString("/home/u/a.txt"));
        QCOMPARE(value("SELECT rowid FROM fileAccessFts WHERE fileAccessFts MATCH 'txt'").toLongLong(), 7);
        QCOMPARE(value("SELECT mode FROM scopeGrant WHERE subject = 'plugin:notes'").toString(), QString("read"));
        QCOMPARE(value("SELECT itemId FROM syncOperation WHERE id = 'S-1'").toString(), QString("E-00002"));
        QCOMPARE(value("SELECT COUNT(*) FROM claudeMessage").toInt(), 0);
        QVERIFY(salvage->describe().contains("claudeMessage: 0 back, 1 lost"));
        QVERIFY(salvage->describe().contains("eventOp: 1 back, 0 lost"));
        QVERIFY(!value("PRAGMA foreign_key_check").isValid());
    }

    // Accesses under way on other threads when the damage is met end on the
    // damaged file; none runs on it afterwards, none hangs, and every write
    // that succeeded is in the new database: those made before the damage
    // was met came back with the rows of the damaged file.
    void damageMetWhileOtherThreadsUseThePool()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const quint32 damagedPage = DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "event"));
        QVERIFY(damagedPage > 0);
        int alerts = 0;
        // The user is told once the pool stands on the new database.
        std::atomic_bool told = false;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert&) {
            told = true;
            return ++alerts, 0;
        });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(!result.error);
        DatabasePool& pool = *result.pool;

        std::atomic_bool stop = false;
        std::atomic_int writesAfterTold = 0;
        std::mutex writtenMutex;
        QSet<QString> written;
        QSet<QString> begunAfterTold;
        QList<QFuture<void>> workers;
        for (int w = 0; w < 4; ++w)
            workers << QtConcurrent::run([&, w] {
                for (int i = 0; !stop; ++i) {
                    try {
                        if (w % 2 == 0) {
                            pool.read([](Database& db) { return EventRecord::fetchClipboardItems(db, 1000, false); });
                            continue;
                        }
                        const QString id = QString("N-%1-%2").arg(w).arg(i);
                        const bool afterTold = told;
                        pool.write([&](Database& db) {
                            db.execute("INSERT INTO note (id, createdAt, updatedAt) VALUES (?, '2024-01-01 00:00:00.000', "
                                       "'2024-01-01 00:00:00.000')",
                                       {id});
                        });
                        std::lock_guard lock(writtenMutex);
                        written << id;
                        if (afterTold) {
                            begunAfterTold << id;
                            ++writesAfterTold;
                        }
                    } catch (const DatabaseError&) {
                    }
                }
            });
        const auto stopWorkers = [&] {
            stop = true;
            for (auto& worker : workers)
                worker.waitForFinished();
        };
        const auto stopOnFailure = qScopeGuard(stopWorkers);
        QTRY_VERIFY_WITH_TIMEOUT(alerts == 1 && writesAfterTold > 20, 60000);
        stopWorkers();
        // Read under the workers' lock: waiting on their futures orders
        // nothing the thread sanitizer can see.
        std::unique_lock writtenLock(writtenMutex);
        QCOMPARE(pool.path(), path);

        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::pageBytes(kept.first(), damagedPage), DamagedDatabases::garbagePage());
        const auto notes = [](DatabasePool& notesPool) {
            const std::vector<Row> rows = notesPool.read([](Database& db) { return db.fetchAll("SELECT id FROM note"); });
            QSet<QString> ids;
            for (const Row& row : rows)
                ids << row.text("id");
            return ids;
        };
        const QSet<QString> inNew = notes(pool);
        const QSet<QString> inKept = [&] {
            DatabasePool keptPool(kept.first());
            return notes(keptPool);
        }();
        QCOMPARE(inNew, written);
        QVERIFY(inKept.size() < written.size());
        QVERIFY(written.contains(inKept));
        QVERIFY(!begunAfterTold.intersects(inKept));
        const int events = pool.read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM event").toInt(); });
        QVERIFY2(events >= 394 && events < 400, qPrintable(QString::number(events)));
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts, 1);
    }

    // Damage met while the database opens (its header, the list of its
    // tables: "file is not a database", or "malformed" at the first
    // statement) takes the road of damage met later: a new database at the
    // real path with what still reads, the damaged file kept aside as it
    // was, and the session's copies there at the next launch. A header is
    // read around through one rebuilt from the file's pages, so every row
    // comes back; without the list of tables the rows on the file's pages
    // are read by the application's own tables, and the user is told that
    // how many were lost is not known. (A header with a newer copy of its page in the write-ahead
    // log opens as it is: SQLite reads the page from the log.)
    void damageMetWhileOpeningGetsANewDatabase_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("100 random bytes over the header") << "header";
        QTest::newRow("a leaf page of the list of tables") << "schema";
    }
    void damageMetWhileOpeningGetsANewDatabase()
    {
        QFETCH(QString, damage);
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const QList<quint32> schemaPages = DamagedDatabases::leafPages(path, "sqlite_schema");
        if (damage == "header")
            QVERIFY(DamagedDatabases::damageHeader(path));
        else
            QVERIFY(DamagedDatabases::damagePage(path, schemaPages) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);
        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        // The shell is told when the salvage starts and when it is over, so
        // that the launch shows it is busy meanwhile.
        QList<bool> notices;
        DatabaseManager::setSalvageNotice([&](bool running) { notices << running; });
        const auto reset = qScopeGuard([] {
            AlertPresenter::setResponder({});
            DatabaseManager::setSalvageNotice({});
        });
        const LogMark mark;

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QVERIFY2(result.error->isDamage(), qPrintable(result.error->fullDescription()));
        QCOMPARE(result.pool->path(), path);
        QVERIFY(result.salvage);
        QCOMPARE(notices, QList<bool>({true, false}));
        const QMap<QString, QString> back = DamagedDatabases::texts(*result.pool);
        DatabaseManager::showRecoveredAlert(*result.error, *result.salvage);
        QCOMPARE(alerts.size(), 1);
        const QString told = alerts.first().informativeText;
        if (damage == "header") {
            QVERIFY(result.salvage->headerRebuilt);
            QCOMPARE(back.size(), 400);
            for (auto it = back.cbegin(); it != back.cend(); ++it)
                QCOMPARE(it.value(), DamagedDatabases::writtenText(it.key()));
            QVERIFY2(told.contains(QString("%1 records came back, 0 could not be read").arg(back.size())), qPrintable(told));
            QVERIFY(mark.messages().join(u'\n').contains("through a copy with a header rebuilt from its pages"));
        } else {
            // The application knows its own tables: the rows on the file's
            // pages go to those they fit.
            QVERIFY(!result.salvage->nothingRead);
            QVERIFY(result.salvage->schemaUnread);
            QCOMPARE(back.size(), 400);
            for (auto it = back.cbegin(); it != back.cend(); ++it)
                QCOMPARE(it.value(), DamagedDatabases::writtenText(it.key()));
            QVERIFY2(told.startsWith("Korvinta found its database damaged and could not read the list of its tables; it made "
                                     "a new one from the records it found on the damaged file's pages: 400 records came "
                                     "back; how many could not be read is not known."),
                     qPrintable(told));
        }
        QVERIFY(storesEvents(*result.pool));
        result.pool.reset();

        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        QVERIFY2(told.contains(kept.first()), qPrintable(told));
        QCOMPARE(TestFiles::mode(path), 0600);
        for (const QString& beside : {DamagedDatabase::salvagePath(path), DamagedDatabase::finishedSalvagePath(path)})
            QVERIFY(!DamagedDatabases::anyFileAt(beside));

        // The next launch opens the new database, with the later copy, and
        // salvages nothing.
        auto next = DatabaseManager::createDatabasePool();
        QVERIFY2(!next.error, qPrintable(next.error ? next.error->fullDescription() : QString()));
        QCOMPARE(notices, QList<bool>({true, false}));
        QCOMPARE(next.pool->path(), path);
        QMap<QString, QString> expected = back;
        expected.insert("E-PROBE", "kept");
        QCOMPARE(DamagedDatabases::texts(*next.pool), expected);
        QCOMPARE(DamagedDatabases::keptCopies(appFolder()), kept);
    }

    // A salvage at launch that runs out of its time stops, the application
    // starts on what came back, the user is told that it stopped and that
    // the rest is still in the damaged file, and that file is kept as one
    // whose rows did not all come back.
    void salvageOutOfTimeAtLaunchSaysSo()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        QVERIFY(DamagedDatabases::damageHeader(path));
        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        DamagedDatabase::setTimeLimit(std::chrono::milliseconds(0));
        const auto reset = qScopeGuard([] {
            AlertPresenter::setResponder({});
            DamagedDatabase::setTimeLimit(std::nullopt);
        });

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QVERIFY(result.salvage);
        QVERIFY(result.salvage->gaveUp);
        QCOMPARE(result.pool->path(), path);
        QVERIFY(storesEvents(*result.pool));
        DatabaseManager::showRecoveredAlert(*result.error, *result.salvage);
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(alerts.first().informativeText.contains(QString(" It stopped after %1 seconds so that Korvinta could start; "
                                                                 "what it did not copy is still in the damaged file.")
                                                             .arg(DamagedDatabase::salvageSeconds)),
                 qPrintable(alerts.first().informativeText));
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QVERIFY(!kept.first().endsWith("-all-rows-back.sqlite"));
    }

    // Where a damaged header has nothing of a database behind it, it is no
    // database: the page size comes only from pages that lay out as such.
    void onlyDatabasePagesGetAHeader_data()
    {
        QTest::addColumn<int>("pageSize");
        QTest::newRow("512") << 512;
        QTest::newRow("4096") << 4096;
        QTest::newRow("65536") << 65536;
    }
    void onlyDatabasePagesGetAHeader()
    {
        QFETCH(int, pageSize);
        freshFolders();
        const QString path = appFolder() + "/damaged.sqlite";
        QVERIFY(QDir().mkpath(appFolder()));
        {
            Database db(path, Database::Mode::ReadWrite);
            db.execute(QString("PRAGMA page_size = %1").arg(pageSize));
            db.execute("PRAGMA journal_mode = WAL");
        }
        DamagedDatabases::writeHistory(path, 300);
        QVERIFY(DamagedDatabases::damageHeader(path));
        QVERIFY(DamagedDatabase::looksLikeDatabase(path));
        QString failure;
        const auto salvage = DamagedDatabase::copyReadableRows(path, appFolder() + "/made.sqlite", DatabaseManager::migrator(),
                                                               &failure);
        QVERIFY2(salvage, qPrintable(failure));
        QVERIFY(salvage->headerRebuilt);
        QVERIFY(!DamagedDatabases::anyFileAt(appFolder() + "/made-rebuilt-header.sqlite"));
        {
            DatabasePool made(appFolder() + "/made.sqlite");
            QCOMPARE(DamagedDatabases::texts(made).size(), 300);
        }

        QByteArray text;
        while (text.size() < 64 * 1024)
            text += "These are somebody's notes, not a database.\n";
        QVERIFY(TestFiles::write(path, text));
        QVERIFY(!DamagedDatabase::looksLikeDatabase(path));
    }

    // A launch stopped while it puts the new database in place (here by a
    // hook that ends the process at that step) leaves at the real path the
    // damaged file or the whole new one, and the finished copy beside it:
    // the next launch puts that in place, the damaged file kept aside as it
    // was.
    void stoppedSalvageIsPutInPlaceByTheNextLaunch_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("step");
        for (const char* damage : {"header", "migration list"})
            for (const char* step : {"finished", "kept aside"})
                QTest::addRow("%s damaged, stopped when %s", damage, step) << damage << step;
    }
    void stoppedSalvageIsPutInPlaceByTheNextLaunch()
    {
        QFETCH(QString, damage);
        QFETCH(QString, step);
        if (qEnvironmentVariableIsSet("ZX_STOPPED_LAUNCH_DATA")) {
            // The launch that is stopped, in a process of its own.
            qputenv("XDG_DATA_HOME", qgetenv("ZX_STOPPED_LAUNCH_DATA"));
            qputenv("TMPDIR", qgetenv("ZX_STOPPED_LAUNCH_TMP"));
            DamagedDatabase::setStepHook([step](const QString& reached) {
                if (reached != step)
                    return;
                QDir(TestEnvironment::root()).removeRecursively();
                ::_exit(42);
            });
            DatabaseManager::createDatabasePool();
            QFAIL("the launch did not reach the step");
        }
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        if (damage == "header")
            QVERIFY(DamagedDatabases::damageHeader(path));
        else
            QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "schemaMigration")) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);

        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZX_STOPPED_LAUNCH_DATA", qEnvironmentVariable("XDG_DATA_HOME"));
        env.insert("ZX_STOPPED_LAUNCH_TMP", qEnvironmentVariable("TMPDIR"));
        launch.setProcessEnvironment(env);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(QCoreApplication::applicationFilePath(),
                     {QString("stoppedSalvageIsPutInPlaceByTheNextLaunch:") + QTest::currentDataTag()});
        QVERIFY(launch.waitForFinished(120000));
        const QByteArray output = launch.readAll();
        QVERIFY2(launch.exitStatus() == QProcess::NormalExit && launch.exitCode() == 42, output.constData());
        QVERIFY(QFile::exists(DamagedDatabase::finishedSalvagePath(path)));
        QVERIFY(QFile::exists(path));

        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        auto next = DatabaseManager::createDatabasePool();
        QVERIFY(next.error);
        QVERIFY(next.salvage);
        QVERIFY(next.salvage->madeEarlier);
        QCOMPARE(next.pool->path(), path);
        const QMap<QString, QString> back = DamagedDatabases::texts(*next.pool);
        QCOMPARE(back.size(), 400);
        QVERIFY(storesEvents(*next.pool));
        DatabaseManager::showRecoveredAlert(*next.error, *next.salvage);
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(alerts.first().informativeText.contains("was stopped before it could put the new one in place"),
                 qPrintable(alerts.first().informativeText));
        next.pool.reset();
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        QVERIFY(!DamagedDatabases::anyFileAt(DamagedDatabase::finishedSalvagePath(path)));

        auto again = DatabaseManager::createDatabasePool();
        QVERIFY(!again.error);
        QCOMPARE(DamagedDatabases::texts(*again.pool).size(), 401);
    }

    // Each damaged file found keeps its own copy, also within one second.
    void laterDamageKeepsTheEarlierCopies()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        QList<QMap<QString, QByteArray>> damaged;
        for (int round = 0; round < 3; ++round) {
            // A history of its own each time, in place of the one made from the last.
            DamagedDatabase::removeDatabaseFiles(path);
            DamagedDatabases::writeHistory(path, 300 + 50 * round);
            QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "schemaMigration")) > 0);
            damaged << DamagedDatabases::contents(path);
            auto result = DatabaseManager::createDatabasePool();
            QVERIFY(result.error);
            QCOMPARE(result.pool->path(), path);
            QCOMPARE(DamagedDatabases::texts(*result.pool).size(), 300 + 50 * round);
        }
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 3);
        QList<QMap<QString, QByteArray>> keptContents;
        for (const QString& copy : kept)
            keptContents << DamagedDatabases::contents(copy);
        for (const auto& files : damaged)
            QCOMPARE(keptContents.count(files), 1);
    }

    // When no new database can be made (here a folder stands where it is
    // built), the pool takes the failure road to the temporary fallback, the
    // user is told that data may not be saved, the damaged file stays in
    // place for the next launch to try again, and the way back the log gives
    // makes a database the application opens, with the texts of the sound
    // pages, those in the log included.
    void keptCopyRecoversThroughTheLoggedCommand()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "event");
        DamagedDatabases::addTextsLeftInTheLog(path, 400, 20);
        QVERIFY(DamagedDatabases::damagePage(path, pages) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);
        QVERIFY(QDir().mkpath(DamagedDatabase::salvagePath(path) + "/in-the-way"));
        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        const LogMark mark;
        {
            auto damagedPool = DatabaseManager::createDatabasePool();
            QVERIFY(!damagedPool.error);
            QVERIFY_THROWS_EXCEPTION(DatabaseError, damagedPool.pool->read([](Database& db) {
                return EventRecord::fetchClipboardItems(db, 1000, false);
            }));
            // Met on the main thread, the damage is handled off it. The alert
            // is posted once the pool stands on its new file; before that the
            // path may already name it while its migrations still run.
            QTRY_COMPARE(alerts.size(), 1);
            QCOMPARE(damagedPool.pool->path(), DatabaseManager::fallbackDatabasePath());
            QVERIFY(storesEvents(*damagedPool.pool));
        }
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(alerts.first().informativeText.startsWith("Korvinta could not open its database. Data may not be saved."),
                 qPrintable(alerts.first().informativeText));
        QVERIFY(DamagedDatabases::keptCopies(appFolder()).isEmpty());
        QCOMPARE(DamagedDatabases::contents(path), damaged);
        QVERIFY(mark.messages().join(u'\n').contains("Could not copy the damaged database's rows into a new database: "));

        QString command;
        for (const QString& message : mark.messages())
            if (const qsizetype at = message.indexOf("sqlite3 -readonly "); at >= 0)
                command = message.mid(at);
        QVERIFY2(!command.isEmpty(), qPrintable(mark.messages().join(u'\n')));
        // Only commands the system's sqlite3 has: its .recover fails on
        // every file.
        QVERIFY2(!mark.messages().join(u'\n').contains(".recover"), qPrintable(command));
        // What the user runs: the sqlite3 commands, then the move.
        QProcess shell;
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start("sh", {"-c", command.section("; then", 0, 0)});
        QVERIFY(shell.waitForFinished(60000));
        const QByteArray output = shell.readAll();
        QVERIFY2(shell.exitCode() == 0 && output.isEmpty(), output.constData());
        const QStringList recovered = QDir(appFolder()).entryList({"*recovered*.sqlite"}, QDir::Files);
        QCOMPARE(recovered.size(), 1);
        DamagedDatabase::removeDatabaseFiles(path);
        QVERIFY(QFile::rename(appFolder() + "/" + recovered.first(), path));

        auto reopened = DatabaseManager::createDatabasePool();
        QVERIFY2(!reopened.error, qPrintable(reopened.error ? reopened.error->fullDescription() : QString()));
        QCOMPARE(reopened.pool->path(), path);
        // One page holds a few texts; the rest come back and can be searched.
        const auto texts = reopened.pool->read([](Database& db) { return EventRecord::fetchClipboardItems(db, 1000, false); });
        QVERIFY2(texts.size() >= 380 && texts.size() < 420, qPrintable(QString::number(texts.size())));
        QCOMPARE(reopened.pool->read([](Database& db) {
            return db.fetchValue("SELECT COUNT(*) FROM event WHERE id >= 'E-00400'").toInt();
        }), 20);
        QVERIFY(!reopened.pool->read([](Database& db) { return EventRecord::searchClipboard(db, "invoice"); }).empty());
    }

    // Sound files open and load as they are, also with recent rows still in
    // their log, and nobody is told anything.
    void healthyDatabaseOpensAsItIs_data()
    {
        QTest::addColumn<bool>("logBeside");
        QTest::newRow("checkpointed") << false;
        QTest::newRow("recent texts still in the write-ahead log") << true;
    }
    void healthyDatabaseOpensAsItIs()
    {
        QFETCH(bool, logBeside);
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        if (logBeside)
            DamagedDatabases::addTextsLeftInTheLog(path, 400, 20);
        int alerts = 0;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert&) { return ++alerts, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY2(!result.error, qPrintable(result.error ? result.error->fullDescription() : QString()));
        QCOMPARE(result.pool->path(), path);
        const auto texts = result.pool->read([](Database& db) { return EventRecord::fetchClipboardItems(db, 1000, false); });
        QCOMPARE(int(texts.size()), logBeside ? 420 : 400);
        QVERIFY(storesEvents(*result.pool));
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts, 0);
        QCOMPARE(result.pool->path(), path);
        QVERIFY(DamagedDatabases::keptCopies(appFolder()).isEmpty());
    }

    // A header byte SQLite refuses though no page is malformed (the file
    // opens read-only, or not at all) is damage to the application's own
    // file like any other: the rows come back into a new database at the
    // real path, and the session is stored there, not in the temporary one.
    void headerBytesSQLiteRefusesAreDamage_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("write version 3") << 18 << QByteArray("\x03", 1);
        QTest::newRow("schema format 5") << 44 << QByteArray("\x00\x00\x00\x05", 4);
    }
    void headerBytesSQLiteRefusesAreDamage()
    {
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeTypicalHistory(path, 400);
        QVERIFY(DamagedDatabases::patchHeader(path, offset, bytes));
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);

        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(result.error);
        QVERIFY2(result.salvage, qPrintable(result.error->fullDescription()));
        QCOMPARE(result.pool->path(), path);
        const QMap<QString, QString> back = DamagedDatabases::texts(*result.pool);
        QCOMPARE(back.size(), 400);
        for (auto it = back.cbegin(); it != back.cend(); ++it)
            QCOMPARE(it.value(), DamagedDatabases::typicalText(it.key().section(u'-', -1).toInt()));
        QVERIFY(storesEvents(*result.pool));
        result.pool.reset();
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);

        auto next = DatabaseManager::createDatabasePool();
        QVERIFY2(!next.error, qPrintable(next.error ? next.error->fullDescription() : QString()));
        QCOMPARE(DamagedDatabases::texts(*next.pool).size(), 401);
    }

    // Damage met at launch after launch keeps a bounded number of copies
    // aside: the newest few, and never one holding rows that did not come
    // back, which is the only place left of those rows.
    void repeatedDamageKeepsABoundedNumberOfCopies_data()
    {
        QTest::addColumn<bool>("rowsLost");
        QTest::newRow("every row back each time") << false;
        QTest::newRow("rows lost each time") << true;
    }
    void repeatedDamageKeepsABoundedNumberOfCopies()
    {
        QFETCH(bool, rowsLost);
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeTypicalHistory(path, 400);
        QStringList keptInOrder;
        qint64 copyBytes = 0;
        for (int cycle = 0; cycle < 5; ++cycle) {
            // The migration list's page is met by the launch; a page of the
            // copied texts takes rows with it.
            const QList<quint32> eventPages = DamagedDatabases::leafPages(path, "event");
            QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "schemaMigration")) > 0);
            if (rowsLost)
                QVERIFY(DamagedDatabases::damagePage(path, eventPages) > 0);
            copyBytes = std::max(copyBytes, QFileInfo(path).size());
            const QStringList before = DamagedDatabases::keptCopies(appFolder());
            auto result = DatabaseManager::createDatabasePool();
            QVERIFY(result.error);
            QVERIFY(result.salvage);
            QCOMPARE(result.pool->path(), path);
            QCOMPARE(result.salvage->allRowsBack(), !rowsLost);
            QStringList made = DamagedDatabases::keptCopies(appFolder());
            for (const QString& copy : before)
                made.removeAll(copy);
            QCOMPARE(made.size(), 1);
            keptInOrder << made.first();
            QVERIFY2(result.error->localizedDescription().contains(made.first()),
                     qPrintable(result.error->localizedDescription()));
        }
        QStringList expected = rowsLost ? keptInOrder : keptInOrder.mid(2);
        std::sort(expected.begin(), expected.end());
        QCOMPARE(DamagedDatabases::keptCopies(appFolder()), expected);
        if (!rowsLost) {
            // The folder: the database and at most three copies, each with
            // nothing beside it.
            qint64 folderBytes = 0;
            for (const QFileInfo& entry : QDir(appFolder()).entryInfoList(QDir::Files))
                folderBytes += entry.size();
            QVERIFY2(folderBytes <= 5 * copyBytes, qPrintable(QString("%1 > 5 x %2").arg(folderBytes).arg(copyBytes)));
        }
        // The user is told what becomes of the copies.
        QList<AlertPresenter::Alert> alerts;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) { return alerts << alert, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        DamagedDatabase::Salvage salvage;
        DatabaseManager::showRecoveredAlert(DatabaseError(SQLITE_CORRUPT, "damaged"), salvage);
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(alerts.first().informativeText.contains("of such copies the newest 3 are kept, and every one holding "
                                                         "records that could not be read"),
                 qPrintable(alerts.first().informativeText));
    }

    // On a file system without hard links the damaged file and its log are
    // moved aside one after the other; a launch stopped between the two
    // moves leaves the next launch to finish them under the one name, so
    // that SQLite reads the two together.
    void stoppedBetweenTheMovesKeepsFileAndLogUnderOneName()
    {
        if (qEnvironmentVariableIsSet("ZX_STOPPED_LAUNCH_DATA")) {
            qputenv("XDG_DATA_HOME", qgetenv("ZX_STOPPED_LAUNCH_DATA"));
            qputenv("TMPDIR", qgetenv("ZX_STOPPED_LAUNCH_TMP"));
            DamagedDatabase::setLinksRefused(true);
            DamagedDatabase::setStepHook([](const QString& reached) {
                if (reached == "log kept aside")
                    ::_exit(42);
            });
            DatabaseManager::createDatabasePool();
            QFAIL("the launch did not reach the step");
        }
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeTypicalHistory(path, 400);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "schemaMigration");
        {
            Database db(path, Database::Mode::ReadWrite);
            db.execute("PRAGMA wal_autocheckpoint = 0");
            db.execute("INSERT INTO note (id, createdAt, updatedAt) VALUES ('N-LOG', '2024-01-01 00:00:00.000', "
                       "'2024-01-01 00:00:00.000')");
            sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        QVERIFY(DamagedDatabases::damagePage(path, pages) > 0);
        const QMap<QString, QByteArray> damaged = DamagedDatabases::contents(path);
        QVERIFY(damaged.contains("-wal"));

        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZX_STOPPED_LAUNCH_DATA", qEnvironmentVariable("XDG_DATA_HOME"));
        env.insert("ZX_STOPPED_LAUNCH_TMP", qEnvironmentVariable("TMPDIR"));
        launch.setProcessEnvironment(env);
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.start(QCoreApplication::applicationFilePath(), {QString("stoppedBetweenTheMovesKeepsFileAndLogUnderOneName")});
        QVERIFY(launch.waitForFinished(120000));
        const QByteArray output = launch.readAll();
        QVERIFY2(launch.exitStatus() == QProcess::NormalExit && launch.exitCode() == 42, output.constData());

        DamagedDatabase::setLinksRefused(true);
        const auto linksBack = qScopeGuard([] { DamagedDatabase::setLinksRefused(false); });
        auto next = DatabaseManager::createDatabasePool();
        QVERIFY(next.error);
        QVERIFY(next.salvage && next.salvage->madeEarlier);
        QCOMPARE(next.pool->path(), path);
        QCOMPARE(DamagedDatabases::texts(*next.pool).size(), 400);
        QVERIFY(next.pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note WHERE id = 'N-LOG'").toInt(); }) == 1);
        next.pool.reset();
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        const QStringList strays = QDir(appFolder()).entryList({"*damaged*-wal", "*damaged*-shm"}, QDir::Files);
        for (const QString& stray : strays)
            QVERIFY2(stray.startsWith(QFileInfo(kept.first()).fileName()), qPrintable(stray));
    }

    // Last: it creates the one process-wide manager.
    void sharedManagerTellsTheUserAfterReturningToTheLoop()
    {
        freshFolders();
        blockAppFolder();
        QList<AlertPresenter::Alert> alerts;
        bool onMainThread = false;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert& alert) {
            alerts << alert;
            onMainThread = QThread::currentThread() == qApp->thread();
            return 0;
        });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });

        DatabaseManager& manager = DatabaseManager::shared();
        QVERIFY(manager.initError());
        QVERIFY(alerts.isEmpty()); // not while the creator is still running
        QCOMPARE(manager.dbPool().path(), DatabaseManager::fallbackDatabasePath());
        QVERIFY(storesEvents(manager.dbPool()));

        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts.size(), 1);
        QVERIFY(onMainThread);
        const AlertPresenter::Alert& alert = alerts.first();
        QCOMPARE(alert.title, QString("Database Error"));
        QCOMPARE(alert.informativeText, "Korvinta could not open its database. Data may not be saved.\n\nError: " +
                                            manager.initError()->localizedDescription());
        QCOMPARE(alert.style, AlertPresenter::Style::Critical);
        QCOMPARE(alert.buttons, QStringList{"OK"});

        // Created once: a later use neither reopens nor alerts again.
        QCOMPARE(&DatabaseManager::shared(), &manager);
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts.size(), 1);
    }
};

ZX_TEST_MAIN(TestDatabaseManager)
#include "TestDatabaseManager.moc"
