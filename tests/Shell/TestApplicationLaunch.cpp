#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <sqlite3.h>

// Runs the real application binary in its own data folders and checks what a
// person would see on disk: the debug log, the migrated database, the session
// marker, and a clean exit on SIGTERM.
class TestApplicationLaunch : public QObject {
    Q_OBJECT

    static QStringList queryColumn(const QString& databasePath, const char* sql)
    {
        sqlite3* db = nullptr;
        QStringList values;
        if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return values;
    }

    static QStringList appliedMigrations(const QString& databasePath)
    {
        return queryColumn(databasePath, "SELECT identifier FROM schemaMigration");
    }

    struct Launch {
        QTemporaryDir home;
        QProcess process;
        QString appFolder() const { return home.path() + "/data/Quarvelline"; }

        void start(const QStringList& extraEnvironment = {})
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_DATA_HOME", home.path() + "/data");
            env.insert("XDG_CONFIG_HOME", home.path() + "/config");
            env.insert("TMPDIR", home.path() + "/tmp");
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.remove("XCTestConfigurationFilePath");
            for (const QString& entry : extraEnvironment)
                env.insert(entry.section('=', 0, 0), entry.section('=', 1));
            QDir().mkpath(home.path() + "/tmp");
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral(ZX_APP_BINARY), {});
        }
    };

private slots:
    void startsMigratesAndQuitsCleanlyOnSigterm()
    {
        Launch app;
        app.start();
        QVERIFY(app.process.waitForStarted());
        const QString logPath = app.appFolder() + "/Quarvelline_Debug.log";
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(logPath).contains("Database ready at " + app.appFolder() + "/quarvelline.sqlite"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.appFolder() + "/crashes/session-open"), 20000);
        QCOMPARE(app.process.state(), QProcess::Running);

        app.process.terminate(); // SIGTERM
        QVERIFY(app.process.waitForFinished(20000));
        QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process.exitCode(), 0);
        QVERIFY(!QFile::exists(app.appFolder() + "/crashes/session-open"));
        QCOMPARE(appliedMigrations(app.appFolder() + "/quarvelline.sqlite").size(), 19);
    }

    void importsOlderJsonStoresOnce()
    {
        Launch app;
        QDir().mkpath(app.appFolder());
        QVERIFY(TestFiles::write(app.appFolder() + "/clipboard_history.json",
                                 R"([{"id":"0A1B2C3D-0000-4000-8000-000000000001","contentData":"aGVsbG8gZnJvbSBiZWZvcmU=",)"
                                 R"("typeRawValue":"text","timestamp":"2024-01-02T03:04:05Z"}])"));

        app.start();
        QVERIFY(app.process.waitForStarted());
        const QString database = app.appFolder() + "/quarvelline.sqlite";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.appFolder() + "/clipboard_history.json.bak"), 20000);
        QCOMPARE(queryColumn(database, "SELECT content FROM event WHERE channel = 'clipboard.items'"),
                 QStringList{"hello from before"});
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.home.path() + "/config/Zephraxis/defaults.json").contains("JSONToSQLiteMigrationComplete"), 20000);
        app.process.terminate();
        QVERIFY(app.process.waitForFinished(20000));
        QVERIFY(TestFiles::readText(app.appFolder() + "/Quarvelline_Debug.log").contains("JSON migration check complete"));
    }

    void testHostDoesNotLaunch()
    {
        Launch app;
        app.start({"XCTestConfigurationFilePath=/dev/null"});
        QVERIFY(app.process.waitForStarted());
        // Nothing starts: no database, no marker, however long it runs.
        QTest::qWait(500);
        app.process.terminate();
        QVERIFY(app.process.waitForFinished(20000));
        QVERIFY(!QFile::exists(app.appFolder() + "/quarvelline.sqlite"));
        QVERIFY(!QFile::exists(app.appFolder() + "/quarvelline-tests.sqlite"));
        QVERIFY(!QFile::exists(app.appFolder() + "/crashes/session-open"));
    }
};

ZX_TEST_MAIN(TestApplicationLaunch)
#include "TestApplicationLaunch.moc"
