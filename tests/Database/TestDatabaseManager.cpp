#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/AppPaths.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <sqlite3.h>
#include <unistd.h>

namespace {

QString appFolder()
{
    return AppPaths::applicationSupportDirectory();
}

// Runs a statement that needs the schema and returns the error it fails with.
QString failureOfSchemaQuery(DatabasePool& pool)
{
    try {
        pool.read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM event"); });
    } catch (const DatabaseError& error) {
        return error.message();
    }
    return QStringLiteral("(no failure)");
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
        QCOMPARE(DatabaseManager::migrator().migrationNames().size(), 20);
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
        // The fallback holds no tables: every access of the other parts fails.
        QVERIFY(failureOfSchemaQuery(*result.pool).contains("no such table"));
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
        QVERIFY(failureOfSchemaQuery(*result.pool).contains("no such table"));
        result.pool->write([](Database& db) { db.execute("CREATE TABLE scratch (x); INSERT INTO scratch VALUES (42)"); });
        QCOMPARE(result.pool->read([](Database& db) { return db.fetchValue("SELECT x FROM scratch").toInt(); }), 42);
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
        QVERIFY(failureOfSchemaQuery(manager.dbPool()).contains("no such table"));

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
