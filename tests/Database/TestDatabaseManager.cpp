#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QProcess>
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
        QCOMPARE(DatabaseManager::migrator().migrationNames().size(), 21);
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
