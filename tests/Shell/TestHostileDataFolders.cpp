#include "BuildTree.h"
#include "Database/DatabaseManager.h"
#include "LaunchedApp.h"
#include "TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// More than the application needs with any of these folders (it runs in well
// under half of this); a store read whole would take gigabytes.
constexpr qint64 memoryBoundKiB = 512 * 1024;
// SIGTERM must end the process, whatever is left running; this only bounds
// the wait, generously for a loaded machine.
constexpr int quitBoundMs = 60000;
// How long a launch may take on a loaded machine.
constexpr int launchTimeoutMs = 60000;

const QByteArray favoriteEntry =
    R"([{"id":"0A1B2C3D-0000-4000-8000-0000000000F1","contentData":"a2VwdCBmcm9tIGJlZm9yZQ==",)"
    R"("typeRawValue":"text","timestamp":"2024-01-02T03:04:05Z"}])";

// The count a fully migrated database records.
QStringList everyMigration()
{
    return {QString::number(DatabaseManager::migrator().migrationNames().size())};
}

} // namespace

// The real binary on data folders that an attacker, a broken disk or an odd
// older version left behind. Whatever it finds, it stays within its memory,
// ends on SIGTERM, keeps the user's files private, and leaves a database that
// stores what the session copies.
class TestHostileDataFolders : public QObject {
    Q_OBJECT

    // Waits until the log holds `text`, while watching
    // the memory: a process past the bound is killed at once.
    static bool waitForLog(LaunchedApp& app, const QString& text)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < launchTimeoutMs) {
            if (app.peakMemoryKiB() > memoryBoundKiB) {
                app.process.kill();
                qWarning("memory past the bound: %lld KiB", app.peakMemoryKiB());
                return false;
            }
            if (TestFiles::read(app.logPath()).contains(text.toUtf8()))
                return true;
            if (app.process.state() != QProcess::Running)
                return false;
            QTest::qWait(20);
        }
        return false;
    }

    // SIGTERM, and a clean exit within the bound.
    static void quitsPromptly(LaunchedApp& app)
    {
        QElapsedTimer timer;
        timer.start();
        app.process.terminate();
        QVERIFY2(app.process.waitForFinished(quitBoundMs), "still running after SIGTERM");
        qInfo("exited %lld ms after SIGTERM", timer.elapsed());
        QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process.exitCode(), 0);
    }

    // The database the application falls back to: in its user's private
    // folder inside the temporary folder.
    static QString fallbackDatabase(const LaunchedApp& app, uid_t user = ::getuid())
    {
        return app.home.path() + "/tmp/zephraxis-" + QString::number(user) + "/quarvelline_fallback.sqlite";
    }

    static void chownToNobody(const QString& path)
    {
        QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", path}), 0);
    }

    static QString settingsFolder(const LaunchedApp& app) { return QFileInfo(app.defaultsPath()).absolutePath(); }

    // A copy that starts on fresh settings finds its daily update check due:
    // the check meets a closed port on this machine, never the network.
    static QStringList offTheNetwork()
    {
        const QString closed = QStringLiteral("http://127.0.0.1:9");
        return {"http_proxy=" + closed, "https_proxy=" + closed, "HTTP_PROXY=" + closed, "HTTPS_PROXY=" + closed,
                "no_proxy=", "NO_PROXY="};
    }

private slots:
    void survivesHostileFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("history is a named pipe") << "fifo" << "clipboard_history.json: not a regular file";
        QTest::newRow("history links to /dev/zero") << "zero" << "clipboard_history.json: not a regular file";
        QTest::newRow("history is a 2 GB sparse file") << "sparse" << "an older store can hold; left untouched";
        QTest::newRow("database is not a database") << "notadb" << "FATAL: Database initialization failed: ";
    }
    void survivesHostileFolder()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        LaunchedApp app;
        QVERIFY(QDir().mkpath(app.appFolder()));
        QVERIFY(TestFiles::write(app.appFolder() + "/favorites.json", favoriteEntry));
        const QString history = app.appFolder() + "/clipboard_history.json";
        const QByteArray historyName = QFile::encodeName(history);
        QString database = app.appFolder() + "/quarvelline.sqlite";
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(historyName.constData(), 0600), 0);
        } else if (kind == "zero") {
            QCOMPARE(::symlink("/dev/zero", historyName.constData()), 0);
        } else if (kind == "sparse") {
            QFile file(history);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(qint64(2) << 30));
        } else {
            QVERIFY(TestFiles::write(database, QByteArray("Somebody's notes, not a database.\n").repeated(200)));
            database = fallbackDatabase(app);
        }
        struct stat before = {};
        ::lstat(historyName.constData(), &before);

        app.start();
        QVERIFY(app.process.waitForStarted());
        QVERIFY(waitForLog(app, "JSON migration check complete"));
        QVERIFY(app.launched());
        const qint64 peak = app.peakMemoryKiB();
        qInfo("peak memory %lld KiB", peak);
        QVERIFY(peak > 0 && peak < memoryBoundKiB);
        quitsPromptly(app);

        QVERIFY(TestFiles::readText(app.logPath()).contains(logged));
        // The odd file is left as it was.
        struct stat after = {};
        ::lstat(historyName.constData(), &after);
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        QCOMPARE(after.st_size, before.st_size);
        // The database in use has its schema and holds the good store's entry.
        QCOMPARE(LaunchedApp::queryColumn(database, "SELECT COUNT(*) FROM schemaMigration"), everyMigration());
        QCOMPARE(LaunchedApp::queryColumn(database, "SELECT content FROM event WHERE channel = 'clipboard.items'"),
                 QStringList{"kept from before"});
        QVERIFY(QFile::exists(app.appFolder() + "/favorites.json.bak"));
    }

    // With the usual umask, the folder and every file in it are the user's
    // alone; a folder an older version left open is closed at launch.
    void dataFolderIsPrivate_data()
    {
        QTest::addColumn<bool>("olderFolder");
        QTest::newRow("first launch") << false;
        QTest::newRow("folder left open by an older version") << true;
    }
    void dataFolderIsPrivate()
    {
        QFETCH(bool, olderFolder);
        LaunchedApp app;
        if (olderFolder) {
            QVERIFY(QDir().mkpath(app.appFolder()));
            QVERIFY(QFile::setPermissions(app.appFolder(), QFile::permissions(app.appFolder()) | QFileDevice::ReadOther |
                                                               QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                               QFileDevice::ExeGroup));
            QVERIFY(TestFiles::write(app.appFolder() + "/helper_token", "secret"));
            QVERIFY(QFile::setPermissions(app.appFolder() + "/helper_token",
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        }
        const mode_t previous = ::umask(022);
        app.start();
        ::umask(previous);
        QVERIFY(app.process.waitForStarted());
        const QString database = app.appFolder() + "/quarvelline.sqlite";
        QVERIFY(waitForLog(app, "Database ready at " + database));
        QVERIFY(waitForLog(app, "Complete app setup finished"));

        QCOMPARE(TestFiles::mode(app.appFolder()), 0700);
        const QStringList files = QDir(app.appFolder()).entryList(QDir::Files | QDir::Hidden);
        QVERIFY(files.contains("quarvelline.sqlite") && files.contains("quarvelline.sqlite-wal") &&
                files.contains("Quarvelline_Debug.log"));
        for (const QString& file : files)
            QVERIFY2(TestFiles::mode(app.appFolder() + "/" + file) == 0600,
                     qPrintable(file + QString(": %1").arg(TestFiles::mode(app.appFolder() + "/" + file), 0, 8)));
        quitsPromptly(app);
    }

    // Whatever stands in the settings file's place, the launch goes on with
    // fresh settings and ends on SIGTERM; what stood there is kept beside the
    // new file, which only its owner can read.
    void unreadableSettingsFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("cut short") << "cut";
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
    }
    void unreadableSettingsFile()
    {
        QFETCH(QString, kind);
        LaunchedApp app;
        QVERIFY(QDir().mkpath(settingsFolder(app)));
        const QByteArray name = QFile::encodeName(app.defaultsPath());
        const QByteArray cut = QJsonDocument(QJsonObject{{"SetupComplete", boolSetting(true)},
                                                         {"SyncServerURL", stringSetting("https://sync.example.test")}})
                                   .toJson()
                                   .chopped(20);
        if (kind == "cut")
            QVERIFY(TestFiles::write(app.defaultsPath(), cut));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else
            QCOMPARE(::symlink("/dev/zero", name.constData()), 0);
        struct stat before = {};
        QCOMPARE(::lstat(name.constData(), &before), 0);

        app.start(QStringLiteral("offscreen"), offTheNetwork());
        QVERIFY(app.process.waitForStarted());
        QVERIFY(waitForLog(app, "Complete app setup finished"));
        quitsPromptly(app);

        const QStringList kept = QDir(settingsFolder(app)).entryList({"defaults.json.unreadable-*"}, QDir::AllEntries | QDir::System);
        QCOMPARE(kept.size(), 1);
        const QString keptPath = settingsFolder(app) + "/" + kept.first();
        struct stat after = {};
        QCOMPARE(::lstat(QFile::encodeName(keptPath).constData(), &after), 0);
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        if (kind == "cut")
            QCOMPARE(TestFiles::read(keptPath), cut);
        const QString log = TestFiles::readText(app.logPath());
        QVERIFY2(log.contains("could not be read (") && log.contains("); kept it as " + keptPath), qPrintable(log));
        // The launch's own settings went to a new, private file.
        QVERIFY(QFileInfo(app.defaultsPath()).isFile() && !QFileInfo(app.defaultsPath()).isSymLink());
        QVERIFY(app.storedDefaults().contains("HistorySize"));
        QVERIFY(!app.storedDefaults().contains("SetupComplete"));
        QCOMPARE(TestFiles::mode(app.defaultsPath()), 0600);
        QCOMPARE(TestFiles::mode(settingsFolder(app)), 0700);
    }

    // Settings name the device, the server, grants and folders: under the
    // usual umask a folder and file an older version left open are closed at
    // launch, and the settings in them kept.
    void settingsArePrivate()
    {
        LaunchedApp app;
        app.writeDefaults({{"SetupComplete", boolSetting(true)}});
        QCOMPARE(::chmod(QFile::encodeName(settingsFolder(app)).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(app.defaultsPath()).constData(), 0644), 0);
        const mode_t previous = ::umask(022);
        app.start();
        ::umask(previous);
        QVERIFY(app.process.waitForStarted());
        QVERIFY(waitForLog(app, "Complete app setup finished"));

        QCOMPARE(TestFiles::mode(settingsFolder(app)), 0700);
        QCOMPARE(TestFiles::mode(app.defaultsPath()), 0600);
        QVERIFY(app.storedDefaults().contains("HistorySize"));
        QCOMPARE(app.storedDefaults().value("SetupComplete").toObject().value("value").toBool(), true);
        quitsPromptly(app);
    }

    // A database the user cannot write (read-only file or folder) must not
    // pass for a working one: it takes the failure road, and the fallback
    // stores the session. Root writes to read-only files, so the binary runs
    // as nobody here.
    void readOnlyDatabaseTakesTheFailureRoad_data()
    {
        QTest::addColumn<bool>("folderReadOnly");
        QTest::newRow("read-only database file") << false;
        QTest::newRow("read-only folder") << true;
    }
    void readOnlyDatabaseTakesTheFailureRoad()
    {
        QFETCH(bool, folderReadOnly);
        bool canSwitch = false;
        const QStringList nobody = TestEnvironment::asNobody(BuildTree::appBinary(), &canSwitch);
        if (!canSwitch)
            QSKIP("running as root without a way to become an unprivileged user that reaches the binary");
        // A home nobody can reach: not under the test's private folder.
        LaunchedApp app(QDir::rootPath() + "tmp/zx-readonly-XXXXXX");
        QVERIFY(app.home.isValid());
        for (const char* sub : {"/data", "/config", "/tmp"})
            QVERIFY(QDir().mkpath(app.home.path() + sub));
        if (!nobody.isEmpty()) {
            chownToNobody(app.home.path());
            app.wrapper = nobody;
        }
        const QStringList environment{"HOME=" + app.home.path()};
        const QString database = app.appFolder() + "/quarvelline.sqlite";

        app.start(QStringLiteral("offscreen"), environment);
        QVERIFY(app.process.waitForStarted());
        QVERIFY(waitForLog(app, "Complete app setup finished"));
        QVERIFY(TestFiles::readText(app.logPath()).contains("Database ready at " + database));
        quitsPromptly(app);

        // Closed tidily: no write-ahead files left beside it, which would
        // otherwise still take writes in a read-only folder.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_close(db), SQLITE_OK);
        QVERIFY(!QFile::exists(database + "-wal"));
        const QString locked = folderReadOnly ? app.appFolder() : database;
        QCOMPARE(::chmod(QFile::encodeName(locked).constData(), folderReadOnly ? 0500 : 0400), 0);
        // Emptied, not removed: a read-only folder lets the log only be appended to.
        QVERIFY(QFile::resize(app.logPath(), 0));
        app.start(QStringLiteral("offscreen"), environment);
        QVERIFY(app.process.waitForStarted());
        QVERIFY(waitForLog(app, "Complete app setup finished"));
        const QString log = TestFiles::readText(app.logPath());
        QVERIFY2(log.contains("FATAL: Database initialization failed: "), qPrintable(log));
        QVERIFY(!log.contains("Database ready at "));
        quitsPromptly(app);
        QCOMPARE(LaunchedApp::queryColumn(fallbackDatabase(app, nobody.isEmpty() ? ::getuid() : 65534),
                                          "SELECT COUNT(*) FROM schemaMigration"),
                 everyMigration());
        ::chmod(QFile::encodeName(locked).constData(), 0700);
    }
};

ZX_TEST_MAIN(TestHostileDataFolders)
#include "TestHostileDataFolders.moc"
