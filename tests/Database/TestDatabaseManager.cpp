#include "DamagedDatabases.h"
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
        QCOMPARE(DatabaseManager::migrator().migrationNames().size(), 24);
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
    // file. The first access that meets the damage takes the failure road:
    // the pool moves to the fallback, the file goes aside as it was, with its
    // log, for recovery, and the next launch starts a new one.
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
            told = result.error->localizedDescription();
        } else {
            QVERIFY(!result.error);
            QCOMPARE(result.pool->path(), path);
            // The load fails as it did; the next access finds the fallback.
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
        }
        QCOMPARE(result.pool->path(), DatabaseManager::fallbackDatabasePath());
        // The session's copies go to the fallback, not into the damaged file.
        QVERIFY(storesEvents(*result.pool));
        result.pool.reset();

        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 1);
        QCOMPARE(DamagedDatabases::contents(kept.first()), damaged);
        QCOMPARE(TestFiles::mode(kept.first()), 0600);
        for (const char* suffix : {"", "-wal", "-shm"})
            QVERIFY2(!QFile::exists(path + suffix), suffix);
        // The user reads where the file went, the log also how to recover it.
        QVERIFY2(told.contains(kept.first()), qPrintable(told));
        const QString messages = mark.messages().join(u'\n');
        QVERIFY2(messages.contains("FATAL: Database damaged: ") &&
                     messages.contains("sqlite3 -readonly '" + kept.first() + "' .dump"),
                 qPrintable(messages));

        auto next = DatabaseManager::createDatabasePool();
        QVERIFY(!next.error);
        QCOMPARE(next.pool->path(), path);
        QCOMPARE(DamagedDatabases::keptCopies(appFolder()), kept);
    }

    // Accesses under way on other threads when the damage is met end on the
    // damaged file; none runs on it afterwards, none hangs, and every write
    // that succeeded is in exactly one of the kept copy and the fallback.
    void damageMetWhileOtherThreadsUseThePool()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const quint32 damagedPage = DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "event"));
        QVERIFY(damagedPage > 0);
        int alerts = 0;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert&) { return ++alerts, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        auto result = DatabaseManager::createDatabasePool();
        QVERIFY(!result.error);
        DatabasePool& pool = *result.pool;

        std::atomic_bool stop = false;
        std::atomic_int writesOnFallback = 0;
        std::mutex writtenMutex;
        QSet<QString> written;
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
                        pool.write([&](Database& db) {
                            db.execute("INSERT INTO note (id, createdAt, updatedAt) VALUES (?, '2024-01-01 00:00:00.000', "
                                       "'2024-01-01 00:00:00.000')",
                                       {id});
                        });
                        std::lock_guard lock(writtenMutex);
                        written << id;
                        if (pool.path() == DatabaseManager::fallbackDatabasePath())
                            ++writesOnFallback;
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
        QTRY_VERIFY(pool.path() == DatabaseManager::fallbackDatabasePath() && writesOnFallback > 20);
        stopWorkers();
        QTRY_COMPARE(alerts, 1);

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
        const QSet<QString> onFallback = notes(pool);
        const QSet<QString> inKept = [&] {
            DatabasePool keptPool(kept.first());
            return notes(keptPool);
        }();
        QVERIFY(!onFallback.intersects(inKept));
        QCOMPARE(onFallback + inKept, written);
        QCOMPARE(pool.read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM event").toInt(); }), 0);
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts, 1);
    }

    // Each damaged file found keeps its own copy, also within one second.
    void laterDamageKeepsTheEarlierCopies()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        QList<QMap<QString, QByteArray>> damaged;
        for (int round = 0; round < 3; ++round) {
            DamagedDatabases::writeHistory(path, 300 + 50 * round);
            QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "schemaMigration")) > 0);
            damaged << DamagedDatabases::contents(path);
            QVERIFY(DatabaseManager::createDatabasePool().error);
            QVERIFY(!QFile::exists(path));
        }
        const QStringList kept = DamagedDatabases::keptCopies(appFolder());
        QCOMPARE(kept.size(), 3);
        QList<QMap<QString, QByteArray>> keptContents;
        for (const QString& copy : kept)
            keptContents << DamagedDatabases::contents(copy);
        for (const auto& files : damaged)
            QCOMPARE(keptContents.count(files), 1);
    }

    // The way back the log gives makes a database the application opens,
    // with the texts of the sound pages, those in the log included.
    void keptCopyRecoversThroughTheLoggedCommand()
    {
        freshFolders();
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeHistory(path, 400);
        const QList<quint32> pages = DamagedDatabases::leafPages(path, "event");
        DamagedDatabases::addTextsLeftInTheLog(path, 400, 20);
        QVERIFY(DamagedDatabases::damagePage(path, pages) > 0);
        int alerts = 0;
        AlertPresenter::setResponder([&](const AlertPresenter::Alert&) { return ++alerts, 0; });
        const auto reset = qScopeGuard([] { AlertPresenter::setResponder({}); });
        const LogMark mark;
        {
            auto damaged = DatabaseManager::createDatabasePool();
            QVERIFY(!damaged.error);
            QVERIFY_THROWS_EXCEPTION(DatabaseError, damaged.pool->read([](Database& db) {
                return EventRecord::fetchClipboardItems(db, 1000, false);
            }));
            QCOMPARE(damaged.pool->path(), DatabaseManager::fallbackDatabasePath());
        }
        QTRY_COMPARE(alerts, 1);

        QString command;
        for (const QString& message : mark.messages())
            if (const qsizetype at = message.indexOf("sqlite3 -readonly "); at >= 0)
                command = message.mid(at);
        QVERIFY2(!command.isEmpty(), qPrintable(mark.messages().join(u'\n')));
        // What the user runs: the sqlite3 commands, then the move.
        QProcess shell;
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start("sh", {"-c", command.section("; then", 0, 0)});
        QVERIFY(shell.waitForFinished(60000));
        const QByteArray output = shell.readAll();
        QVERIFY2(shell.exitCode() == 0 && output.isEmpty(), output.constData());
        const QStringList recovered = QDir(appFolder()).entryList({"*recovered*.sqlite"}, QDir::Files);
        QCOMPARE(recovered.size(), 1);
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
