/*
 * Checks the stored index of files and applications from the frame or folder that feeds it to the
 * row that results. Helper frames, as JSON text, go to a FileScanManager, whose work runs on a
 * worker; a test must wait for that work and then drain the main queue before it compares rows,
 * log lines and notifications. A FileIndexer fills the same table from desktop entries and also
 * searches a home folder for projects, and Workspace is asked to open entries inside and outside
 * the applications folders. The cases share process-wide state, namely the clock, the user
 * defaults and environment variables, so it is set up for each case and put back by cleanup or by
 * destructors.
 */
#include "Database/FileRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "HelperLink/FileIndexer.h"
#include "HelperLink/FileScanManager.h"
#include "LogMark.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The time the clock reports in the tests, unless one installs its own. Dates missing or
// unreadable in a frame are expected to become exactly this value, and the ages of stored scan
// times are counted back from it.
const QDateTime fixedNow = QDateTime(QDate(2026, 12, 13), QTime(12, 0), Qt::UTC);

QDateTime utc(int month, int day, int hour, int minute = 0)
{
    // The year is that of fixedNow, so the dates used for rows and files, such as utc(6, 1, 8) for
    // 1 June 08:00, lie before the tests' present and a change to "now" shows up in a comparison.
    return QDateTime(QDate(2026, month, day), QTime(hour, minute), Qt::UTC);
}

QString compact(const QJsonObject& object)
{
    // QJsonDocument does the escaping, so paths with quotes or backslashes can be passed as they
    // are. QJsonObject keeps its keys sorted, which puts "dir" and "files" ahead of "type" in a
    // delta frame whatever order the caller wrote them in.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString scanResult(const QString& entriesText)
{
    // The entries are spliced in as raw text and not built as JSON values, so a case can pass
    // mistyped or odd entries. Empty text gives an empty "files" array, which is a well-formed
    // scan.
    return QStringLiteral(R"({"type":"files_scan_result","files":[%1]})").arg(entriesText);
}

QJsonArray entriesFor(const QStringList& paths)
{
    QJsonArray entries;
    // Names come from the last component of the path by text alone, so the files need not exist on
    // disk.
    for (const QString& path : paths)
        entries.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("name"), QFileInfo(path).fileName()}});
    return entries;
}

QString deltaFrame(const QString& dir, const QStringList& paths)
{
    // The folder is passed on exactly as given, trailing slash included, because the expected log
    // line repeats it in the same form.
    return compact({{QStringLiteral("type"), QStringLiteral("files_delta")},
                    {QStringLiteral("dir"), dir},
                    {QStringLiteral("files"), entriesFor(paths)}});
}

QString appLaunchedFrame(const QString& path)
{
    return compact({{QStringLiteral("type"), QStringLiteral("app_launched")}, {QStringLiteral("path"), path}});
}

// How text reads back from the database: stored as UTF-8, where a lone
// surrogate (an escaped non-UTF-8 byte) becomes "?".
QString stored(const QString& text)
{
    // Expected paths must go through this before they are compared with rows. For example "caf",
    // U+DCE9, ".txt" is sent with the lone surrogate but comes back as "caf?.txt".
    return QString::fromUtf8(text.toUtf8());
}

QStringList sorted(QStringList list)
{
    // Works on the caller's copy. Both sides of a path comparison are brought into this order so
    // that the order in which rows are fetched does not matter.
    list.sort();
    return list;
}

QStringList feedMessages(const LogMark& mark)
{
    QStringList feed;
    // Keeps the order of the messages and drops those of other parts of the program, so a test can
    // compare the whole list. The mark has to be made before the frame is handed over.
    for (const QString& message : mark.messages())
        if (message.startsWith(QLatin1String("[FileScanManager]")))
            feed << message;
    return feed;
}

FileRecord fileRow(const QString& path, const QString& type = QStringLiteral("file"))
{
    FileRecord row;
    // A new id for each call, so a test that sees the same id after an import knows that the row
    // was kept and not replaced.
    row.id = UUIDString::newString();
    row.path = path;
    row.name = QFileInfo(path).fileName();
    row.type = type;
    row.accessCount = 0;
    // Well before fixedNow, and the last access is the same moment; a launch or a failed write can
    // then be told from the row's dates.
    row.lastModified = utc(11, 1, 9);
    row.lastAccessed = row.lastModified;
    return row;
}

// A file index fed through a scan manager of its own, with a count of the
// change notifications that reached the main thread.
struct Feed {
    // Declared ahead of the manager, which is given a raw pointer to it: members are destroyed in
    // reverse order, so the manager goes first and the pool outlives it.
    std::unique_ptr<DatabasePool> pool;
    // Held by pointer so that a test can destroy the manager early, as scanRequestAfterManagerGone
    // does; code that runs afterwards has to allow for null.
    std::unique_ptr<FileScanManager> manager;
    int notifications = 0;
    NotificationCenter::Token token = 0;

    // The pool member is initialised before the manager that takes its address, following the
    // order of declaration. Without an argument each Feed opens a migrated test database through
    // TestDatabase.
    explicit Feed(std::unique_ptr<DatabasePool> database = TestDatabase::migratedPool(QStringLiteral("files")))
        : pool(std::move(database)), manager(std::make_unique<FileScanManager>(pool.get()))
    {
        // The observer captures this object's address, so it has to be removed before the object
        // is gone; the token is kept for that.
        token = NotificationCenter::shared().addObserver(FileScanManager::filesDataDidChangeNotification,
                                                         [this](const QVariantMap&) { ++notifications; });
    }
    // Tears down in the order the work flows: the imports finish, the notifications they posted
    // are delivered while the counter still exists, and then the observer goes. The members are
    // destroyed after this body, so no import is still running when the pool closes.
    ~Feed()
    {
        // Null when the test has already destroyed the manager.
        if (manager)
            manager->waitForImports();
        settle();
        NotificationCenter::shared().removeObserver(token);
    }

    // Hands the frame over as the link does and waits for its work and the
    // notifications it posted.
    void receive(const QString& frame)
    {
        manager->helperDidReceiveMessage(frame);
        // Waiting comes before draining because the worker posts its notifications while it runs;
        // draining first could miss them and leave the count too low.
        manager->waitForImports();
        settle();
    }
    // Touches no member, so it also serves once the manager is gone. Tests with a request delay of
    // zero use it to let the pending request come due.
    static void settle() { TestEnvironment::drainMainQueue(10'000); }

    void insert(const std::vector<FileRecord>& rows)
    {
        // Writes straight to the table, past the manager, so preparing rows adds no feed line and
        // no notification to what the test counts.
        pool->write([&](Database& db) {
            for (const FileRecord& row : rows)
                FileRecord::upsert(db, row);
        });
    }
    QStringList paths() const
    {
        QStringList all;
        // Reads the whole table, not just the rows a test wrote, so an unexpected extra row fails
        // the comparison. The result is sorted, and literal expectations have to be in that order
        // too.
        for (const FileRecord& row : pool->read([](Database& db) { return Records::fetchAll<FileRecord>(db); }))
            all << row.path;
        return sorted(all);
    }
    std::optional<FileRecord> row(const QString& path) const
    {
        // Empty when the path is not indexed. Several tests dereference the result directly, and
        // they first compare paths(), which ends the test if the row is absent.
        return pool->read([&](Database& db) { return FileRecord::fetchByPath(db, path); });
    }
};

bool setModificationTime(const QString& path, const QDateTime& time)
{
    // Whole seconds with no nanoseconds, so the time read back from the file equals the QDateTime
    // the test compares it with.
    const timespec stamp{time_t(time.toSecsSinceEpoch()), 0};
    // utimensat takes the access time first and the modification time second; both are set to the
    // same moment. With flags of 0 a link is followed and its target is dated.
    const timespec times[2] = {stamp, stamp};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

using Files = QList<std::pair<QString, QString>>;

// An application's desktop entry.
QString entry(const QString& name, const QString& extra = QString())
{
    // The extra lines go last, inside the same group. An Exec= line given there therefore follows
    // the default Exec=true, and openingAnIndexedApplicationStartsIt expects that later command to
    // be the one that runs. Some cases edit this text by exact match, so changing the header or
    // Type line here affects them.
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=") + name + QStringLiteral("\nExec=true\n") + extra +
           u'\n';
}

// The data folders of one case: the test's own XDG_DATA_HOME ("home") and
// two folders of XDG_DATA_DIRS ("first", "second"), each with its
// applications folder; put back as they were afterwards.
class DataFolders {
public:
    // Saves the environment before changing it. Whether XDG_DATA_DIRS was set is kept apart from
    // its value, because an unset variable and an empty one both read as an empty byte array.
    DataFolders()
        : m_home(qEnvironmentVariable("XDG_DATA_HOME")), m_hadDirs(qEnvironmentVariableIsSet("XDG_DATA_DIRS")),
          m_dirs(qgetenv("XDG_DATA_DIRS"))
    {
        // "home" lies outside the temporary folder and is shared by the cases, so entries left
        // there by an earlier one are cleared before the new case writes its own.
        QDir(applications(QStringLiteral("home"))).removeRecursively();
        // The order matters: XDG_DATA_DIRS lists folders by precedence, and the cases with the
        // same id in two folders count on "first" being searched before "second".
        qputenv("XDG_DATA_DIRS", (path(QStringLiteral("first")) + u':' + path(QStringLiteral("second"))).toUtf8());
    }
    ~DataFolders()
    {
        QDir(applications(QStringLiteral("home"))).removeRecursively();
        // Puts an unset variable back to unset and not to empty, since a later test could tell the
        // two apart.
        if (m_hadDirs)
            qputenv("XDG_DATA_DIRS", m_dirs);
        else
            qunsetenv("XDG_DATA_DIRS");
    }
    // Resolves inside the temporary folder only. The "home" data folder is not there; it is
    // reached through applications() or applicationPath().
    QString path(const QString& relative) const { return m_folder.filePath(relative); }
    // The applications folder of "home", "first" or "second".
    QString applications(const QString& key) const
    {
        return (key == u"home" ? m_home : path(key)) + QStringLiteral("/applications");
    }
    // "first/kde/a.desktop" is kde/a.desktop in first's applications folder.
    QString applicationPath(const QString& place) const
    {
        // Splits at the first slash and keeps that slash with the rest, so "first/kde/a.desktop"
        // becomes the applications folder of "first" plus "/kde/a.desktop". A place without a
        // slash, such as "first", means the applications folder itself, which lets put() write a
        // plain file where that folder would be.
        const qsizetype slash = place.indexOf(u'/');
        return slash < 0 ? applications(place) : applications(place.left(slash)) + place.mid(slash);
    }
    // Writes the content there, dated 1 June; "@link:target" makes a link,
    // "@pipe" a named pipe.
    bool put(const QString& place, const QString& content) const
    {
        const QString target = applicationPath(place);
        // Creates the parent folders alone, so the last component is still free to become a file,
        // a link or a pipe.
        if (!QDir().mkpath(QFileInfo(target).path()))
            return false;
        // Six characters are cut off, the length of "@link:". The rest is used as the link's
        // target unchanged and so counts from the link's own folder: "." leads back to the folder
        // holding the link, and "nowhere" leads to nothing.
        if (content.startsWith(QLatin1String("@link:")))
            return QFile::link(content.mid(6), target);
        // Opening a pipe for reading waits until something opens it for writing, and nothing here
        // does. An indexer that tried to read it would hang instead of passing it over.
        if (content == u"@pipe")
            return ::mkfifo(QFile::encodeName(target).constData(), 0600) == 0;
        // The date is set after the content because writing updates it. indexApplications compares
        // the row's dates with exactly this moment.
        return TestFiles::write(target, content.toUtf8()) && setModificationTime(target, utc(6, 1, 8));
    }

private:
    QTemporaryDir m_folder;
    // Read once and never changed; the class empties this folder's applications but leaves the
    // variable alone.
    QString m_home;
    bool m_hadDirs;
    QByteArray m_dirs;
};

// Runs the body with HOME pointing at a new folder, restored afterwards.
class HomeFolder {
public:
    // The old value is saved in the initialiser list, before the body replaces it. The temporary
    // folder is deleted along with this object.
    HomeFolder() : m_previous(qgetenv("HOME")) { qputenv("HOME", m_folder.path().toUtf8()); }
    ~HomeFolder() { qputenv("HOME", m_previous); }
    QString path() const { return m_folder.path(); }
    bool makeFolder(const QString& relative) const { return QDir().mkpath(m_folder.filePath(relative)); }
    // Makes the parent folders too. The content is a bare "x", so a marker such as package.json
    // has to be recognised by its name and not by what it holds.
    bool makeFile(const QString& relative) const
    {
        return makeFolder(QFileInfo(relative).path()) && TestFiles::write(m_folder.filePath(relative), "x");
    }

private:
    QTemporaryDir m_folder;
    QByteArray m_previous;
};

} // namespace

// Lets a QTest column carry the list, since such values travel as registered meta types. The macro
// has to stand at global scope, outside the unnamed namespace that declares the alias.
Q_DECLARE_METATYPE(Files)

class TestFileIndex : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before each test function and again before each of its data rows. The
    // defaults are emptied because a scan time stored by one case would stop the next from asking
    // for a scan.
    void init()
    {
        Clock::setNowProvider([] { return fixedNow; });
        UserDefaults::shared().resetForTesting();
    }
    // Runs after a failed case as well, so a clock provider that refers to a test's local
    // variable, as in scanAtMostHourly, does not stay installed.
    void cleanup() { Clock::reset(); }

    // Frames from the helper are untrusted: whatever does not have the
    // expected shape changes nothing.
    void untrustedFrames_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<bool>("scanTimeStored");

        // A scan without a usable "files" array leaves this line in the log, while malformed
        // deltas, launches and unknown types are expected to be dropped without one.
        const QString without = QStringLiteral("[FileScanManager] files_scan_result without files array");
        const QStringList none;
        QTest::newRow("not JSON") << QStringLiteral("{\"type\":\"files_scan_result\",\"files\":[") << none << none << 0 << false;
        QTest::newRow("empty text") << QString() << none << none << 0 << false;
        QTest::newRow("JSON with trailing text")
            << QStringLiteral(R"({"type":"app_launched","path":"/h/a.app"} extra)") << none << none << 0 << false;
        QTest::newRow("array, not object") << QStringLiteral(R"([{"type":"files_scan_result","files":[]}])") << none
                                           << none << 0 << false;
        // Cuts the type out of a well-formed frame, leaving {"files":[]}; the array alone does not
        // make it a scan.
        QTest::newRow("no type") << scanResult(QString()).remove(QStringLiteral("\"type\":\"files_scan_result\","))
                                 << none << none << 0 << false;
        QTest::newRow("type not text") << QStringLiteral(R"({"type":7,"files":[{"path":"/h/a"}]})") << none << none << 0
                                       << false;
        QTest::newRow("unknown type") << QStringLiteral(R"({"type":"files","files":[{"path":"/h/a"}]})") << none << none
                                      << 0 << false;
        QTest::newRow("type in other case") << QStringLiteral(R"({"type":"FILES_SCAN_RESULT","files":[{"path":"/h/a"}]})")
                                            << none << none << 0 << false;
        QTest::newRow("scan without files") << QStringLiteral(R"({"type":"files_scan_result"})") << none
                                            << QStringList{without} << 0 << false;
        QTest::newRow("scan files an object")
            << QStringLiteral(R"({"type":"files_scan_result","files":{"path":"/h/a"}})") << none << QStringList{without}
            << 0 << false;
        // One entry that is not an object refuses the whole frame, so "/h/a" is not written
        // either. An object with an unusable path is treated differently: it is skipped on its
        // own, as a later row shows.
        QTest::newRow("scan files with a non-object")
            << QStringLiteral(R"({"type":"files_scan_result","files":[{"path":"/h/a"},"/h/b"]})") << none
            << QStringList{without} << 0 << false;
        QTest::newRow("scan files null") << QStringLiteral(R"({"type":"files_scan_result","files":null})") << none
                                         << QStringList{without} << 0 << false;
        // An empty list is a completed scan and not an error: it logs 0 entries, posts one
        // notification and stores the scan time.
        QTest::newRow("scan with no entries")
            << scanResult(QString()) << none
            << QStringList{QStringLiteral("[FileScanManager] Imported 0 entries from Helper scan")} << 1 << true;
        // Three of the four entries are skipped for a missing or non-text path. The logged number
        // counts what was imported, 1, and not what was sent.
        QTest::newRow("scan entries without text path")
            << scanResult(QStringLiteral(R"({"name":"a"},{"path":42},{"path":null},{"path":"/h/kept"})"))
            << QStringList{QStringLiteral("/h/kept")}
            << QStringList{QStringLiteral("[FileScanManager] Imported 1 entries from Helper scan")} << 1 << true;
        QTest::newRow("delta without dir") << QStringLiteral(R"({"type":"files_delta","files":[{"path":"/h/a"}]})")
                                           << none << none << 0 << false;
        QTest::newRow("delta dir not text")
            << QStringLiteral(R"({"type":"files_delta","dir":["/h"],"files":[{"path":"/h/a"}]})") << none << none << 0
            << false;
        QTest::newRow("delta files not an array")
            << QStringLiteral(R"({"type":"files_delta","dir":"/h","files":"/h/a"})") << none << none << 0 << false;
        // The sound first entry is not written: the array is judged as a whole before anything
        // reaches the table.
        QTest::newRow("delta files with a non-object")
            << QStringLiteral(R"({"type":"files_delta","dir":"/h","files":[{"path":"/h/a"},[]]})") << none << none << 0
            << false;
        QTest::newRow("launch without path") << QStringLiteral(R"({"type":"app_launched"})") << none << none << 0 << false;
        QTest::newRow("launch path not text") << QStringLiteral(R"({"type":"app_launched","path":{"p":"/h/a.app"}})")
                                              << none << none << 0 << false;
    }
    // Rows, log, notifications and scan time are checked together, because a frame could be
    // refused in one respect and still leave a trace in another.
    void untrustedFrames()
    {
        QFETCH(QString, frame);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, log);
        QFETCH(int, notifications);
        QFETCH(bool, scanTimeStored);

        Feed feed;
        const LogMark mark;
        feed.receive(frame);
        QCOMPARE(feed.paths(), paths);
        QCOMPARE(feedMessages(mark), log);
        QCOMPARE(feed.notifications, notifications);
        // Presence is checked first, since the value may be read only when there is one. A stored
        // time has to be the clock's time at the import, not a time taken from the frame.
        QCOMPARE(UserDefaults::shared().date(FileScanManager::lastScanKey).has_value(), scanTimeStored);
        if (scanTimeStored)
            QCOMPARE(*UserDefaults::shared().date(FileScanManager::lastScanKey), fixedNow);
    }

    // Each key of an entry falls back on its own when missing or mistyped.
    void entryKeys_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ext");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QDateTime>("lastModified");
        QTest::addColumn<QDateTime>("lastAccessed");
        QTest::addColumn<qint64>("accessCount");
        QTest::addColumn<QString>("folder");

        // Expected wherever a date in the frame is accepted; rows that expect fixedNow instead
        // show a date that was refused.
        const QDateTime modified = utc(12, 1, 10);
        QTest::newRow("every key") << QStringLiteral(
            R"({"path":"/h/a.txt","name":"a.txt","ext":"txt","size":4096,"type":"directory",)"
            R"("lastModified":"2026-12-01T10:00:00Z","lastUsed":"2026-12-10T08:30:00Z","useCount":3,"monitoredDirectory":"/h"})")
                                   << "/h/a.txt" << "a.txt" << "txt" << qint64(4096) << "directory" << modified
                                   << utc(12, 10, 8, 30) << qint64(3) << "/h";
        // Shows all the defaults at once: the name stays empty and is not derived from the path,
        // the type is "file", the numbers are 0 and both dates are the current time.
        QTest::newRow("only a path") << QStringLiteral(R"({"path":"/h/b"})") << "/h/b" << "" << "" << qint64(0) << "file"
                                     << fixedNow << fixedNow << qint64(0) << "";
        // Values are not converted between types: "12" as text does not become the size 12, and a
        // number does not become a date.
        QTest::newRow("every other key mistyped")
            << QStringLiteral(R"({"path":"/h/c","name":5,"ext":null,"size":"12","type":true,"lastModified":1765000000,)"
                              R"("lastUsed":[],"useCount":"7","monitoredDirectory":{"d":1}})")
            << "/h/c" << "" << "" << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        // A number with a fraction is dropped, not rounded: 12.5 gives size 0 and neither 12 nor
        // 13. The next row shows that 12.0 still counts as the whole number 12.
        QTest::newRow("fractional numbers")
            << QStringLiteral(R"({"path":"/h/d","size":12.5,"useCount":2.5})") << "/h/d" << "" << "" << qint64(0)
            << "file" << fixedNow << fixedNow << qint64(0) << "";
        QTest::newRow("whole number written with a fraction")
            << QStringLiteral(R"({"path":"/h/d","size":12.0})") << "/h/d" << "" << "" << qint64(12) << "file" << fixedNow
            << fixedNow << qint64(0) << "";
        QTest::newRow("boolean numbers") << QStringLiteral(R"({"path":"/h/e","size":true,"useCount":true})") << "/h/e"
                                         << "" << "" << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        // 1e300 does not fit a signed 64-bit integer, so the size falls back to 0 and is not
        // clamped to the largest value.
        QTest::newRow("size beyond 64 bits") << QStringLiteral(R"({"path":"/h/f","size":1e300})") << "/h/f" << "" << ""
                                             << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        // 5,000,000,000 is more than 32 bits can hold, so this fails if the size passes through an
        // int on its way to the row.
        QTest::newRow("size beyond 32 bits") << QStringLiteral(R"({"path":"/h/g","size":5000000000})") << "/h/g" << ""
                                             << "" << qint64(5'000'000'000) << "file" << fixedNow << fixedNow
                                             << qint64(0) << "";
        // 12:00 at +02:00 is 10:00 UTC, the same moment as "modified". With no "lastUsed" in the
        // entry the last access takes the modification time, not the current time.
        QTest::newRow("date with an offset")
            << QStringLiteral(R"({"path":"/h/h","lastModified":"2026-12-01T12:00:00+02:00"})") << "/h/h" << "" << ""
            << qint64(0) << "file" << modified << modified << qint64(0) << "";
        QTest::newRow("date with fractions")
            << QStringLiteral(R"({"path":"/h/i","lastModified":"2026-12-01T10:00:00.500Z"})") << "/h/i" << "" << ""
            << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        QTest::newRow("date without zone")
            << QStringLiteral(R"({"path":"/h/j","lastModified":"2026-12-01T10:00:00"})") << "/h/j" << "" << ""
            << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        QTest::newRow("date only") << QStringLiteral(R"({"path":"/h/k","lastModified":"2026-12-01"})") << "/h/k" << ""
                                   << "" << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        QTest::newRow("impossible date")
            << QStringLiteral(R"({"path":"/h/l","lastModified":"2026-13-45T10:00:00Z"})") << "/h/l" << "" << ""
            << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        // Inside the raw string the \n is a JSON escape, so the parsed date ends in a real line
        // break. The whole text has to match the date form, not just its beginning.
        QTest::newRow("date and a line break")
            << QStringLiteral(R"({"path":"/h/m","lastModified":"2026-12-01T10:00:00Z\n"})") << "/h/m" << "" << ""
            << qint64(0) << "file" << fixedNow << fixedNow << qint64(0) << "";
        // A last use that cannot be read falls back to the entry's own modification time, and to
        // the current time only when that is missing as well.
        QTest::newRow("last use that does not parse")
            << QStringLiteral(R"({"path":"/h/n","lastModified":"2026-12-01T10:00:00Z","lastUsed":"yesterday"})")
            << "/h/n" << "" << "" << qint64(0) << "file" << modified << modified << qint64(0) << "";
        // Built with compact() because quotes and backslashes need JSON escaping. The path has to
        // reach the row unchanged, though these characters also have a meaning in SQL text or
        // patterns.
        QTest::newRow("quotes, percent and backslash")
            << compact({{QStringLiteral("path"), QStringLiteral(R"(/h/it's "50%_off"\x.txt)")},
                        {QStringLiteral("name"), QStringLiteral(R"(it's "50%_off"\x.txt)")}})
            << R"(/h/it's "50%_off"\x.txt)" << R"(it's "50%_off"\x.txt)" << "" << qint64(0) << "file" << fixedNow
            << fixedNow << qint64(0) << "";
        // A helper escapes a byte that is not UTF-8 as a lone surrogate.
        QTest::newRow("escaped non-UTF-8 byte")
            << QStringLiteral(R"({"path":"/h/caf\udce9.txt","name":"caf\udce9.txt"})")
            << stored(QStringLiteral("/h/caf") + QChar(0xDCE9) + QStringLiteral(".txt"))
            << stored(QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".txt")) << "" << qint64(0) << "file"
            << fixedNow << fixedNow << qint64(0) << "";
        // U+FFFD is an ordinary character with a UTF-8 form, so unlike a lone surrogate it comes
        // back from the database as it was sent.
        QTest::newRow("replacement character") << QStringLiteral("{\"path\":\"/h/caf\uFFFD.txt\"}")
                                               << QStringLiteral("/h/caf\uFFFD.txt") << "" << "" << qint64(0) << "file"
                                               << fixedNow << fixedNow << qint64(0) << "";
    }
    void entryKeys()
    {
        QFETCH(QString, entry);
        Feed feed;
        const LogMark mark;
        feed.receive(scanResult(entry));

        // The entry counts as imported even when every key but the path fell back to its default.
        QCOMPARE(feedMessages(mark), QStringList{QStringLiteral("[FileScanManager] Imported 1 entries from Helper scan")});
        QFETCH(QString, path);
        QCOMPARE(feed.paths(), QStringList{path});
        const FileRecord row = *feed.row(path);
        // The frame carries no id, so the import has to make one, and it must be a valid UUID.
        QVERIFY(UUIDString::parse(row.id).has_value());
        QTEST(row.name, "name");
        QTEST(row.ext, "ext");
        QTEST(row.size, "size");
        QTEST(row.type, "type");
        QTEST(row.lastModified, "lastModified");
        QTEST(row.lastAccessed, "lastAccessed");
        QTEST(row.accessCount, "accessCount");
        QTEST(row.monitoredDirectory, "folder");
        QCOMPARE(row.isNew, false);
        QCOMPARE(row.isFavorite, false);
    }

    // A later scan refreshes attributes but never lowers the use the index
    // holds, and keeps the row's id and favourite mark.
    void scanMergesIntoKnownRows()
    {
        Feed feed;
        FileRecord known = fileRow(QStringLiteral("/h/report.pdf"));
        known.accessCount = 9;
        known.isFavorite = true;
        feed.insert({known});

        // The index holds 9 uses and the scan reports 5, so 9 stays while the size still changes
        // to 10. In the second frame 12 is more than 9 and is taken over.
        feed.receive(scanResult(QStringLiteral(R"({"path":"/h/report.pdf","size":10,"useCount":5})")));
        FileRecord row = *feed.row(known.path);
        QCOMPARE(row.id, known.id);
        QCOMPARE(row.size, qint64(10));
        QCOMPARE(row.accessCount, qint64(9));
        QCOMPARE(row.isFavorite, true);

        feed.receive(scanResult(QStringLiteral(R"({"path":"/h/report.pdf","size":11,"useCount":12})")));
        row = *feed.row(known.path);
        QCOMPARE(row.size, qint64(11));
        QCOMPARE(row.accessCount, qint64(12));
    }

    // Frames are written in the order they came: a small folder update right
    // behind a large scan result does not overtake it and is not undone by it.
    void framesAreWrittenInArrivalOrder()
    {
        Feed feed;
        QStringList scanned;
        // Enough entries to keep the import busy for a while, so that a small frame could get
        // ahead of it if the two were not written in sequence.
        for (int i = 0; i < 20000; ++i)
            scanned << QStringLiteral("/h/docs/file%1.txt").arg(i);
        QStringList entries;
        for (const QString& path : scanned)
            entries << QStringLiteral(R"({"path":"%1"})").arg(path);

        // Handed over without waiting, so the delta arrives while the scan may still be running.
        // The wait inside the next receive() covers both frames.
        feed.manager->helperDidReceiveMessage(scanResult(entries.join(',')));
        feed.receive(deltaFrame(QStringLiteral("/h/docs"), {QStringLiteral("/h/docs/file7.txt")}));
        // In the right order the delta removes the other 19,999 rows. Written the other way round,
        // the scan would put them back and all 20,000 paths would be left.
        QCOMPARE(feed.paths(), QStringList{QStringLiteral("/h/docs/file7.txt")});
    }

    // A folder update replaces the file rows directly inside exactly that
    // folder: the path must begin with the folder, case and all, with "%",
    // "_" and "\" as plain characters.
    void folderDelta_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("removed");

        // The form in which the row reads back, used for the "removed" column; the "listed" column
        // holds the path as the helper sends it, with the lone surrogate.
        const QString escaped = stored(QStringLiteral("/home/u/bytes/caf") + QChar(0xDCE9) + QStringLiteral(".txt"));
        QTest::newRow("the folder") << "/home/u/docs" << QStringList{"/home/u/docs/a.txt"}
                                    << QStringList{"/home/u/docs/b.txt"};
        // "/home/u/docs/" names the same folder as "/home/u/docs", so the same row goes; the slash
        // must not be doubled when paths are matched.
        QTest::newRow("the folder with a trailing slash")
            << "/home/u/docs/" << QStringList{"/home/u/docs/a.txt"} << QStringList{"/home/u/docs/b.txt"};
        QTest::newRow("an empty listing") << "/home/u/docs" << QStringList{}
                                          << QStringList{"/home/u/docs/a.txt", "/home/u/docs/b.txt"};
        QTest::newRow("a new file listed") << "/home/u/docs"
                                           << QStringList{"/home/u/docs/a.txt", "/home/u/docs/b.txt", "/home/u/docs/new.txt"}
                                           << QStringList{};
        // Only Docs/b.txt goes. Rows in "docs" and "DOCS" differ in case alone and stay, and so
        // does Docs/Other.app, because it is of type "app".
        QTest::newRow("differently cased sibling") << "/home/u/Docs" << QStringList{} << QStringList{"/home/u/Docs/b.txt"};
        QTest::newRow("percent and underscore") << "/home/u/50%_off" << QStringList{}
                                                << QStringList{"/home/u/50%_off/x.txt"};
        QTest::newRow("underscore") << "/home/u/my_dir" << QStringList{} << QStringList{"/home/u/my_dir/f.txt"};
        QTest::newRow("backslash") << "/home/u/back\\slash" << QStringList{} << QStringList{"/home/u/back\\slash/h.txt"};
        QTest::newRow("a folder nobody monitors") << "/srv/share" << QStringList{} << QStringList{"/srv/share/j.txt"};
        QTest::newRow("a folder with no rows") << "/home/u/empty" << QStringList{} << QStringList{};
        // The table already holds this file with "?" in its name. The listed name has to be
        // matched in that stored form, or the row would be taken for an unlisted one and removed.
        QTest::newRow("an escaped non-UTF-8 name listed")
            << "/home/u/bytes" << QStringList{QStringLiteral("/home/u/bytes/caf") + QChar(0xDCE9) + QStringLiteral(".txt")}
            << QStringList{};
        QTest::newRow("an escaped non-UTF-8 name not listed") << "/home/u/bytes" << QStringList{}
                                                              << QStringList{escaped};
    }
    // The expected rows are worked out from the table as it was: what was there, plus the listed
    // paths, minus those named as removed. Rows that should not be touched are thereby checked in
    // every case without being spelled out.
    void folderDelta()
    {
        QFETCH(QString, dir);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, removed);

        Feed feed;
        const QStringList files = {
            "/home/u/docs/a.txt", "/home/u/docs/b.txt", "/home/u/docs/sub/c.txt", "/home/u/Docs/b.txt",
            "/home/u/docs_old/d.txt", "/home/u/docsX/e.txt", "/home/u/DOCS/a.txt",
            // Matches of "50%_off" and "my_dir" read as patterns, of the same
            // length and of another length.
            "/home/u/50%_off/x.txt", "/home/u/50AXoff/y.txt", "/home/u/500 big_off/z.txt",
            "/home/u/my_dir/f.txt", "/home/u/myXdir/g.txt",
            "/home/u/back\\slash/h.txt", "/home/u/back/slash/i.txt", "/srv/share/j.txt",
            stored(QStringLiteral("/home/u/bytes/caf") + QChar(0xDCE9) + QStringLiteral(".txt")),
        };
        std::vector<FileRecord> rows;
        for (const QString& path : files)
            rows.push_back(fileRow(path));
        // Directories and applications directly inside an updated folder must survive even an
        // empty listing, since a delta replaces rows of type "file". docs/sub/c.txt also survives,
        // because it lies one level deeper.
        rows.push_back(fileRow(QStringLiteral("/home/u/docs/Folder"), QStringLiteral("directory")));
        rows.push_back(fileRow(QStringLiteral("/home/u/docs/Tool.app"), QStringLiteral("app")));
        rows.push_back(fileRow(QStringLiteral("/home/u/Docs/Other.app"), QStringLiteral("app")));
        feed.insert(rows);
        QStringList expected = feed.paths();

        const LogMark mark;
        feed.receive(deltaFrame(dir, listed));

        // A listed path that is already indexed must not give a second row, so it is added to the
        // expectation only when absent.
        for (const QString& path : listed)
            if (!expected.contains(stored(path)))
                expected << stored(path);
        for (const QString& path : removed)
            expected.removeAll(path);
        QCOMPARE(feed.paths(), sorted(expected));
        // The number is that of listed entries, whether new or known. Both values go into one
        // arg() call, which fills the places in a single pass; the "%" in a folder such as
        // "50%_off" is then not taken for a place marker.
        QCOMPARE(feedMessages(mark),
                 QStringList{QStringLiteral("[FileScanManager] Delta for %1: %2 entries").arg(dir, QString::number(listed.size()))});
        // One notification for each delta, even where no row changed, as with the folder that has
        // none.
        QCOMPARE(feed.notifications, 1);
    }

    // A failed write keeps what its transaction would have changed and posts
    // nothing; the scan time stays unwritten so the next opening asks again.
    void failedWrites_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("log");

        // Builds an SQLite trigger that aborts the statement it fires on. That gives a real
        // failure inside the write without any change to the code under test.
        const auto refuse = [](const QString& when) {
            return QStringLiteral("CREATE TRIGGER refuse %1 ON fileAccess BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(when);
        };
        // Narrows the refusal to one path. "/h/first" is then accepted before "/h/refused" aborts,
        // so its absence afterwards shows that the whole transaction was rolled back.
        const QString refuseInsert = refuse(QStringLiteral("BEFORE INSERT")).replace(
            QStringLiteral("fileAccess BEGIN"), QStringLiteral("fileAccess WHEN NEW.path = '/h/refused' BEGIN"));
        // 1811: the extended code of a constraint raised by a trigger.
        const QString refused = QStringLiteral("SQLite error 1811: refused");
        QTest::newRow("scan")
            << refuseInsert << scanResult(QStringLiteral(R"({"path":"/h/first"},{"path":"/h/refused"},{"path":"/h/last"})"))
            << QStringList{"/h/old.txt"} << "[FileScanManager] Import failed: " + refused;
        // "/h/new.txt" is undone along with the refused entry. The removal step does not run after
        // a failed merge, so "/h/old.txt" stays although the listing leaves it out.
        QTest::newRow("delta merge") << refuseInsert << deltaFrame("/h", {"/h/new.txt", "/h/refused"})
                                     << QStringList{"/h/old.txt"} << "[FileScanManager] Delta failed: " + refused;
        // The removal fails after the merge committed: the merged entry stays.
        QTest::newRow("delta removal") << refuse(QStringLiteral("BEFORE DELETE")) << deltaFrame("/h", {"/h/new.txt"})
                                       << QStringList{"/h/new.txt", "/h/old.txt"}
                                       << "[FileScanManager] Delta failed: " + refused;
        // The launched path is already indexed, so recording the launch is an update of its row,
        // which is the statement this trigger refuses.
        QTest::newRow("app launch") << refuse(QStringLiteral("BEFORE UPDATE")) << appLaunchedFrame("/h/old.txt")
                                    << QStringList{"/h/old.txt"}
                                    << "[FileScanManager] App launch record failed: " + refused;
    }
    void failedWrites()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, frame);
        Feed feed;
        const FileRecord old = fileRow(QStringLiteral("/h/old.txt"));
        feed.insert({old});
        // Created after the old row is in place, so the trigger acts on the frame's work and not
        // on the preparation.
        feed.pool->write([&](Database& db) { db.execute(trigger); });

        const LogMark mark;
        feed.receive(frame);
        QTEST(feed.paths(), "paths");
        QFETCH(QString, log);
        QCOMPARE(feedMessages(mark), QStringList{log});
        QCOMPARE(feed.notifications, 0);
        QVERIFY(!UserDefaults::shared().contains(FileScanManager::lastScanKey));
        // Compares the whole row and not just its path, so a use count or date changed by the
        // failed write would show.
        QCOMPARE(*feed.row(old.path), old);
    }

    // The feed's lines go to the debug log under the callback that took the
    // frame, though the work ran on a worker.
    void logLinesNameTheCallback()
    {
        Feed feed;
        // Remembers how long the log is in bytes, so the search below looks at the lines added
        // after this point. The cut is made on the bytes, before they are decoded.
        const qsizetype start = TestFiles::logText().size();
        feed.receive(scanResult(QString()));
        QVERIFY(QString::fromUtf8(TestFiles::logText().mid(start))
                    .contains(QStringLiteral("helperDidReceiveMessage(): [FileScanManager] Imported 0 entries")));
    }

    void appLaunches_data()
    {
        QTest::addColumn<bool>("indexed");
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<int>("launches");
        QTest::addColumn<qint64>("accessCount");

        // The indexed row starts with 7 uses, so one launch gives 8 and two give 9. A path that is
        // not indexed starts from nothing and ends at the number of launches.
        QTest::newRow("indexed") << true << true << 1 << qint64(8);
        QTest::newRow("indexed, launched twice") << true << true << 2 << qint64(9);
        // An indexed application is counted without looking at the disk; the disk decides only
        // whether an unknown path gets a row.
        QTest::newRow("indexed, gone from disk") << true << false << 1 << qint64(8);
        QTest::newRow("not indexed, on disk") << false << true << 1 << qint64(1);
        QTest::newRow("not indexed, launched twice") << false << true << 2 << qint64(2);
        // A count of 0 stands for "no row at all": the test turns it into the expectation that the
        // path is not in the index.
        QTest::newRow("neither indexed nor on disk") << false << false << 1 << qint64(0);
    }
    void appLaunches()
    {
        QFETCH(bool, indexed);
        QFETCH(bool, onDisk);
        QFETCH(int, launches);
        QFETCH(qint64, accessCount);

        const QTemporaryDir folder;
        // Quotes, a percent sign and a space in the path have to come through the frame, the table
        // and the log line unchanged.
        const QString path = folder.filePath(QStringLiteral("Notes \"50%\".app"));
        if (onDisk)
            QVERIFY(QDir().mkpath(path));
        Feed feed;
        if (indexed) {
            FileRecord row = fileRow(path, QStringLiteral("app"));
            row.accessCount = 7;
            row.isNew = true;
            feed.insert({row});
        }

        const LogMark mark;
        for (int launch = 0; launch < launches; ++launch)
            feed.receive(appLaunchedFrame(path));

        // Each launch is announced and logged, even one that is neither indexed nor on disk and so
        // leaves no row.
        QCOMPARE(feed.notifications, launches);
        QCOMPARE(feedMessages(mark),
                 QStringList(qsizetype(launches), QStringLiteral("[FileScanManager] App launch recorded: ") + path));
        const std::optional<FileRecord> row = feed.row(path);
        // Without a row there is nothing more to compare, so the test ends here; otherwise the
        // values below must hold for old and new rows alike.
        QCOMPARE(row.has_value(), accessCount > 0);
        if (!row)
            return;
        QCOMPARE(row->accessCount, accessCount);
        QCOMPARE(row->lastAccessed, fixedNow);
        QCOMPARE(row->isNew, false);
        QCOMPARE(row->type, QStringLiteral("app"));
        // A row made by a launch takes its name without the ".app" ending. A row that was already
        // indexed keeps its own name, so this is checked for new rows alone.
        if (!indexed) {
            QCOMPARE(row->name, QStringLiteral("Notes \"50%\""));
            QCOMPARE(row->ext, QStringLiteral("app"));
        }
    }

    // Installed applications are the desktop entries of the XDG data
    // folders' applications folders (these rows stood for the other
    // platform's ".app" folders before).
    void indexApplications_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<QStringList>("indexed");

        // Each expectation is written "place|name", where the place uses the shorthand of
        // DataFolders: "first/b.desktop|Beta" is b.desktop in the applications folder of "first",
        // shown as Beta.
        const QString a = entry(QStringLiteral("Alpha"));
        QTest::newRow("every folder, the user's first")
            << Files{{"home/a.desktop", a}, {"first/b.desktop", entry("Beta")}, {"second/c.desktop", entry("Gamma")}}
            << QStringList{"home/a.desktop|Alpha", "first/b.desktop|Beta", "second/c.desktop|Gamma"};
        QTest::newRow("NoDisplay=true is left out, false is not")
            << Files{{"first/a.desktop", entry("Alpha", "NoDisplay=true")},
                     {"first/b.desktop", entry("Beta", "NoDisplay=false")}}
            << QStringList{"first/b.desktop|Beta"};
        QTest::newRow("Hidden=true is left out")
            << Files{{"first/a.desktop", entry("Alpha", "Hidden=true")}} << QStringList{};
        QTest::newRow("Hidden=1 is true, as GLib reads it")
            << Files{{"first/a.desktop", entry("Alpha", "Hidden=1")}} << QStringList{};
        // The id is the entry's path below its applications folder, here same.desktop in both. The
        // folder searched first wins, and the later file gets no row of its own.
        QTest::newRow("an id found in an earlier folder is kept")
            << Files{{"first/same.desktop", entry("First")}, {"second/same.desktop", entry("Second")}}
            << QStringList{"first/same.desktop|First"};
        // The hidden entry claims its id before it is left out, so it gets no row and the later
        // one with the same id gets none either. This is how a user removes a system entry without
        // touching it.
        QTest::newRow("a hidden entry of the user's hides the system's")
            << Files{{"home/same.desktop", entry("Mine", "Hidden=true")}, {"second/same.desktop", entry("System")}}
            << QStringList{};
        // The link leads to nothing, yet it still claims the id broken.desktop, so the readable
        // file of that name in "second" is not used in its place.
        QTest::newRow("a file that cannot be read is passed over and keeps its id")
            << Files{{"first/broken.desktop", "@link:nowhere"}, {"first/ok.desktop", entry("Ok")},
                     {"second/broken.desktop", entry("Later")}}
            << QStringList{"first/ok.desktop|Ok"};
        QTest::newRow("a pipe is no file to read")
            << Files{{"first/pipe.desktop", "@pipe"}, {"first/ok.desktop", entry("Ok")}}
            << QStringList{"first/ok.desktop|Ok"};
        // The place "first" has no slash, so a plain file is written where the applications folder
        // should be. The search has to go on to the next data folder.
        QTest::newRow("a folder that cannot be listed is passed over")
            << Files{{"first", "a file where the applications folder would be"}, {"second/ok.desktop", entry("Ok")}}
            << QStringList{"second/ok.desktop|Ok"};
        QTest::newRow("a subfolder link leading nowhere is passed over")
            << Files{{"first/gone", "@link:nowhere"}, {"first/ok.desktop", entry("Ok")}}
            << QStringList{"first/ok.desktop|Ok"};
        // first/kde/kate.desktop has the id kde-kate.desktop, the slash turned into "-". That
        // equals the id of the plain file in "second", which therefore loses.
        QTest::newRow("a subfolder's entry has its id with '-'")
            << Files{{"first/kde/kate.desktop", entry("Kate")}, {"second/kde-kate.desktop", entry("Other")}}
            << QStringList{"first/kde/kate.desktop|Kate"};
        // "loop" leads back to the folder it lies in, so following it again and again would never
        // end, and a.desktop would turn up once more as loop/a.desktop.
        QTest::newRow("a subfolder linking back up is listed once")
            << Files{{"first/loop", "@link:."}, {"first/a.desktop", a}} << QStringList{"first/a.desktop|Alpha"};
        // Seven reasons to be left out: another type, an empty name, no group header, the wrong
        // group, another ending, the ending in capitals, and bytes that are no entry. The binary
        // text is split after \x7f because the E of "ELF" is a hex digit and would otherwise be
        // read as part of the escape.
        QTest::newRow("what is no application's entry")
            << Files{{"first/link.desktop", entry("Link").replace("Type=Application", "Type=Link")},
                     {"first/nameless.desktop", entry(QString())},
                     {"first/groupless.desktop", entry("Groupless").remove("[Desktop Entry]\n")},
                     {"first/other-group.desktop", entry("Other").replace("[Desktop Entry]", "[Desktop Action x]")},
                     {"first/readme.txt", a},
                     {"first/shout.DESKTOP", a},
                     {"first/binary.desktop", QString::fromLatin1("\x7f" "ELF\x02\x01\x01")}}
            << QStringList{};
        // Name[de] is a translation and is not used, and spaces around "=" and before the header
        // are accepted. The NoDisplay=true belongs to the action's group and must not hide the
        // application.
        QTest::newRow("only the untranslated name of the entry's own group")
            << Files{{"first/a.desktop", QStringLiteral("# a comment\n\n  [Desktop Entry]\nName[de]=Anfang\n"
                                                         "Type = Application\nName = Alpha\n"
                                                         "[Desktop Action new]\nName=New\nNoDisplay=true\n")}}
            << QStringList{"first/a.desktop|Alpha"};
        QTest::newRow("escapes in the name")
            << Files{{"first/a.desktop", entry(R"(Tab\tand\sspace\\)")}} << QStringList{"first/a.desktop|Tab\tand space\\"};
        QTest::newRow("quotes and percent in names") << Files{{"first/It's \"100%\".desktop", entry("It's \"100%\"")}}
                                                     << QStringList{"first/It's \"100%\".desktop|It's \"100%\""};
    }
    void indexApplications()
    {
        QFETCH(Files, files);
        QFETCH(QStringList, indexed);

        const DataFolders folders;
        for (const auto& [place, content] : files)
            QVERIFY2(folders.put(place, content), qPrintable(place));

        Feed feed;
        // The indexer writes to the Feed's own pool, so the Feed's readers can be used to look at
        // the result; no frame passes through the manager here.
        FileIndexer indexer(feed.pool.get());
        indexer.indexApplications();

        QStringList expected;
        for (const QString& row : indexed)
            expected << folders.applicationPath(row.section(u'|', 0, 0));
        // Compares the whole index, so an entry that should have been left out fails the case just
        // as a missing one does.
        QCOMPARE(feed.paths(), sorted(expected));
        for (const QString& row : indexed) {
            const QString place = row.section(u'|', 0, 0);
            const FileRecord stored = *feed.row(folders.applicationPath(place));
            QVERIFY(UUIDString::parse(stored.id).has_value());
            QCOMPARE(stored.name, row.section(u'|', 1));
            QCOMPARE(stored.ext, QStringLiteral("app"));
            QCOMPARE(stored.type, QStringLiteral("app"));
            // The size is stored as 0 although the entry file has content, and both dates are
            // those of the entry file.
            QCOMPARE(stored.size, qint64(0));
            QCOMPARE(stored.accessCount, qint64(0));
            QCOMPARE(stored.lastModified, utc(6, 1, 8));
            QCOMPARE(stored.lastAccessed, utc(6, 1, 8));
            // The folder recorded is the applications folder itself, even for an entry in a
            // subfolder: for first/kde/kate.desktop it is that of "first", without "kde".
            QCOMPARE(stored.monitoredDirectory, folders.applications(place.section(u'/', 0, 0)));
        }
    }

    // Indexing again refreshes a known application and keeps its use.
    void indexApplicationsAgain()
    {
        const DataFolders folders;
        QVERIFY(folders.put(QStringLiteral("first/a.desktop"), entry(QStringLiteral("Alpha"))));
        const QString path = folders.applicationPath(QStringLiteral("first/a.desktop"));
        Feed feed;
        FileIndexer indexer(feed.pool.get());
        indexer.indexApplications();
        // Gives the row one use, dated fixedNow. The second indexing reads an entry file dated 1
        // June, and that older date must not replace the later access or reset the count.
        feed.pool->write([&](Database& db) { FileRecord::recordAccess(db, path); });
        QVERIFY(folders.put(QStringLiteral("first/a.desktop"), entry(QStringLiteral("Alpha 2"))));
        indexer.indexApplications();
        const FileRecord row = *feed.row(path);
        QCOMPARE(row.name, QStringLiteral("Alpha 2"));
        QCOMPARE(row.accessCount, qint64(1));
        QCOMPARE(row.lastAccessed, fixedNow);
        QCOMPARE(feed.paths(), QStringList{path});
    }

    // The constructor of DataFolders removes the applications folder of "home" and creates none
    // for the other two, so all three are absent. The run must end with an empty index and not
    // with an error.
    void indexApplicationsWithoutFolders()
    {
        const DataFolders folders;
        Feed feed;
        FileIndexer indexer(feed.pool.get());
        const LogMark mark;
        indexer.indexApplications();
        QCOMPARE(feed.paths(), QStringList{});
    }

    // What the index hands on opens as the desktop opens an application's
    // entry: the application starts. An entry file anywhere else is only a
    // file, whose commands never run.
    void openingAnIndexedApplicationStartsIt()
    {
        const DataFolders folders;
        // The entry's command creates this file, so its existence proves that the command ran and
        // not merely that openURL returned true.
        const QString started = folders.path(QStringLiteral("started"));
        QVERIFY(folders.put(QStringLiteral("first/tools/starter.desktop"),
                            entry(QStringLiteral("Starter"), QStringLiteral("Exec=touch ") + started)));
        Feed feed;
        FileIndexer indexer(feed.pool.get());
        indexer.indexApplications();
        const QStringList paths = feed.paths();
        QCOMPARE(paths.size(), 1);
        // Opened off the main thread, as the application opens it: the
        // launcher is waited on.
        Workspace& workspace = Workspace::shared();
        // Written by the other thread and read after join(), which orders the two accesses, so no
        // lock is needed.
        bool opened = false;
        std::thread opener([&] { opened = workspace.openURL(QUrl::fromLocalFile(paths.first())); });
        opener.join();
        QVERIFY(opened);
        // Checked repeatedly for a while, since the started command runs in a process of its own
        // and may finish after openURL has returned.
        QTRY_VERIFY(QFile::exists(started));
    }

    void entriesElsewhereDoNotStart_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("extra");
        QTest::newRow("outside the applications folders") << "elsewhere/evil.desktop" << "elsewhere/evil.desktop" << "";
        // The path begins with an applications folder, but each ".." steps out again and it ends
        // in "elsewhere". Comparing the beginning of the text alone would take it for an installed
        // application.
        QTest::newRow("'..' out of an applications folder")
            << "elsewhere/evil.desktop" << "first/applications/../../elsewhere/evil.desktop" << "";
        // "out" is a link to elsewhere/inner, so the file system reads "out/.." as "elsewhere".
        // Removing the ".." by text alone would give first/applications/evil.desktop, a different
        // place, so the links have to be resolved first.
        QTest::newRow("'..' behind a link out of an applications folder")
            << "elsewhere/evil.desktop" << "first/applications/out/../evil.desktop" << "";
        // This entry does lie in an applications folder; being hidden is enough for it not to be
        // started.
        QTest::newRow("an entry the menus hide") << "first/applications/hidden.desktop"
                                                 << "first/applications/hidden.desktop" << "Hidden=true";
    }
    void entriesElsewhereDoNotStart()
    {
        QFETCH(QString, place);
        QFETCH(QString, opened);
        QFETCH(QString, extra);
        const DataFolders folders;
        const QString ran = folders.path(QStringLiteral("ran"));
        QVERIFY(QDir().mkpath(folders.path(QStringLiteral("first/applications"))));
        // The link is made before the folder it points to, which symbolic links allow; the folder
        // follows in the next step. Making it also creates "elsewhere", where most of the cases
        // write their entry.
        QVERIFY(QFile::link(folders.path(QStringLiteral("elsewhere/inner")),
                            folders.path(QStringLiteral("first/applications/out"))));
        QVERIFY(QDir().mkpath(folders.path(QStringLiteral("elsewhere/inner"))));
        // Written with its full path and not through put(), because the place counts from the
        // temporary folder and may lie outside the applications folders.
        QVERIFY(TestFiles::write(folders.path(place),
                                 entry(QStringLiteral("Evil"), QStringLiteral("Exec=touch ") + ran + u'\n' + extra).toUtf8()));
        QVERIFY(!Workspace::shared().openURL(QUrl::fromLocalFile(folders.path(opened))));

        // An application that does start, after: by the time it has, the
        // other would have too.
        const QString started = folders.path(QStringLiteral("started"));
        QVERIFY(folders.put(QStringLiteral("second/control.desktop"),
                            entry(QStringLiteral("Control"), QStringLiteral("Exec=touch ") + started)));
        QVERIFY(Workspace::shared().openURL(QUrl::fromLocalFile(folders.applicationPath("second/control.desktop"))));
        QTRY_VERIFY(QFile::exists(started));
        // Meaningful only after the control application has started; checked straight after
        // openURL, it could pass merely because the command had not run yet.
        QVERIFY(!QFile::exists(ran));
    }

    // Lays out a home folder with projects at different depths and compares the full list, so that
    // an extra find fails too. The search reaches three levels: x/y/z is found and a/b/c/d is not.
    void detectDirectories()
    {
        const HomeFolder home;
        const QString h = home.path();
        for (const QString& item : {
                 QStringLiteral("code/app/.git/HEAD"),         // a project two levels down
                 QStringLiteral("code/app/lib/inner/.git/HEAD"), // below a project: not searched
                 QStringLiteral("proj/package.json"),          // a child of home
                 QStringLiteral("x/y/z/Cargo.toml"),            // a great-grandchild
                 QStringLiteral("a/b/c/d/.git/HEAD"),          // four levels down: not found
                 QStringLiteral(".hidden/p/setup.py"),          // hidden folders are never entered
                 QStringLiteral("w/App.xcodeproj/file"),        // only an item named exactly ".xcodeproj" counts
                 QStringLiteral("m/.xcodeproj/file"),
                 QStringLiteral("py/pyproject.toml"),
                 QStringLiteral("setup.py"),                    // the home folder itself is never taken
             })
            QVERIFY(home.makeFile(item));
        // A link to a project is listed under the link's own path, beside the project itself; the
        // two are not merged.
        QVERIFY(QFile::link(h + QStringLiteral("/code/app"), h + QStringLiteral("/linked")));
        // A link back to the home folder is a folder like any other: the
        // home's own marker makes it a project there.
        QVERIFY(QFile::link(h, h + QStringLiteral("/x/loop")));

        // Made without a pool, since searching folders does not use the database.
        FileIndexer indexer;
        const QStringList detected = indexer.detectDirectories();
        // These three lead the list in a fixed order and are included without being looked for:
        // this home folder has none of them. The projects behind them are sorted before comparing,
        // because the order in which they are found does not matter.
        QCOMPARE(detected.mid(0, 3),
                 (QStringList{h + QStringLiteral("/Documents"), h + QStringLiteral("/Downloads"), h + QStringLiteral("/Desktop")}));
        QCOMPARE(sorted(detected.mid(3)), sorted({h + QStringLiteral("/code/app"), h + QStringLiteral("/proj"),
                                                  h + QStringLiteral("/x/y/z"), h + QStringLiteral("/m"),
                                                  h + QStringLiteral("/py"), h + QStringLiteral("/linked"),
                                                  h + QStringLiteral("/x/loop")}));
        QCOMPARE(indexer.monitoredDirectories, detected);

        // Detecting again replaces the list.
        indexer.monitoredDirectories << QStringLiteral("/elsewhere");
        QCOMPARE(indexer.detectDirectories(), detected);
        QCOMPARE(indexer.monitoredDirectories, detected);
    }

    // The depth counts levels below the starting folder: "one" is at 1, "two/p" at 2 and
    // "four/a/b/p" at 4. The lists are written in sorted order because the test sorts only what
    // was found.
    void findProjectDirectoriesDepth_data()
    {
        QTest::addColumn<int>("maxDepth");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("0") << 0 << QStringList{};
        QTest::newRow("1") << 1 << QStringList{"one"};
        QTest::newRow("2") << 2 << QStringList{"one", "two/p"};
        QTest::newRow("4") << 4 << QStringList{"four/a/b/p", "one", "two/p"};
    }
    void findProjectDirectoriesDepth()
    {
        const HomeFolder home;
        for (const QString& item : {QStringLiteral("one/.git"), QStringLiteral("two/p/.git"),
                                    QStringLiteral("four/a/b/p/.git")})
            QVERIFY(home.makeFolder(item));
        QFETCH(int, maxDepth);
        QFETCH(QStringList, found);
        QStringList expected;
        for (const QString& relative : found)
            expected << home.path() + u'/' + relative;
        const FileIndexer indexer;
        QCOMPARE(sorted(indexer.findProjectDirectories(home.path(), 0, maxDepth)), expected);
        // A starting folder that does not exist gives an empty list, not an error.
        QCOMPARE(indexer.findProjectDirectories(home.path() + QStringLiteral("/missing"), 0, 3), QStringList{});
    }

    // Paths are compared as plain text: the exact repeat is dropped, but a trailing slash or
    // another case makes a separate entry. The order in which they were added is kept.
    void addMonitoredDirectory()
    {
        FileIndexer indexer;
        indexer.addMonitoredDirectory(QStringLiteral("/home/u/Music"));
        indexer.addMonitoredDirectory(QStringLiteral("/home/u/Music"));
        indexer.addMonitoredDirectory(QStringLiteral("/home/u/Music/"));
        indexer.addMonitoredDirectory(QStringLiteral("/home/u/music"));
        QCOMPARE(indexer.monitoredDirectories,
                 (QStringList{"/home/u/Music", "/home/u/Music/", "/home/u/music"}));
    }

    // The link's opening asks for a full scan unless one was imported less
    // than an hour ago, after the short wait.
    void scanRequestOnConnect_data()
    {
        // A QVariant column, so that values of the wrong type can be stored under the key, and an
        // invalid one can stand for a key that was never written.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("requested");

        QTest::newRow("never scanned") << QVariant() << true;
        QTest::newRow("10 minutes ago") << QVariant(fixedNow.addSecs(-600)) << false;
        // 3599 seconds is still within the hour, and at 3600 a new scan is due, so the limit
        // itself belongs to the asking side.
        QTest::newRow("a second short of an hour") << QVariant(fixedNow.addSecs(-3599)) << false;
        QTest::newRow("exactly an hour ago") << QVariant(fixedNow.addSecs(-3600)) << true;
        QTest::newRow("61 minutes ago") << QVariant(fixedNow.addSecs(-61 * 60)) << true;
        // A time ahead of the clock gives a negative age, which is less than an hour, so nothing
        // is asked for.
        QTest::newRow("in the future") << QVariant(fixedNow.addSecs(30 * 60)) << false;
        // Text that merely looks like a date is not read as one, and the link then asks as if no
        // scan had been imported.
        QTest::newRow("not a date") << QVariant(fixedNow.toString(Qt::ISODate)) << true;
        QTest::newRow("a number") << QVariant(fixedNow.toSecsSinceEpoch()) << true;
    }
    void scanRequestOnConnect()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, requested);
        if (stored.isValid())
            UserDefaults::shared().set(FileScanManager::lastScanKey, stored);

        Feed feed;
        QStringList sent;
        feed.manager->frameSender = [&](const QString& frame) { sent << frame; };
        // Longer than zero, so the check directly after connecting can tell a delayed request from
        // one sent within the callback.
        feed.manager->scanRequestDelay = 20;
        feed.manager->helperDidConnect();
        // The request waits for the delay, never goes out from the callback.
        QCOMPARE(sent, QStringList{});
        // Showing that nothing is sent needs no long wait: a second connect with a delay of zero
        // would have its request delivered by settle().
        if (!requested) {
            feed.manager->scanRequestDelay = 0;
            feed.manager->helperDidConnect();
            Feed::settle();
            QCOMPARE(sent, QStringList{});
            return;
        }
        QTRY_COMPARE(sent.size(), 1);
        const QJsonObject frame = QJsonDocument::fromJson(sent.first().toUtf8()).object();
        // Exactly these two keys and no others; QJsonObject returns them sorted.
        QCOMPARE(frame.keys(), (QStringList{"requestId", "type"}));
        QCOMPARE(frame.value("type").toString(), QStringLiteral("files_scan"));
        const QString requestId = frame.value("requestId").toString();
        // A UUID as text has 32 hex digits and 4 hyphens, 36 characters, and it has to be in
        // capitals.
        QCOMPARE(requestId.size(), 36);
        QCOMPARE(requestId, requestId.toUpper());
        QVERIFY(UUIDString::parse(requestId).has_value());
        // Sending is not recording: the time is written only by an import.
        QCOMPARE(UserDefaults::shared().object(FileScanManager::lastScanKey).value_or(QVariant()), stored);
    }

    // At most hourly: an import closes the hour, a lost scan does not.
    void scanAtMostHourly()
    {
        Feed feed;
        QStringList ids;
        // Collects the id of each request, so the list's size counts the requests and its items
        // show whether an id was used twice.
        feed.manager->frameSender = [&](const QString& frame) {
            ids << QJsonDocument::fromJson(frame.toUtf8()).object().value("requestId").toString();
        };
        feed.manager->scanRequestDelay = 0;
        // The provider reads this variable by reference, so assigning to it moves the clock
        // without installing a new provider.
        QDateTime now = fixedNow;
        Clock::setNowProvider([&] { return now; });
        const auto connect = [&] {
            feed.manager->helperDidConnect();
            Feed::settle();
        };

        connect();
        QCOMPARE(ids.size(), 1);
        // Never answered: the next opening asks again.
        feed.manager->helperDidDisconnect();
        connect();
        QCOMPARE(ids.size(), 2);
        QVERIFY(ids.at(0) != ids.at(1));

        // The import stores fixedNow as the scan time. From there 10 and 59 minutes are too early
        // and add no request, while 61 minutes brings the third.
        feed.receive(scanResult(QStringLiteral(R"({"path":"/h/a"})")));
        QCOMPARE(*UserDefaults::shared().date(FileScanManager::lastScanKey), fixedNow);
        now = fixedNow.addSecs(10 * 60);
        connect();
        now = fixedNow.addSecs(59 * 60);
        connect();
        QCOMPARE(ids.size(), 2);
        now = fixedNow.addSecs(61 * 60);
        connect();
        QCOMPARE(ids.size(), 3);
    }

    // The wait holds the manager weakly: one gone by then sends nothing.
    void scanRequestAfterManagerGone()
    {
        Feed feed;
        int sent = 0;
        feed.manager->frameSender = [&](const QString&) { ++sent; };
        feed.manager->scanRequestDelay = 0;
        feed.manager->helperDidConnect();
        // Destroyed between the callback and the drain, while the request is still pending;
        // settle() then gives it the chance to come due with no manager left.
        feed.manager.reset();
        Feed::settle();
        QCOMPARE(sent, 0);
    }

    // A full scan of 100,000 entries lands in the index in one import; how
    // long the main thread is held is measured by the benchmark.
    void hugeScanResult()
    {
        Feed feed;
        QJsonArray files;
        // The size equals the running number, so a single row is enough to tell that each entry
        // kept its own values.
        for (int n = 0; n < 100'000; ++n)
            files.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/u/big/file-%1.txt").arg(n)},
                                     {QStringLiteral("size"), n},
                                     {QStringLiteral("lastModified"), QStringLiteral("2026-12-01T10:00:00Z")}});
        const QString frame =
            compact({{QStringLiteral("type"), QStringLiteral("files_scan_result")}, {QStringLiteral("files"), files}});
        const LogMark mark;
        feed.receive(frame);
        QCOMPARE(feedMessages(mark), QStringList{QStringLiteral("[FileScanManager] Imported 100000 entries from Helper scan")});
        // Counts in SQL instead of loading 100,000 records just to measure the list.
        QCOMPARE(feed.pool->read([](Database& db) { return db.fetchValue(QStringLiteral("SELECT count(*) FROM fileAccess")); })
                     .toLongLong(),
                 100'000);
        // The last entry sent: finding it with its own size shows that the import reached the end
        // of the frame.
        QCOMPARE(feed.row(QStringLiteral("/home/u/big/file-99999.txt"))->size, qint64(99'999));
        // One notification for the whole import and not one for each batch or row, however many
        // entries there are.
        QCOMPARE(feed.notifications, 1);
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its meta-object code has to be included
// here, after the class, for the test slots to be found.
ZX_TEST_MAIN(TestFileIndex)
#include "TestFileIndex.moc"
