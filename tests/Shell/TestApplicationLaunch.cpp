/*
 * Drives the built application as a child process and judges each launch from outside, by the
 * files it leaves and by what the kernel reports about it. Each test makes its own LaunchedApp,
 * puts defaults or old data in place before start() where the case needs them, then polls with a
 * timeout for a sign of progress. The one-shot checks that follow rely on that sign having been
 * seen, so the order of waits, stop and checks matters.
 */
#include "Database/DatabaseManager.h"
#include "LaunchedApp.h"
#include "LogMark.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <csignal>

// Runs the real application binary in its own data folders and checks what a
// person would see on disk: the debug log, the migrated database, the session
// marker, and a clean exit on SIGTERM.
class TestApplicationLaunch : public QObject {
    Q_OBJECT

    static QStringList appliedMigrations(const QString& databasePath)
    {
        return LaunchedApp::queryColumn(databasePath, "SELECT identifier FROM schemaMigration");
    }

    // Whether the process has its own SIGTERM handler installed, from the
    // caught-signal mask the kernel shows for it.
    static bool catchesSigterm(qint64 pid)
    {
        const QString status = TestFiles::readText(QString("/proc/%1/status").arg(pid));
        const qsizetype at = status.indexOf(QLatin1String("SigCgt:"));
        // A text without this line counts as "not caught", so a caller can simply go on polling.
        if (at < 0)
            return false;
        // Seven is the length of "SigCgt:", so the slice runs from just after the label to the end
        // of that line; the white space before the digits is trimmed and the rest is parsed as
        // hexadecimal.
        const quint64 caught = status.mid(at + 7, status.indexOf('\n', at) - at - 7).trimmed().toULongLong(nullptr, 16);
        // Signal n is bit n - 1 of the mask. SIGTERM is 15 on Linux, so bit 14 is tested: a mask
        // of 4002 (hexadecimal) gives true, 0002 gives false.
        return caught & (quint64(1) << (SIGTERM - 1));
    }

private slots:
    void startsMigratesAndQuitsCleanlyOnSigterm()
    {
        LaunchedApp app;
        app.start();
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("Database ready at " + app.appFolder() + "/quarvelline.sqlite"), 20000);
        // The marker has to be seen while the process runs: its absence after stop() then means
        // that it was removed, not that it was never written.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.appFolder() + "/crashes/session-open"), 20000);
        QCOMPARE(app.process.state(), QProcess::Running);

        app.stop();
        QVERIFY(!QFile::exists(app.appFolder() + "/crashes/session-open"));
        // Only the counts are compared, against the migrator's own list, so a new migration needs
        // no change here.
        QCOMPARE(appliedMigrations(app.appFolder() + "/quarvelline.sqlite").size(), DatabaseManager::migrator().migrationNames().size());
    }

    // The launch's steps in their order, as the debug log tells them.
    void launchOrder_data()
    {
        QTest::addColumn<QJsonObject>("defaults");
        // The last entry of each list is also what launchOrder() waits for, so it must be the last
        // of the listed messages to be logged.
        QTest::addColumn<QStringList>("expected");

        // The beginning shared by all rows. None of them stores a HistorySize, hence the 0 in the
        // expected message.
        const QStringList start = {"App launching...",
                                   "File indexer initialized",
                                   "Setting up complete application...",
                                   "HistorySize was 0, enforced minimum 1000",
                                   "Loaded saved hotkey: Ctrl+Alt+§",
                                   "Tab bar created and added to view",
                                   "MainTabViewControllerV2 created - with draggable tabs",
                                   "Setting up hotkeys...",
                                   "Failed to register Carbon hotkey: -9879",
                                   "Hotkeys setup complete"};
        const QJsonObject on{{"type", "bool"}, {"value", true}};
        const QJsonObject off{{"type", "bool"}, {"value", false}};
        QTest::newRow("first launch") << QJsonObject()
                                      << start + QStringList{"Complete app setup finished", "Showing permissions window",
                                                             "Showing permissions setup window",
                                                             "Hid main window for permissions setup"};
        QTest::newRow("setup complete") << QJsonObject{{"SetupComplete", on}}
                                        << start + QStringList{"Complete app setup finished",
                                                               "Permissions complete, showing main window",
                                                               "Showing clipboard window..."};
        QTest::newRow("clipboard off") << QJsonObject{{"SetupComplete", on}, {"clipboardEnabled", off}}
                                       << start + QStringList{"Clipboard plugin disabled — monitoring not started",
                                                              "Complete app setup finished",
                                                              "Permissions complete, showing main window"};
    }
    void launchOrder()
    {
        QFETCH(QJsonObject, defaults);
        QFETCH(QStringList, expected);

        LaunchedApp app;
        // The first launch row has no defaults, so nothing is written for it before the start.
        if (!defaults.isEmpty())
            app.writeDefaults(defaults);
        app.start();
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains(expected.last()), 20000);

        QStringList seen = LogMark::messagesOf(TestFiles::readText(app.logPath()));
        // Messages outside the list are dropped, so other log lines may come in between, but order
        // and repeats still count: with A and B expected, a log of A, X, B, A leaves A, B, A and
        // fails.
        seen.removeIf([&](const QString& message) { return !expected.contains(message); });
        QCOMPARE(seen, expected);
        app.stop();
    }

    void importsOlderJsonStoresOnce()
    {
        LaunchedApp app;
        // The application has not run yet, so the folder for the old store is made here.
        QDir().mkpath(app.appFolder());
        QVERIFY(TestFiles::write(app.appFolder() + "/clipboard_history.json",
                                 R"([{"id":"0A1B2C3D-0000-4000-8000-000000000001","contentData":"aGVsbG8gZnJvbSBiZWZvcmU=",)"
                                 R"("typeRawValue":"text","timestamp":"2024-01-02T03:04:05Z"}])"));

        app.start();
        QVERIFY(app.process.waitForStarted());
        const QString database = app.appFolder() + "/quarvelline.sqlite";
        // The renamed file is taken as the sign that the import is done: the query below runs
        // once, without a retry, so the row has to be readable by the time this name appears.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.appFolder() + "/clipboard_history.json.bak"), 20000);
        QCOMPARE(LaunchedApp::queryColumn(database, "SELECT content FROM event WHERE channel = 'clipboard.items'"),
                 QStringList{"hello from before"});
        // Awaited before the process is told to quit, so the flag has to reach the disk during the
        // run and not just at exit.
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.defaultsPath()).contains("JSONToSQLiteMigrationComplete"), 20000);
        app.process.terminate();
        QVERIFY(app.process.waitForFinished(120000));
        // Read after the exit, when the process can add nothing more to the log.
        QVERIFY(TestFiles::readText(app.logPath()).contains("JSON migration check complete"));
    }

    void testHostDoesNotLaunch()
    {
        LaunchedApp app;
        app.start(QStringLiteral("offscreen"), {"XCTestConfigurationFilePath=/dev/null"});
        QVERIFY(app.process.waitForStarted());
        // The launch call runs to its end before the event loop starts, and
        // only the event loop answers SIGTERM with a clean exit: once the
        // handler is in place, a clean exit proves the launch went all the way.
        QTRY_VERIFY_WITH_TIMEOUT(catchesSigterm(app.process.processId()), 20000);
        app.stop();
        // These files must be absent, which would also hold for a launch that had barely begun;
        // hence the wait above. After the exit the process can no longer create them late.
        QVERIFY(!QFile::exists(app.appFolder() + "/quarvelline.sqlite"));
        QVERIFY(!QFile::exists(app.appFolder() + "/quarvelline-tests.sqlite"));
        QVERIFY(!QFile::exists(app.appFolder() + "/crashes/session-open"));
        QVERIFY(!QFile::exists(app.logPath()));
    }
};

ZX_TEST_MAIN(TestApplicationLaunch)
#include "TestApplicationLaunch.moc"
