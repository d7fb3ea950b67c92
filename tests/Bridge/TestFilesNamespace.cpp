/*
 * Drives the files calls of a plug-in's page the way the page does: a test hands a method and its
 * arguments to a bridge, and the answer comes back through a callback, often after a trip through
 * a background read or the helper link. Lists, search and favourites are answered from the index
 * database, while opening, revealing and previews of unreadable files go as frames to a fake
 * helper living in this same process. The tests share one index, one helper link and one set of
 * folder grants, so the index and the helper's state are put back before each test runs. Because
 * answers arrive through the event loop, a test has to wait for them before it compares. Further
 * tests leave the bridge out and exercise the remembered rows and the preview folder directly.
 */
#include "Bridge/AnsweredFileRows.h"
#include "Bridge/FilesNamespace.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/PreviewFolder.h"
#include "Database/DamagedDatabase.h"
#include "Database/DatabaseDate.h"
#include "Database/DatabaseManager.h"
#include "Database/FileRecord.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "Plugins/PluginManager.h"
#include "HelperLink/FileIndexer.h"
#include "HelperLink/HelperClient.h"
#include "../Database/DamagedDatabases.h"
#include "FakeHelper.h"
#include "LogMark.h"
#include "RecordingWorkspace.h"
#include "ScriptedAlerts.h"
#include "StoredEvents.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimeZone>
#include <QWidget>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

using namespace StoredEvents;

namespace {

// An upper bound, since the waits end as soon as their condition holds. It has to stay above the
// 1500 ms preview time-out of the silent helper case, and below the 30000 ms set in that test's
// other cases, so that there a late time-out cannot pass for the helper's answer.
constexpr int answerTimeoutMs = 20000;

// A file index row with the attributes the lists order by; minutes are
// counted back from now.
FileRecord indexRow(const QString& path, const QString& type, qint64 accessCount, int accessedMinutesAgo,
                    int modifiedMinutesAgo, bool favorite = false)
{
    // Both stamps of a row are counted back from this one reading. Different rows take their own
    // reading a moment apart, so rows whose order matters need minutes that differ, not equal
    // ones.
    const QDateTime now = Clock::now();
    FileRecord row;
    row.id = UUIDString::newString();
    row.path = path;
    row.name = QFileInfo(path).fileName();
    // The suffix is what follows the last dot, with its case kept: "Paper.PDF" gives "PDF", and
    // "/data/folder" gives an empty text.
    row.ext = QFileInfo(path).suffix();
    row.size = 100;
    row.type = type;
    row.accessCount = accessCount;
    // Minutes become seconds here: 3000 minutes is 180000 seconds, a little over two days back,
    // and 60 is one hour.
    row.lastAccessed = now.addSecs(-60 * accessedMinutesAgo);
    row.lastModified = now.addSecs(-60 * modifiedMinutesAgo);
    row.isFavorite = favorite;
    row.monitoredDirectory = QStringLiteral("/data");
    return row;
}

QStringList names(const QJsonArray& records)
{
    // The order of the records is kept, so comparing the result checks the order as well as the
    // contents. A record without a text name yields an empty string and is not dropped, so it
    // still shows up as a difference.
    QStringList result;
    for (const QJsonValue& record : records)
        result << record[QStringLiteral("name")].toString();
    return result;
}

// While alive, access() judges by an unprivileged real user, while files
// are still opened with root's rights: the application cannot read what the
// helper (this process) can. Only possible as root.
struct UnprivilegedReadCheck {
    // The switch happens while the member is initialised, and only when the effective user is
    // root; otherwise the call is skipped and active stays false. Only the real user changes: the
    // effective and saved ids stay 0, which is what keeps the file rights and lets the destructor
    // switch back. The ids belong to the whole process, so the object should live no longer than
    // the call under test.
    const bool active = ::geteuid() == 0 && ::setresuid(65534, 0, 0) == 0;
    ~UnprivilegedReadCheck()
    {
        // Nothing is restored where nothing was switched. Setting all three ids to 0 is permitted
        // because the effective id is still 0.
        if (active)
            (void)::setresuid(0, 0, 0);
    }
};

// A desktop that opens nothing.
class RefusingWorkspace final : public Workspace {
public:
    // Takes the workspace's place for the object's lifetime. The destructor installs null and not
    // the workspace that was there before, so an outer one should have done its work before this
    // object is created.
    RefusingWorkspace() { Workspace::install(this); }
    ~RefusingWorkspace() override { Workspace::install(nullptr); }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    QList<RunningApplication> runningApplications(const QString&) override { return {}; }
    bool activate(const RunningApplication&) override { return false; }
    void activateOwnWindow(QWidget*) override {}
    // This false is what turns an open without the helper into the answer that no program can open
    // the file.
    bool openURL(const QUrl&) override { return false; }
    // Completion is called before the function returns, so a caller that waits for it is not left
    // hanging.
    void openApplication(const QString&, std::function<void(const QString&)> completion) override { completion(QStringLiteral("no")); }
    QString ownBundleIdentifier() const override { return {}; }
};

} // namespace

// The files namespace over the application's (temporary, migrated) file
// index, a temporary tree of files and the real helper link to a helper of
// the test's own.
class TestFilesNamespace : public QObject {
    Q_OBJECT

    FakeHelper m_helper;
    // A page bridge whose page never loads: it hears the helper, and its
    // headless entry answers the test. Passes every access check, and the
    // whole file system is approved for it (initTestCase): these tests look
    // at how the calls answer inside approved folders.
    QWidget m_window;
    // Built with the address of m_window, so m_window has to be declared above it: members are
    // constructed in the order of their declaration.
    WebHost* m_host = new WebHost(QStringLiteral("files-test"), &m_window);
    // The id has to be the one initTestCase approves the file system for. Under another id the
    // path calls would be refused as not approved before they reached the behaviour tested here.
    std::shared_ptr<PluginBridge> m_bridge = PluginBridge::create(QStringLiteral("files-test"), std::nullopt, true);

    // The call through the bridge's headless entry; waits for the first
    // answer and counts every answer until the answer returned goes away.
    std::shared_ptr<Answer> start(const QString& method, const QJsonObject& args = {})
    {
        // The callback holds its own share of the answer, so a second or late reply still writes
        // into living memory after the test has moved on. Nothing is waited for here: replies may
        // still be 0 when the function returns.
        auto answer = std::make_shared<Answer>();
        m_bridge->handleRPC(QStringLiteral("files"), method, args,
                            [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                                ++answer->replies;
                                answer->error = std::move(error);
                                answer->result = std::move(result);
                            });
        return answer;
    }
    Answer call(const QString& method, const QJsonObject& args = {})
    {
        // What is returned is a copy taken at the first reply, so later replies do not show in it.
        // A test that has to prove a call is answered only once keeps the shared answer of start()
        // instead.
        const auto answer = start(method, args);
        // Waiting runs the event loop, without which answers posted to the main thread would not
        // arrive. A time-out only warns; the caller then gets an answer with 0 replies and neither
        // error nor result, and its own comparison fails.
        if (!QTest::qWaitFor([&] { return answer->replies > 0; }, answerTimeoutMs))
            qWarning("files.%s was not answered", qPrintable(method));
        return *answer;
    }

    static void index(const QList<FileRecord>& rows)
    {
        // Rows are written straight to the pool, past the bridge, so preparing a test sends the
        // helper nothing and counts no use of a file.
        pool().write([&](Database& db) {
            for (const FileRecord& row : rows)
                FileRecord::upsert(db, row);
        });
    }
    static std::optional<FileRecord> indexed(const QString& path)
    {
        // Reads the stored row itself and not a list, so the lists' limits and filters cannot hide
        // it. A path the index does not hold gives no value.
        return pool().read([&](Database& db) { return FileRecord::fetchByPath(db, path); });
    }

    void disconnectHelper()
    {
        // Closing is noticed by the client only later, through the event loop. Without the wait
        // below, the next call could still take the helper for connected and send to it. A failed
        // wait returns from this function only, not from the test that called it.
        m_helper.close();
        QTRY_VERIFY_WITH_TIMEOUT(!HelperClient::shared().connected(), answerTimeoutMs);
    }
    void connectHelper()
    {
        // The client connects again by itself once the helper listens, so the wait is all that is
        // needed. Tests that disconnect call this at their end; if one stops early at a failed
        // check, init() does it for the next.
        QVERIFY(m_helper.listen());
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), answerTimeoutMs);
    }

    // Index rows for the lists: a document opened twice, a note opened five
    // times, a picture never opened but changed an hour ago, an old report
    // never opened, an application and a folder never opened, a favourite
    // opened once long ago, and names with LIKE's wildcards.
    static QList<FileRecord> listRows()
    {
        return {
            indexRow("/data/docs/plan.txt", "file", 2, 10, 3000),
            indexRow("/data/notes/todo.md", "file", 5, 30, 3000),
            indexRow("/data/pics/photo.png", "file", 0, 60, 60),
            indexRow("/data/old/report.pdf", "file", 0, 5000, 5000),
            indexRow("/usr/share/applications/Editor.desktop", "app", 0, 1, 1),
            indexRow("/data/folder", "directory", 0, 2, 2),
            indexRow("/data/fav/star.txt", "file", 1, 4000, 4000, true),
            indexRow("/data/odd/100%_done.txt", "file", 1, 20, 20),
            indexRow("/data/odd/100x done.txt", "file", 1, 21, 21),
            indexRow("/data/spaced/two  spaces.txt", "file", 1, 22, 22),
        };
    }

private slots:
    void initTestCase()
    {
        // The root folder is saved and then approved for the id of m_bridge, which covers every
        // absolute path the tests use. Tests of the refusals outside approved folders therefore
        // need a bridge with another id.
        FolderGrants::shared().save(QStringLiteral("/"));
        FolderGrants::shared().approve(QStringLiteral("files-test"), QStringLiteral("/"));
        m_bridge->attach(m_host);
        // The connection is made through the event loop, so it is awaited before the first test.
        // An open sent too early would be handed to the desktop, as happens whenever the helper is
        // absent.
        m_helper.openSharedLink();
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), answerTimeoutMs);
    }

    void init()
    {
        // Runs before each test function and before each of its data rows, so every row starts
        // from an empty index and fills it itself. The monitored folders are not part of this
        // reset; the test that changes them clears them.
        pool().write([](Database& db) { db.execute(QStringLiteral("DELETE FROM fileAccess")); });
        m_helper.filesRead = FakeHelper::FilesRead::copy;
        // Several tests compare the exact number of frames the helper received, so frames of an
        // earlier test must not be counted.
        m_helper.clearFrames();
        // A static value shared by all instances, put back because the test of unreadable previews
        // changes it and does not restore it.
        FilesNamespace::helperPreviewTimeoutMs = 5000;
        if (!HelperClient::shared().connected())
            connectHelper();
    }

    // The lists in the store's order as page file records; the limit as
    // given (0 none, negative all), a limit of another type its default.
    void listsAnswerPageRecords_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("expected");
        // Ordered by last access, newest first: 10, 20, 21, 22, 30, 60, 4000 and 5000 minutes ago.
        // The application and the folder, used 1 and 2 minutes ago by their stamps, would lead the
        // list but are left out with their count of 0, while the files with a count of 0,
        // photo.png and report.pdf, stay in.
        QTest::newRow("recent") << "recent" << QJsonObject{}
                                << QStringList{"plan.txt", "100%_done.txt", "100x done.txt", "two  spaces.txt",
                                               "todo.md", "photo.png", "star.txt", "report.pdf"};
        QTest::newRow("recent limit 2") << "recent" << QJsonObject{{"limit", 2}} << QStringList{"plan.txt", "100%_done.txt"};
        QTest::newRow("recent limit 0") << "recent" << QJsonObject{{"limit", 0}} << QStringList{};
        // The text "2" is not converted to a number: all eight rows come back, as without a limit.
        QTest::newRow("recent limit as text") << "recent" << QJsonObject{{"limit", "2"}}
                                              << QStringList{"plan.txt", "100%_done.txt", "100x done.txt", "two  spaces.txt",
                                                             "todo.md", "photo.png", "star.txt", "report.pdf"};
        QTest::newRow("favorites") << "favorites" << QJsonObject{} << QStringList{"star.txt"};
        // Ordered by count, 5 then 2, and among the four files opened once by the latest access,
        // which puts star.txt last. Rows with a count of 0 do not appear, even though the negative
        // limit asks for all.
        QTest::newRow("frequent negative limit") << "frequent" << QJsonObject{{"limit", -1}}
                                                 << QStringList{"todo.md", "plan.txt", "100%_done.txt", "100x done.txt",
                                                                "two  spaces.txt", "star.txt"};
        QTest::newRow("frequent limit 1") << "frequent" << QJsonObject{{"limit", 1}} << QStringList{"todo.md"};
        // Ordered by change time, newest first: 1, 2, 20, 21, 22 and 60 minutes ago. The files
        // changed 3000 or more minutes ago are too old. Six rows come back although the limit says
        // 1, so this list takes no limit, and unlike the recent list it shows the application and
        // the folder.
        QTest::newRow("new") << "new" << QJsonObject{{"limit", 1}}
                             << QStringList{"Editor.desktop", "folder", "100%_done.txt", "100x done.txt",
                                            "two  spaces.txt", "photo.png"};
        // Were % and _ taken as wildcards, "0%_" would also match "100x done.txt", where a 0 is
        // followed by other characters. Only the name that holds these three characters literally
        // may come back.
        QTest::newRow("search literal percent") << "search" << QJsonObject{{"query", "0%_"}} << QStringList{"100%_done.txt"};
        // Trimming the query would leave it empty, and an empty query is refused. The two spaces
        // have to reach the search as they are and match only the name with two in a row.
        QTest::newRow("search spaces kept") << "search" << QJsonObject{{"query", "  "}} << QStringList{"two  spaces.txt"};
        // No name contains "/docs/", so this row is found through its path alone.
        QTest::newRow("search by path") << "search" << QJsonObject{{"query", "/docs/"}} << QStringList{"plan.txt"};
        QTest::newRow("search limit") << "search" << QJsonObject{{"query", "100"}, {"limit", 1}} << QStringList{"100%_done.txt"};
    }
    void listsAnswerPageRecords()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, expected);
        // Indexed anew for each data row, since init() has emptied the table.
        index(listRows());
        const Answer answer = call(method, args);
        QCOMPARE(answer.error, std::nullopt);
        QCOMPARE(names(answer.array()), expected);
    }

    void pageRecordsHaveElevenKeys()
    {
        // The whole object is compared, so a key too many fails as much as a missing one. The
        // monitored directory, which indexRow fills in, is thereby shown to stay out of the page's
        // record.
        FileRecord row = indexRow("/data/a/Paper.PDF", "file", 3, 0, 0, true);
        // The 250 milliseconds are there to be dropped: the page gets "2025-01-31T09:05:00Z". Both
        // times are given in UTC, so the expected texts do not depend on the time zone of the
        // machine.
        row.lastAccessed = QDateTime(QDate(2025, 1, 31), QTime(9, 5, 0, 250), QTimeZone::utc());
        row.lastModified = QDateTime(QDate(2025, 1, 30), QTime(23, 59, 59), QTimeZone::utc());
        row.isNew = true;
        index({row});
        // The favourites are asked because they are listed by their flag and not by age, so a row
        // with fixed dates stays in the list however much later the test runs.
        const QJsonArray list = call("favorites").array();
        QCOMPARE(list.size(), 1);
        const QJsonObject record = list.first().toObject();
        QCOMPARE(record, QJsonObject({{"id", row.id},
                                      {"path", "/data/a/Paper.PDF"},
                                      {"name", "Paper.PDF"},
                                      {"ext", "PDF"},
                                      {"size", 100},
                                      {"type", "file"},
                                      {"accessCount", 3},
                                      {"lastAccessed", "2025-01-31T09:05:00Z"},
                                      {"lastModified", "2025-01-30T23:59:59Z"},
                                      {"isNew", true},
                                      {"isFavorite", true}}));
    }

    // Wrong or missing arguments, unknown methods: each answered once with
    // its text, nothing done.
    void refusals_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        // A QString carries its length, so the NUL is an ordinary character inside it. Code that
        // cut the path there would be left with "/data/docs/plan.txt", an indexed row, and would
        // act on it; the test then checks that this row's count has not moved.
        const QString withNul = QStringLiteral("/data/docs/plan.txt") + QChar(0) + QStringLiteral("x");
        // Each of the six methods that take a path gets the same three rows, 18 in all. A number
        // is not turned into text, and all three forms get the same answer as an absent path.
        for (const char* method : {"open", "reveal", "favorite", "readPreview", "addMonitoredDir", "removeMonitoredDir"}) {
            QTest::addRow("%s without path", method) << method << QJsonObject{} << "Missing path";
            QTest::addRow("%s path as number", method) << method << QJsonObject{{"path", 7}} << "Missing path";
            QTest::addRow("%s path with NUL", method) << method << QJsonObject{{"path", withNul}} << "Missing path";
        }
        QTest::newRow("search without query") << "search" << QJsonObject{} << "Missing or empty query";
        QTest::newRow("search empty query") << "search" << QJsonObject{{"query", ""}} << "Missing or empty query";
        QTest::newRow("search query as number") << "search" << QJsonObject{{"query", 1}} << "Missing or empty query";
        // Method names are matched with their case: "recent" exists, "Recent" does not. The error
        // repeats the name just as the page wrote it.
        QTest::newRow("capitalised method") << "Recent" << QJsonObject{} << "Unknown method: files.Recent";
        QTest::newRow("unknown method") << "delete" << QJsonObject{{"path", "/x"}} << "Unknown method: files.delete";
    }
    void refusals()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        index(listRows());
        // Kept for the comparison after the call, because adding and removing monitored folders
        // are among the refused methods and work on this shared list.
        const QStringList monitored = FileIndexer::shared().monitoredDirectories;
        // The shared answer of start() is used, and not call(), so that a second reply would still
        // be counted at the end of the test.
        const auto answer = start(method, args);
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);
        QCOMPARE(answer->error, std::optional<QString>(error));
        QCOMPARE(answer->result, std::nullopt);
        QCOMPARE(FileIndexer::shared().monitoredDirectories, monitored);
        // Still the 2 that listRows gives it: neither the refused open nor the path with the NUL
        // counted a use. The row is there to be dereferenced because it was indexed at the start
        // of this test.
        QCOMPARE(indexed("/data/docs/plan.txt")->accessCount, qint64(2));
        QCOMPARE(m_helper.framesOfType("files").size() + m_helper.framesOfType("files_read").size(), 0);
        // Gives work still queued for the main thread its turn, so that a second answer on its way
        // would be counted before the last comparison.
        TestEnvironment::drainMainQueue();
        QCOMPARE(answer->replies, 1);
    }

    // A database that fails answers each method's text with the error's
    // full description.
    void databaseErrorsAreAnswered_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("recent") << "recent" << QJsonObject{} << "Failed to fetch recent files: ";
        QTest::newRow("favorites") << "favorites" << QJsonObject{} << "Failed to fetch favorites: ";
        QTest::newRow("frequent") << "frequent" << QJsonObject{} << "Failed to fetch frequent files: ";
        QTest::newRow("new") << "new" << QJsonObject{} << "Failed to fetch new files: ";
        QTest::newRow("search") << "search" << QJsonObject{{"query", "x"}} << "Failed to search files: ";
        // The path is not indexed, but the missing table makes the query itself fail, so the
        // database error is heard and not "File not found in index".
        QTest::newRow("favorite") << "favorite" << QJsonObject{{"path", "/x"}} << "Failed to update favorite: ";
    }
    void databaseErrorsAreAnswered()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, prefix);
        // A pool whose database has no tables, so each query fails in the same predictable way
        // while the application's own index stays untouched.
        const auto tableless = TestDatabase::emptyPool(QStringLiteral("no-index"));
        FileIndexer indexer(tableless.get());
        // Lists are read off the main thread and answered later.
        const auto reply = std::make_shared<Answer>();
        // The namespace is a temporary and is gone at the end of this statement, while list
        // answers come later. Whatever handle() starts must therefore not rely on the object; the
        // bridge, the pool and the indexer are what has to outlive the answer.
        FilesNamespace(*m_bridge, *tableless, indexer)
            .handle(QStringLiteral("c1"), method, args, [reply](std::optional<QString> error, std::optional<QJsonValue> result) {
                ++reply->replies;
                reply->error = std::move(error);
                reply->result = std::move(result);
            });
        QTRY_VERIFY_WITH_TIMEOUT(reply->replies > 0, answerTimeoutMs);
        TestEnvironment::drainMainQueue();
        const Answer answer = *reply;
        QCOMPARE(answer.replies, 1);
        // Compared only up to the opening quote of the statement, so the SQL may change without
        // touching this test, while the method's prefix and the error's code, message and context
        // stay fixed.
        QVERIFY2(answer.error && answer.error->startsWith(prefix + QStringLiteral("SQLite error 1: no such table: fileAccess - while executing `")),
                 qPrintable(answer.error.value_or("<none>")));
    }

    // A page's search while a damaged database is salvaged (the salvage
    // held at one of its steps for seconds): the window goes on the whole
    // time, and the answer comes from the new database once it stands.
    void searchDuringASalvageLeavesTheWindowFree()
    {
        // The application's database path depends on this variable, so it is pointed at a folder
        // of the test's own before databasePath() is asked. The guard below puts it back if a
        // check ends the test early; on the normal way it is put back as soon as the pool is made.
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const QString base = TestEnvironment::root() + QStringLiteral("/salvage-search");
        QVERIFY(QDir().mkpath(base + QStringLiteral("/data")));
        qputenv("XDG_DATA_HOME", (base + QStringLiteral("/data")).toUtf8());
        const auto restoreHome = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
        const QString path = DatabaseManager::databasePath();
        DamagedDatabases::writeTypicalHistory(path, 2000);
        {
            // The block closes this pool before the file is damaged, so no open connection holds
            // pages or writes over the damage afterwards.
            DatabasePool made(path);
            made.write([](Database& db) { FileRecord::upsert(db, indexRow(QStringLiteral("/data/salvage/report.txt"), "file", 1, 5, 5)); });
        }
        // Only leaf pages of the event table are damaged. The file index is left whole, so
        // report.txt can be carried over into the new database and found there by the search.
        QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, QStringLiteral("event"))) > 0);

        // The salvage's alert is posted to the main thread once it is done;
        // the test waits for it, or a later test would meet it unanswered.
        ScriptedAlerts alerts;
        // Two flags between two threads, hence atomic: the salvaging thread sets the first to say
        // that it is being held, and the test sets the second to let it go on.
        std::atomic_bool salvaging = false;
        std::atomic_bool release = false;
        constexpr int heldMs = 6000;
        DamagedDatabase::setStepHook([&](const QString& step) {
            if (step != QLatin1String("finished"))
                return;
            // Set before the waiting starts, so the test knows from here on that the salvage is
            // under way and not yet over.
            salvaging = true;
            QElapsedTimer held;
            held.start();
            // The hold ends by itself after 8000 ms, 2000 more than the test waits, so a test that
            // stops early cannot leave the salvaging thread held for good.
            while (!release && held.elapsed() < heldMs + 2000)
                QThread::msleep(10);
        });
        // The hook refers to local variables of this test, so it has to be taken out on every way
        // out, including a failed check.
        const auto noHook = qScopeGuard([] { DamagedDatabase::setStepHook({}); });
        DatabaseManager::PoolResult launch = DatabaseManager::createDatabasePool();
        // Opening succeeds although the file is damaged: the damage is met only when a page of the
        // event table is read, which the background access below does on purpose.
        QVERIFY(!launch.error);
        // The pool keeps its path; the rest of the test reads the usual folders.
        qputenv("XDG_DATA_HOME", dataHome);
        FileIndexer indexer(launch.pool.get());

        // A background access meets the damage; the salvage runs there.
        QFuture<void> meeting = QtConcurrent::run([pool = launch.pool.get()] {
            try {
                // Reading the content of every event is sure to touch the damaged page. The error
                // this may raise is expected and dropped; what counts is that the salvage starts
                // on this thread and not on the main one.
                pool->read([](Database& db) { return db.fetchAll(QStringLiteral("SELECT content FROM event")); });
            } catch (const DatabaseError&) {
            }
        });
        // The search must not be sent earlier: before the salvage is held, it could be answered
        // quickly and would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(salvaging, 60000);

        // The window's freedom is measured by a 10 ms timer on the main thread. Each tick takes
        // the time since the last one, so if the event loop were blocked for 3 seconds, the next
        // tick would record about 3000.
        qint64 longestStall = 0;
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, [&] { longestStall = std::max(longestStall, sinceTick.restart()); });
        // Started ahead of the ticker, because the first tick already restarts it and reads the
        // time elapsed.
        sinceTick.start();
        ticker.start();
        auto answer = std::make_shared<Answer>();
        FilesNamespace files(*m_bridge, *launch.pool, indexer);
        files.handle(QStringLiteral("s1"), QStringLiteral("search"), {{"query", "report"}},
                     [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                         ++answer->replies;
                         answer->error = std::move(error);
                         answer->result = std::move(result);
                     });
        // The salvage goes on for its whole length meanwhile.
        QVERIFY(!QTest::qWaitFor([&] { return answer->replies > 0; }, heldMs));
        // Reached only when 6000 ms have passed without an answer, which shows that the search was
        // waiting for the salvage. That wait also ran the event loop, so the ticker was measuring
        // the whole time.
        release = true;
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, 60000);
        // Stopped before the blocking wait below, which would otherwise be able to count as a
        // stall.
        ticker.stop();
        // The background read uses the pool through a plain pointer, so it has to end before the
        // pool goes away with this function.
        meeting.waitForFinished();
        // A search that waited on the main thread would have held it for most of the 6000 ms, far
        // over this limit, while ordinary delays of a busy machine stay below it.
        QVERIFY2(longestStall < 2000, qPrintable(QString("the window stalled %1 ms").arg(longestStall)));
        QCOMPARE(answer->error, std::nullopt);
        QCOMPARE(names(answer->array()), QStringList{"report.txt"});
        QCOMPARE(launch.pool->path(), path);
        QTRY_VERIFY(!alerts.asked.isEmpty());
    }

    // On an empty index the applications are indexed first, off the
    // calling thread, and the answer, coming later, lists no never-opened
    // application.
    void recentOnAnEmptyIndexIndexesFirst()
    {
        // Placed before the call, so that the comparison further down sees just the lines written
        // from here on.
        const LogMark log;
        // An indexer of the test's own over the same pool, so the shared one and its monitored
        // folders are not involved. The table is empty because init() has just cleared it and this
        // test adds no rows.
        FileIndexer indexer(&pool());
        Answer answer;
        FilesNamespace(*m_bridge, pool(), indexer)
            .handle(QStringLiteral("c1"), QStringLiteral("recent"), {},
                    [&answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                        ++answer.replies;
                        answer.error = std::move(error);
                        answer.result = std::move(result);
                    });
        // Checked straight after handle() returns and before the event loop runs, so an indexing
        // done within the call itself would be caught here.
        QCOMPARE(answer.replies, 0);
        QCOMPARE(log.messages(), QStringList{"[FILES] Index empty, indexing apps in background"});
        QTRY_COMPARE_WITH_TIMEOUT(answer.replies, 1, answerTimeoutMs);
        QCOMPARE(answer.error, std::nullopt);
        // Holds whatever applications the machine has: they enter the index with no use counted,
        // and the recent list leaves such applications out.
        QCOMPARE(answer.array(), QJsonArray());
    }

    // Without "isFavorite" the flag flips; with it, it is set; a path the
    // index does not hold is named.
    void favoriteSetsOrFlips()
    {
        // The flag starts out false, so the first call without "isFavorite" flips it to true. The
        // second call sets true on a flag that is true already; a flip there would have answered
        // false.
        index({indexRow("/data/f.txt", "file", 1, 1, 1)});
        QCOMPARE(call("favorite", {{"path", "/data/f.txt"}}).result, std::optional<QJsonValue>(QJsonObject{{"isFavorite", true}}));
        QCOMPARE(call("favorite", {{"path", "/data/f.txt"}, {"isFavorite", true}}).result,
                 std::optional<QJsonValue>(QJsonObject{{"isFavorite", true}}));
        QVERIFY(indexed("/data/f.txt")->isFavorite);
        // A text in place of a boolean counts as false and is not refused, and the stored flag
        // follows the answer.
        QCOMPARE(call("favorite", {{"path", "/data/f.txt"}, {"isFavorite", "no"}}).result,
                 std::optional<QJsonValue>(QJsonObject{{"isFavorite", false}}));
        QVERIFY(!indexed("/data/f.txt")->isFavorite);
        // The error is all that happens: no row is made for the unknown path, as the next line
        // checks.
        QCOMPARE(call("favorite", {{"path", "/data/g.txt"}}).error, std::optional<QString>("File not found in index"));
        QVERIFY(!indexed("/data/g.txt"));
    }

    void monitoredFoldersKeepOrderWithoutDuplicates()
    {
        // Starting from /a, /b, the first add makes it /a, /b, /c. Adding /c again or /a changes
        // nothing, and neither does removing a folder that is not listed, yet each is answered
        // with true. Removing /a then leaves /b, /c in their old order.
        FileIndexer::shared().monitoredDirectories = {"/a", "/b"};
        QCOMPARE(call("addMonitoredDir", {{"path", "/c"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("addMonitoredDir", {{"path", "/c"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("addMonitoredDir", {{"path", "/a"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("removeMonitoredDir", {{"path", "/nowhere"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("getMonitoredDirs").result, std::optional<QJsonValue>(QJsonArray{"/a", "/b", "/c"}));
        QCOMPARE(call("removeMonitoredDir", {{"path", "/a"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("getMonitoredDirs").result, std::optional<QJsonValue>(QJsonArray{"/b", "/c"}));
        // The indexer is shared by the whole process and init() does not reset this list, so the
        // test clears it itself.
        FileIndexer::shared().monitoredDirectories.clear();
    }

    // With the helper connected, open and reveal go to it and are answered
    // at once; open counts a use of an indexed file and makes no row for a
    // path that does not exist.
    void openAndRevealGoToTheHelper()
    {
        const LogMark log;
        QTemporaryDir root;
        const QString file = root.filePath(QStringLiteral("open me.txt"));
        QVERIFY(TestFiles::write(file, "x"));
        index({indexRow(file, "file", 1, 10, 10)});
        const QString missing = root.filePath(QStringLiteral("gone.txt"));
        QCOMPARE(call("open", {{"path", file}}).result, std::optional<QJsonValue>(true));
        // Answered with true even though the file is gone: with the helper connected, the answer
        // says that the request was handed on and not how it ended.
        QCOMPARE(call("open", {{"path", missing}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("reveal", {{"path", file}}).result, std::optional<QJsonValue>(true));
        // The answers do not wait for the helper, so the frames may still be on their way and are
        // awaited before they are read.
        QTRY_COMPARE_WITH_TIMEOUT(m_helper.framesOfType("files").size(), 3, answerTimeoutMs);
        const QList<QJsonObject> sent = m_helper.framesOfType("files");
        const QList<QPair<QString, QString>> expected{{"open", file}, {"open", missing}, {"reveal", file}};
        for (int i = 0; i < 3; ++i) {
            // QJsonObject gives its keys sorted, so this compares the exact set of keys whatever
            // order the sender wrote them in.
            QCOMPARE(sent[i].keys(), QStringList({"action", "path", "requestId", "type"}));
            QCOMPARE(sent[i]["action"].toString(), expected[i].first);
            QCOMPARE(sent[i]["path"].toString(), expected[i].second);
            QVERIFY(UUIDString::parse(sent[i]["requestId"].toString()));
        }
        // One use was indexed and the single open of this file made it 2. The reveal of the same
        // file is not counted.
        QCOMPARE(indexed(file)->accessCount, qint64(2));
        QVERIFY(!indexed(missing));
        // The helper's results are only written down.
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(QStringLiteral("[PluginBridge] files_result action=reveal path=") +
                                                         file + QStringLiteral(" ok=true error=")),
                                 answerTimeoutMs);
        const QStringList lines = log.messages();
        // Both opens are written down as sent, including the one of the missing file.
        QCOMPARE(lines.filter(QStringLiteral("[FILES] Sending to Helper: {\"action\":\"open\"")).size(), 2);
        QVERIFY(lines.contains(QStringLiteral("[FILES] open() called with path: ") + missing));
        QVERIFY(lines.contains(QStringLiteral("[FILES] reveal() called with path: ") + file));
    }

    // A row the file index answered to a plug-in (its lists and search) is
    // a file the user's files grant shows it: open and reveal take it
    // outside the approved folders too, matched where it leads, however the
    // path is written, and act there. A row not answered, a path that names
    // it only as text, another plug-in, and the other path calls stay
    // refused.
    void answeredRowsOpenWhereverTheyLie_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        // The arguments leave just the listed file in each answer. It was used 1 minute ago
        // against 60, opened 5 times against 1, and is the only favourite and the only one
        // matching "report". The new files need no limit, as the other file's change 3000 minutes
        // ago is too old for that list.
        QTest::newRow("recent") << "recent" << QJsonObject{{"limit", 1}};
        QTest::newRow("favorites") << "favorites" << QJsonObject{};
        QTest::newRow("frequent") << "frequent" << QJsonObject{{"limit", 1}};
        QTest::newRow("new") << "new" << QJsonObject{};
        QTest::newRow("search") << "search" << QJsonObject{{"query", "report"}};
    }
    void answeredRowsOpenWhereverTheyLie()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QTemporaryDir approved;
        QTemporaryDir outside;
        const QString listed = outside.filePath(QStringLiteral("report.txt"));
        const QString unlisted = outside.filePath(QStringLiteral("other.txt"));
        QVERIFY(TestFiles::write(listed, "listed") && TestFiles::write(unlisted, "unlisted"));
        // Sets up a path whose text misleads: lnk points to deep/er, so the system reads
        // lnk/../report.txt as deep/report.txt, which does not exist. Merely cleaning the text
        // would give the listed file report.txt, and the call would wrongly be let through.
        QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("deep/er"))));
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("deep/er")), outside.filePath(QStringLiteral("lnk"))));
        // A link inside the approved folder that leads out of it. The path through it is different
        // text for the same file, so it can be matched only by where it leads.
        QVERIFY(QFile::link(outside.path(), approved.filePath(QStringLiteral("toOutside"))));
        // Only the listed row makes each list's first place.
        index({indexRow(listed, "file", 5, 1, 1, true), indexRow(unlisted, "file", 1, 60, 3000)});
        // An id for each method, so that neither grants nor answered rows of an earlier data row
        // can help the next one. The approved folder is granted to this id only, and the
        // stranger's id gets nothing.
        const QString plugin = QStringLiteral("files-rows-") + method;
        FolderGrants::shared().save(approved.path());
        FolderGrants::shared().approve(plugin, approved.path());
        const auto bridge = PluginBridge::create(plugin, std::nullopt, true);
        const auto stranger = PluginBridge::create(plugin + QStringLiteral("-stranger"), std::nullopt, true);
        // The same as call(), but for a bridge of choice. The wait's outcome is dropped: if no
        // answer comes, the returned answer is empty and the comparison that uses it fails.
        const auto on = [](PluginBridge& caller, const QString& name, const QJsonObject& arguments) {
            Answer answer;
            caller.handleRPC(QStringLiteral("files"), name, arguments,
                             [&answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                                 ++answer.replies;
                                 answer.error = std::move(error);
                                 answer.result = std::move(result);
                             });
            (void)QTest::qWaitFor([&] { return answer.replies > 0; }, answerTimeoutMs);
            return answer;
        };
        const std::optional<QString> refused = PluginBridge::folderNotApprovedMessage;

        // Asked before any list was answered: being in the index is not enough. Only the list call
        // further down lets this bridge open the row.
        QCOMPARE(on(*bridge, "open", {{"path", listed}}).error, refused);
        QCOMPARE(on(*bridge, "reveal", {{"path", listed}}).error, refused);
        const Answer list = on(*bridge, method, args);
        QVERIFY2(list.result, qPrintable(list.error.value_or(QString())));
        // Just one row may come back, since each row in the answer becomes one that the plug-in
        // can open. A second one would undo the refusal of the unlisted file checked later.
        QCOMPARE(list.array().size(), 1);
        QCOMPARE(list.array().at(0).toObject().value("path").toString(), listed);

        QCOMPARE(on(*bridge, "open", {{"path", listed}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(on(*bridge, "reveal", {{"path", listed}}).result, std::optional<QJsonValue>(true));
        // Written through a link of the approved folder, it leads to the row.
        QCOMPARE(on(*bridge, "open", {{"path", approved.filePath(QStringLiteral("toOutside/report.txt"))}}).result,
                 std::optional<QJsonValue>(true));
        // Its text without ".." is the row; the system finds it elsewhere.
        QCOMPARE(on(*bridge, "open", {{"path", outside.filePath(QStringLiteral("lnk/../report.txt"))}}).error, refused);
        QCOMPARE(on(*bridge, "open", {{"path", unlisted}}).error, refused);
        // These two calls need the folder itself approved. An answered row widens open and reveal
        // and nothing else, so the flag and the file's contents stay out of reach.
        QCOMPARE(on(*bridge, "favorite", {{"path", listed}}).error, refused);
        QCOMPARE(on(*bridge, "readPreview", {{"path", listed}}).error, refused);
        // Answered rows belong to the bridge that received them: the other plug-in was answered no
        // list and is refused the same file.
        QCOMPARE(on(*stranger, "open", {{"path", listed}}).error, refused);

        // The helper is handed the row as the index holds it, however the
        // page wrote it.
        QTRY_COMPARE_WITH_TIMEOUT(m_helper.framesOfType("files").size(), 3, answerTimeoutMs);
        QStringList handed;
        for (const QJsonObject& frame : m_helper.framesOfType("files"))
            handed << frame["action"].toString() + u' ' + frame["path"].toString();
        QCOMPARE(handed, QStringList({"open " + listed, "reveal " + listed, "open " + listed}));
        QVERIFY(m_helper.framesOfType("files_read").isEmpty());
        // The row started at 5, and the two opens that got through, the direct one and the one
        // through the link, make it 7. The reveal and the refused opens add nothing.
        QCOMPARE(indexed(listed)->accessCount, qint64(7));
        // The flag was true from the start, so a favourite call that got past the refusal would
        // have flipped it to false.
        QCOMPARE(indexed(listed)->isFavorite, true);
        QCOMPARE(indexed(unlisted)->accessCount, qint64(1));
    }

    // The rows remembered are bounded: of a longer list its first rows are
    // kept, and a later list pushes out the rows answered longest ago.
    void answeredRowsAreBounded()
    {
        // Makes rows for the numbers from the first up to but not including the last: (-2, 0)
        // gives -2 and -1. The paths need not exist on disk.
        const auto rows = [](int from, int to) {
            std::vector<FileRecord> list;
            for (int n = from; n < to; ++n)
                list.push_back(indexRow(QStringLiteral("/zx-rows/%1.txt").arg(n), "file", 1, 1, 1));
            return list;
        };
        AnsweredFileRows answered;
        // Ten rows more than fit. Rows 0 to capacity - 1 stay and the last ten are not taken in,
        // so the head of a list, which the user sees first, is what survives.
        answered.remember(rows(0, AnsweredFileRows::capacity + 10));
        QCOMPARE(answered.size(), AnsweredFileRows::capacity);
        QVERIFY(answered.contains(QStringLiteral("/zx-rows/0.txt")));
        QVERIFY(answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity - 1)));
        QVERIFY(!answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity)));
        // Two new rows push out two old ones. Within one list the later rows count as older, so
        // capacity - 1 and capacity - 2 go while row 0 stays.
        answered.remember(rows(-2, 0));
        QCOMPARE(answered.size(), AnsweredFileRows::capacity);
        QVERIFY(answered.contains(QStringLiteral("/zx-rows/-2.txt")));
        QVERIFY(answered.contains(QStringLiteral("/zx-rows/0.txt")));
        QVERIFY(!answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity - 1)));
        QVERIFY(!answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity - 2)));
        // Answered again, a row is as new as the list that holds it.
        answered.remember(rows(AnsweredFileRows::capacity - 3, AnsweredFileRows::capacity - 2));
        // Row capacity - 3 was the next to go, but being answered again has made it the newest.
        // The two rows -4 and -3 therefore push out capacity - 4 and capacity - 5 instead.
        answered.remember(rows(-4, -2));
        QVERIFY(answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity - 3)));
        QVERIFY(!answered.contains(QStringLiteral("/zx-rows/%1.txt").arg(AnsweredFileRows::capacity - 4)));
        QCOMPARE(answered.rowPath(QStringLiteral("/zx-rows/0.txt")), std::optional<QString>("/zx-rows/0.txt"));
    }

    // Without the helper the desktop opens the file, and the use counts.
    void openWithoutTheHelperUsesTheDesktop()
    {
        disconnectHelper();
        // Has to be in place before the open, because without the helper the URL goes to whichever
        // workspace is installed.
        RecordingWorkspace workspace;
        const LogMark log;
        QTemporaryDir root;
        const QString file = root.filePath(QStringLiteral("Report.PDF"));
        QVERIFY(TestFiles::write(file, "x"));
        // The answer is true only because the desktop took the file. The refusing workspace
        // further down gives an error for the same call.
        QCOMPARE(call("open", {{"path", file}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(workspace.openedURLs, QList<QUrl>{QUrl::fromLocalFile(file)});
        QVERIFY(log.messages().contains(QStringLiteral("[FILES] NSWorkspace fallback open ok=true")));
        // The file was not in the index, so opening it made its row with a first use. The reveal
        // after it leaves the count at 1.
        QCOMPARE(indexed(file)->accessCount, qint64(1));
        QCOMPARE(call("reveal", {{"path", file}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(indexed(file)->accessCount, qint64(1));
        {
            // No program takes the file: that is the cause the page hears,
            // not the helper, whose place the desktop took.
            const RefusingWorkspace refusing;
            QCOMPARE(call("open", {{"path", file}}).error,
                     std::optional<QString>("No program on this computer can open this kind of file"));
            QVERIFY(log.messages().contains(QStringLiteral("[FILES] NSWorkspace fallback open ok=false")));
            // An open that failed is not a use: the count stays where the successful open left it.
            QCOMPARE(indexed(file)->accessCount, qint64(1));
        }
        connectHelper();
    }

    // A file the application may read is copied into the files plug-in's
    // ".preview", its extension's case kept; the previous preview is gone.
    void readablePreviewIsCopied()
    {
        QTemporaryDir root;
        const QString report = root.filePath(QStringLiteral("Report.PDF"));
        const QString plain = root.filePath(QStringLiteral("README"));
        QVERIFY(TestFiles::write(report, "%PDF-1.4 report"));
        QVERIFY(TestFiles::write(plain, "read me"));
        const QString folder = FilesNamespace::previewFolderPath();
        // The folder lies inside the files plug-in's own folder, which is why the page is answered
        // with a path relative to it, such as ".preview/preview.PDF".
        QCOMPARE(folder, PluginManager::pluginsDirectory() + QStringLiteral("/files/.preview"));

        // The copy is named "preview" plus the source's extension, so the page never sees the
        // source's own name here.
        QCOMPARE(call("readPreview", {{"path", report}}).result,
                 std::optional<QJsonValue>(QJsonObject{{"file", ".preview/preview.PDF"}}));
        QCOMPARE(TestFiles::read(folder + QStringLiteral("/preview.PDF")), QByteArray("%PDF-1.4 report"));
        QCOMPARE(call("readPreview", {{"path", plain}}).result,
                 std::optional<QJsonValue>(QJsonObject{{"file", ".preview/preview"}}));
        // Preparing the second preview has removed preview.PDF. Hidden files are listed too, so
        // that a leftover whose name starts with a dot would also be noticed.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"preview"});
        // The application could read both files itself, so the helper was not asked at all.
        QCOMPARE(m_helper.framesOfType("files_read").size(), 0);
    }

    // Previews take regular files only: a FIFO would hold the copy for
    // ever, /dev/zero never ends.
    void previewRefusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device") << "device";
        QTest::newRow("folder") << "folder";
    }
    void previewRefusesWhatIsNoRegularFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir root;
        // The FIFO and the folder are made under this name, while the device case replaces the
        // path and creates nothing.
        QString path = root.filePath(QStringLiteral("thing.pipe"));
        if (kind == u"fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        else if (kind == u"device")
            path = QStringLiteral("/dev/zero");
        else
            QVERIFY(QDir().mkpath(path));
        const Answer answer = call("readPreview", {{"path", path}});
        // The second half is the preview folder's own error text, and the call puts "Preview
        // failed: " in front. The answer has to come without the source being read, or the FIFO
        // would hold the call until the wait ran out.
        QCOMPARE(answer.error, std::optional<QString>("Preview failed: Not a regular file"));
        QVERIFY(!answer.result);
    }

    // ".preview" replaced by a link to a folder: the link goes, the folder
    // it pointed to keeps its files.
    void previewFolderLinkLeavesItsTarget()
    {
        QTemporaryDir root;
        const QString target = root.filePath(QStringLiteral("documents"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(TestFiles::write(target + QStringLiteral("/thesis.tex"), "precious"));
        const QString folder = FilesNamespace::previewFolderPath();
        // Earlier tests may have left a real folder here, and a link cannot be made where
        // something already stands. The parent folder is created next, because the link needs it.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
        QVERIFY(QFile::link(target, folder));
        const QString source = root.filePath(QStringLiteral("a.txt"));
        QVERIFY(TestFiles::write(source, "a"));
        QCOMPARE(call("readPreview", {{"path", source}}).result, std::optional<QJsonValue>(QJsonObject{{"file", ".preview/preview.txt"}}));
        QCOMPARE(TestFiles::read(target + QStringLiteral("/thesis.tex")), QByteArray("precious"));
        // The preview was not written through the link either: the target holds its one file and
        // no preview.txt.
        QCOMPARE(QDir(target).entryList(QDir::Files), QStringList{"thesis.tex"});
        QVERIFY(!QFileInfo(folder).isSymLink());
    }

    // A file the application cannot read goes to the helper, which copies
    // it into the preview folder, fails, or stays silent; the call is
    // answered once, by the helper or by the time-out.
    void unreadablePreviewGoesToTheHelper_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");
        // A null error text stands for no error, and an undefined value for no result, since a
        // table cell cannot be left out. The file name is the one the helper reports, Locked.PDF,
        // and not the "preview" name the application gives its own copies.
        QTest::newRow("copied") << int(FakeHelper::FilesRead::copy) << QString() << QJsonValue(QJsonObject{{"file", ".preview/Locked.PDF"}});
        QTest::newRow("failed") << int(FakeHelper::FilesRead::fail) << "The helper could not read the file" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("silent") << int(FakeHelper::FilesRead::silent) << "Preview timed out" << QJsonValue(QJsonValue::Undefined);
    }
    void unreadablePreviewGoesToTheHelper()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        // In this case the one process has to be both the application that may not read the file
        // and the helper that may, and only root's rights allow that split. The other two cases
        // copy nothing and run as any user.
        if (mode == int(FakeHelper::FilesRead::copy) && ::geteuid() != 0)
            QSKIP("The helper's copy of a file the application cannot read needs root to play both");
        QTemporaryDir root;
        const QString locked = root.filePath(QStringLiteral("Locked.PDF"));
        QVERIFY(TestFiles::write(locked, "locked bytes"));
        // Takes every permission away. That stops an ordinary user but not root, which is why the
        // check of the real user is changed as well.
        QVERIFY(QFile::setPermissions(locked, {}));
        m_helper.filesRead = FakeHelper::FilesRead(mode);
        // The silent case needs a time-out short enough to be seen. In the others it is 30000 ms,
        // longer than the test's own wait of 20000, so an answer can only have come from the
        // helper.
        FilesNamespace::helperPreviewTimeoutMs = mode == int(FakeHelper::FilesRead::silent) ? 1500 : 30000;
        std::shared_ptr<Answer> answer;
        {
            // Covers just the start of the call, so the decision that the file is unreadable has
            // to fall within it. By the time the helper's part copies the file through the event
            // loop, the real user is back. If the check were made later, root would pass it and
            // the helper would not be asked.
            const UnprivilegedReadCheck unprivileged;
            QVERIFY(unprivileged.active || ::geteuid() != 0);
            answer = start("readPreview", {{"path", locked}});
        }
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);
        QCOMPARE(answer->error, error.isNull() ? std::nullopt : std::optional<QString>(error));
        QCOMPARE(answer->result, result.isUndefined() ? std::nullopt : std::optional<QJsonValue>(result));
        // Exactly one request was sent, whether the helper copied, failed or kept silent: a call
        // is not repeated after a failure or a time-out.
        const QList<QJsonObject> asked = m_helper.framesOfType("files_read");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].keys(), QStringList({"destDir", "path", "requestId", "type"}));
        QCOMPARE(asked[0]["path"].toString(), locked);
        QCOMPARE(asked[0]["destDir"].toString(), FilesNamespace::previewFolderPath());
        if (mode == int(FakeHelper::FilesRead::copy))
            QCOMPARE(TestFiles::read(FilesNamespace::previewFolderPath() + QStringLiteral("/Locked.PDF")), QByteArray("locked bytes"));

        // The same answer again, or one after the time-out, finds nothing:
        // a marker preview answered after them shows they were handled.
        const QString requestId = asked[0]["requestId"].toString();
        // The helper must not answer the marker by itself, because the marker's answer has to be
        // sent after the two stale ones.
        m_helper.filesRead = FakeHelper::FilesRead::silent;
        const auto marker = start("readPreview", {{"path", root.filePath(QStringLiteral("missing"))}});
        // The second frame is the marker's request. It must have arrived before its id can be read
        // and used for the last answer.
        QTRY_COMPARE_WITH_TIMEOUT(m_helper.framesOfType("files_read").size(), 2, answerTimeoutMs);
        // The three answers go out in order over one link, so once the marker's has been heard,
        // the two stale ones have been dealt with too.
        m_helper.sendFilesReadResult(requestId, true, QStringLiteral("late.PDF"));
        m_helper.sendFilesReadResult(requestId, false, {}, QStringLiteral("again"));
        m_helper.sendFilesReadResult(m_helper.framesOfType("files_read")[1]["requestId"].toString(), true, QStringLiteral("marker"));
        QTRY_COMPARE_WITH_TIMEOUT(marker->replies, 1, answerTimeoutMs);
        QCOMPARE(marker->result, std::optional<QJsonValue>(QJsonObject{{"file", ".preview/marker"}}));
        // Neither the late success nor the late failure was passed on to the page, and the first
        // answer still stands.
        QCOMPARE(answer->replies, 1);
        QCOMPARE(answer->error, error.isNull() ? std::nullopt : std::optional<QString>(error));
    }

    // The helper's answer: success needs a text file name; otherwise its
    // error text, or "Preview failed".
    void helperAnswerForms_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");
        QTest::newRow("ok with name") << QJsonObject{{"ok", true}, {"fileName", "x.bin"}} << QString() << QJsonValue(QJsonObject{{"file", ".preview/x.bin"}});
        // Being ok is not enough without a name: the answer is treated as a failure and the
        // frame's error text is used, since there is one.
        QTest::newRow("ok without name") << QJsonObject{{"ok", true}, {"error", "no name"}} << "no name" << QJsonValue(QJsonValue::Undefined);
        // The text "true" is not the boolean true, so this is a failure even with a usable name.
        // With no error text in the frame, the general one is answered.
        QTest::newRow("ok as text") << QJsonObject{{"ok", "true"}, {"fileName", "x.bin"}} << "Preview failed" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("failed, error not text") << QJsonObject{{"ok", false}, {"error", 5}} << "Preview failed" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("name not text") << QJsonObject{{"ok", true}, {"fileName", 1}} << "Preview failed" << QJsonValue(QJsonValue::Undefined);
    }
    void helperAnswerForms()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        m_helper.filesRead = FakeHelper::FilesRead::silent;
        // A path that does not exist cannot be read, so it goes to the helper on any machine and
        // for any user, root included.
        const auto answer = start("readPreview", {{"path", QStringLiteral("/nonexistent/dangling/file")}});
        QTRY_COMPARE_WITH_TIMEOUT(m_helper.framesOfType("files_read").size(), 1, answerTimeoutMs);
        frame.insert("type", "files_read_result");
        // The id is made up by the application for each request, so it can be filled in only after
        // the request has arrived.
        frame.insert("requestId", m_helper.framesOfType("files_read")[0]["requestId"]);
        m_helper.sendFrame(frame);
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);
        QCOMPARE(answer->error, error.isNull() ? std::nullopt : std::optional<QString>(error));
        QCOMPARE(answer->result, result.isUndefined() ? std::nullopt : std::optional<QJsonValue>(result));
    }

    // A frame for a request another bridge holds is not this bridge's.
    void anotherBridgesRequestIsIgnored()
    {
        m_helper.filesRead = FakeHelper::FilesRead::silent;
        const auto answer = start("readPreview", {{"path", QStringLiteral("/nonexistent/file")}});
        QTRY_COMPARE_WITH_TIMEOUT(m_helper.framesOfType("files_read").size(), 1, answerTimeoutMs);
        // A well-formed success with an id nobody asked for. Were ids not compared, the page would
        // be answered with "other".
        m_helper.sendFilesReadResult(UUIDString::newString(), true, QStringLiteral("other"));
        // Four texts that are no usable answer: broken JSON, a list, an object without a type, and
        // a preview result without an id. The right answer sent after them must still get through,
        // so none of them may end the link or the pending call.
        m_helper.sendText(QStringLiteral("{not json"));
        m_helper.sendText(QStringLiteral("[1,2]"));
        m_helper.sendText(QStringLiteral("{\"requestId\":\"x\"}"));
        m_helper.sendText(QStringLiteral("{\"type\":\"files_read_result\"}"));
        m_helper.sendFilesReadResult(m_helper.framesOfType("files_read")[0]["requestId"].toString(), true, QStringLiteral("mine"));
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);
        QCOMPARE(answer->result, std::optional<QJsonValue>(QJsonObject{{"file", ".preview/mine"}}));
    }

    // What the helper reports besides previews is only written down; absent
    // or mistyped fields as empty texts and false.
    void helperReportsAreLogged_data()
    {
        QTest::addColumn<QJsonObject>("frame");
        QTest::addColumn<QString>("line");
        QTest::newRow("files_result") << QJsonObject{{"type", "files_result"}, {"action", "open"}, {"path", "/a b"}, {"ok", true}, {"error", ""}}
                                      << "[PluginBridge] files_result action=open path=/a b ok=true error=";
        // The number as action and the absent path become empty texts, and "true" as text counts
        // as false, while the error, which is a text, is kept.
        QTest::newRow("files_result mistyped") << QJsonObject{{"type", "files_result"}, {"action", 1}, {"ok", "true"}, {"error", "denied"}}
                                               << "[PluginBridge] files_result action= path= ok=false error=denied";
        QTest::newRow("hello_ok") << QJsonObject{{"type", "hello_ok"}} << "[PluginBridge] Helper handshake ok";
        QTest::newRow("hello_failed") << QJsonObject{{"type", "hello_failed"}} << "[PluginBridge] Helper handshake failed: token mismatch";
    }
    void helperReportsAreLogged()
    {
        QFETCH(QJsonObject, frame);
        QFETCH(QString, line);
        // Taken before the frame is sent, so that its line falls after the mark.
        const LogMark log;
        m_helper.sendFrame(frame);
        // The whole list is compared, so the report has to leave this one line and no other.
        QTRY_COMPARE_WITH_TIMEOUT(log.messages(), QStringList{line}, answerTimeoutMs);
    }

    void unreadablePreviewWithoutTheHelper()
    {
        disconnectHelper();
        const Answer answer = call("readPreview", {{"path", QStringLiteral("/nonexistent/dangling/file")}});
        // Known at once from the missing connection, and told apart from "Preview timed out",
        // which is the answer when a connected helper keeps silent.
        QCOMPARE(answer.error, std::optional<QString>("Preview unavailable (Helper not running)"));
        connectHelper();
    }

    void previewNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<QString>("name");
        QTest::newRow("case kept") << "/a/Report.PDF" << false << "preview.PDF";
        QTest::newRow("lower-cased") << "/a/Clip.MOV" << true << "preview.mov";
        // Only what follows the last dot counts, so "tar" is dropped along with the rest of the
        // name.
        QTest::newRow("last extension") << "/a/x.tar.gz" << false << "preview.gz";
        QTest::newRow("none") << "/a/README" << false << "preview";
        // A dot that starts the name begins no extension. QFileInfo's suffix would say "profile"
        // here, so it cannot simply take the place of this rule.
        QTest::newRow("leading dot") << "/a/.profile" << false << "preview";
        // An empty extension adds no dot: the name is "preview" and not "preview.".
        QTest::newRow("trailing dot") << "/a/name." << false << "preview";
        // Dots in the folders do not count. Searching the whole path for the last dot would take
        // "b/name" for an extension and put a slash into the file name.
        QTest::newRow("dot in folder") << "/a.b/name" << false << "preview";
    }
    void previewNames()
    {
        QFETCH(QString, source);
        QFETCH(bool, lowerCase);
        QFETCH(QString, name);
        QCOMPARE(PreviewFolder::previewName(source, lowerCase), name);
    }

    // A reset empties the folder; a link put in its place is removed, not
    // followed, so what it points to keeps every file.
    void resetRemovesOnlyTheLink()
    {
        QTemporaryDir root;
        // The folder "files" does not exist either, so the first reset has to make the parent as
        // well as the folder itself. No value means success.
        const QString folderPath = root.filePath(QStringLiteral("files/.preview"));
        PreviewFolder folder(folderPath);
        QCOMPARE(folder.reset(), std::nullopt);
        QVERIFY(TestFiles::write(folderPath + QStringLiteral("/old"), "old"));
        QCOMPARE(folder.reset(), std::nullopt);
        // Hidden and system entries are counted as well, while "." and ".." are left out, since
        // they are in every folder and it would never seem empty.
        QVERIFY(QDir(folderPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

        const QString target = root.filePath(QStringLiteral("precious"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(TestFiles::write(target + QStringLiteral("/keep"), "keep"));
        // The path has to be free before the link can take it.
        QVERIFY(QDir(folderPath).removeRecursively());
        QVERIFY(QFile::link(target, folderPath));
        QCOMPARE(folder.reset(), std::nullopt);
        QCOMPARE(TestFiles::read(target + QStringLiteral("/keep")), QByteArray("keep"));
        // Following the link would satisfy this check too, because isDir() looks at what a link
        // points to. Only together with the next one does it show that a real folder has taken the
        // link's place.
        QVERIFY(QFileInfo(folderPath).isDir());
        QVERIFY(!QFileInfo(folderPath).isSymLink());
    }

    void resetReportsAFolderThatCannotBeMade()
    {
        QTemporaryDir root;
        // A plain file stands where the parent folder would have to be, so the system refuses with
        // ENOTDIR for every user. Missing permissions would not do for this test, as root is not
        // held back by them.
        QVERIFY(TestFiles::write(root.filePath(QStringLiteral("plain")), "x"));
        const std::optional<QString> error = PreviewFolder(root.filePath(QStringLiteral("plain/.preview"))).reset();
        QVERIFY(error);
        // Both sides take their text from the system, so the comparison does not depend on its
        // language.
        QCOMPARE(*error, qt_error_string(ENOTDIR));
    }

    void placeCopiesOrLinksRegularFiles_data()
    {
        QTest::addColumn<int>("placement");
        QTest::addColumn<bool>("sameInode");
        QTest::newRow("copy") << int(PreviewFolder::Placement::copy) << false;
        // A hard link shares the source's inode, while a copy gets one of its own. The link can
        // succeed because source and preview folder lie under the same temporary folder and so on
        // one file system.
        QTest::newRow("link first") << int(PreviewFolder::Placement::linkFirst) << true;
    }
    void placeCopiesOrLinksRegularFiles()
    {
        QFETCH(int, placement);
        QFETCH(bool, sameInode);
        QTemporaryDir root;
        const QString source = root.filePath(QStringLiteral("Report.PDF"));
        // 3 << 20 is 3145728 bytes, or 3 MiB. The different last byte makes sure that the end of
        // the file arrived and not just a repetition of its beginning.
        QByteArray bytes(3 << 20, 'p'); // over one buffer of the copy
        bytes[bytes.size() - 1] = 'z';
        QVERIFY(TestFiles::write(source, bytes));
        PreviewFolder folder(root.filePath(QStringLiteral(".preview")));
        // Makes the folder, which does not exist yet and which the file is placed into.
        QCOMPARE(folder.reset(), std::nullopt);
        QCOMPARE(folder.place(source, QStringLiteral("preview.PDF"), PreviewFolder::Placement(placement)), std::nullopt);
        const QString placed = folder.path() + QStringLiteral("/preview.PDF");
        QCOMPARE(TestFiles::read(placed), bytes);
        struct stat a {}, b {};
        QCOMPARE(::stat(QFile::encodeName(source).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(placed).constData(), &b), 0);
        // Inode numbers identify a file only within one file system, which both files share here.
        QCOMPARE(a.st_ino == b.st_ino, sameInode);
    }

    // Reading a FIFO would wait for a writer, /dev/zero never ends, a folder
    // has no bytes: all refused at once.
    void placeRefusesOtherKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device") << "device";
        QTest::newRow("folder") << "folder";
        QTest::newRow("missing") << "missing";
    }
    void placeRefusesOtherKinds()
    {
        QFETCH(QString, kind);
        QTemporaryDir root;
        // In the "missing" case nothing is created at this path, so it alone meets the system's
        // own error and not the refusal by kind.
        QString source = root.filePath(kind);
        if (kind == u"fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0644), 0);
        else if (kind == u"device")
            source = QStringLiteral("/dev/zero");
        else if (kind == u"folder")
            QVERIFY(QDir().mkpath(source));
        PreviewFolder folder(root.filePath(QStringLiteral(".preview")));
        QCOMPARE(folder.reset(), std::nullopt);
        // Linking is tried too because a FIFO can be hard-linked without being read: the kind has
        // to be checked before the link and not only before the copy.
        for (const auto placement : {PreviewFolder::Placement::copy, PreviewFolder::Placement::linkFirst}) {
            const std::optional<QString> error = folder.place(source, QStringLiteral("preview"), placement);
            QVERIFY(error);
            QCOMPARE(*error, kind == u"missing" ? qt_error_string(ENOENT) : QStringLiteral("Not a regular file"));
            // A refusal leaves no empty or partial file behind, which the page could take for a
            // preview.
            QVERIFY(!QFileInfo::exists(folder.path() + QStringLiteral("/preview")));
        }
    }
};

// The test class with its Q_OBJECT is defined in a source file and not in a header, so the code
// moc generates for it has to be included at the end, after the class.
ZX_TEST_MAIN(TestFilesNamespace)
#include "TestFilesNamespace.moc"
