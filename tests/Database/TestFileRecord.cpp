/*
 * Checks the searches, listings and writes of FileRecord against a real fileAccess table. Tests
 * build rows with makeRecord, store them with insertAll, run one FileRecord function inside a read
 * or write block, and then compare names in order or the row found by path. The clock is fixed at
 * kNow and ages are given in minutes before it, so order and boundaries are exact. The pool is
 * replaced for each test, which the tests that count rows depend on. FileRecord's write functions
 * take the caller's Database and share its transaction.
 */
#include "Database/FileRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Clock.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

namespace {

// Has milliseconds on purpose: storage that dropped them would fail the exact comparisons below.
const QDateTime kNow(QDate(2025, 3, 4), QTime(9, 5, 7, 123), QTimeZone::utc());

// Larger numbers are older: minutesAgo(60) is 08:05:07.123 on the same day.
QDateTime minutesAgo(int minutes)
{
    return kNow.addSecs(-60 * minutes);
}

// Defaults describe a file never used, with both times an hour back. The name is the last path
// part, so "/Applications/Mail.app" is named "Mail.app" here, whereas recordAccess stores a bundle
// without its suffix.
FileRecord makeRecord(const QString& path, const QString& type = QStringLiteral("file"), qint64 accessCount = 0,
                      const QDateTime& lastAccessed = minutesAgo(60), const QDateTime& lastModified = minutesAgo(60))
{
    FileRecord record;
    // Upper case without braces, the same 36-character form that recordAccess is expected to give
    // its ids.
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    record.path = path;
    record.name = path.section('/', -1);
    // The check for a dot is needed because section returns the whole string when the separator is
    // missing, which would make "noext" its own extension.
    record.ext = record.name.contains('.') ? record.name.section('.', -1) : QString();
    record.size = 10;
    record.type = type;
    record.accessCount = accessCount;
    record.lastAccessed = lastAccessed;
    record.lastModified = lastModified;
    // The upsert and scan tests expect this folder to survive when a report names none.
    record.monitoredDirectory = QStringLiteral("/home/u");
    return record;
}

// Keeps the order of the records, so comparing the result also checks the ranking.
QStringList namesOf(const std::vector<FileRecord>& records)
{
    QStringList names;
    for (const FileRecord& record : records)
        names << record.name;
    return names;
}

} // namespace

class TestFileRecord : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;

    // Uses the plain insert, not upsert, so the starting rows do not depend on the merge rules
    // under test. All records go in within one write block.
    void insertAll(const std::vector<FileRecord>& records)
    {
        m_pool->write([&](Database& db) {
            for (const FileRecord& record : records)
                Records::insert(db, record);
        });
    }

    // Empty when the path is not indexed. Tests dereference the result directly where a row must
    // exist.
    std::optional<FileRecord> byPath(const QString& path)
    {
        return m_pool->read([&](Database& db) { return FileRecord::fetchByPath(db, path); });
    }

private slots:
    // Qt Test calls this before every test and every data row, so no test sees rows from another.
    void init()
    {
        m_pool = TestDatabase::migratedPool(QStringLiteral("files"));
        Clock::setNowProvider([] { return kNow; });
    }

    void cleanup()
    {
        m_pool.reset();
        Clock::reset();
    }

    void recordRoundTripsThroughItsRow()
    {
        FileRecord record = makeRecord(QStringLiteral("/home/u/a.txt"), QStringLiteral("file"), 3);
        record.isNew = true;
        record.isFavorite = true;
        insertAll({record});
        // Compares whole records first; the raw columns after it pin how times and flags are
        // written.
        QCOMPARE(*byPath(record.path), record);
        const Row row = *m_pool->read([](Database& db) {
            return db.fetchOne("SELECT lastAccessed, isFavorite, isNew FROM fileAccess");
        });
        // One hour before kNow, in the text form with milliseconds. Flags are stored as the
        // integer 1.
        QCOMPARE(row.text("lastAccessed"), QString("2025-03-04 08:05:07.123"));
        QCOMPARE(row.integer("isFavorite"), 1);
        QCOMPARE(row.integer("isNew"), 1);
    }

    // Wildcards and the escape character in the user's text match themselves.
    void searchTreatsInputLiterally_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("expected");

        // Unescaped, the percent sign would match any text and bring in "500.txt" and "50
        // percent.txt" as well.
        QTest::newRow("percent") << "50%" << QStringList{"50% off.txt", "500.txt", "50 percent.txt"}
                                 << QStringList{"50% off.txt"};
        // Unescaped, the underscore would stand for any one character and match "axb.txt".
        QTest::newRow("underscore") << "a_b" << QStringList{"a_b.txt", "axb.txt", "ab.txt"} << QStringList{"a_b.txt"};
        // After C++ escaping the query is a, one backslash, b. The name with two backslashes must
        // not match, nor the one with none.
        QTest::newRow("backslash") << "a\\b" << QStringList{"a\\b.txt", "ab.txt", "a\\\\b.txt"}
                                   << QStringList{"a\\b.txt"};
        // The query is a backslash and a percent sign. If the backslash escaped the percent, "x%y"
        // would match too; both characters have to be present, side by side.
        QTest::newRow("escaped percent") << "\\%" << QStringList{"x\\%y", "x%y", "x\\y"} << QStringList{"x\\%y"};
        QTest::newRow("lone percent") << "%" << QStringList{"100%", "plain"} << QStringList{"100%"};
        QTest::newRow("lone underscore") << "_" << QStringList{"a_b", "ab"} << QStringList{"a_b"};
        QTest::newRow("quote") << "it's" << QStringList{"it's.txt", "its.txt"} << QStringList{"it's.txt"};
        // Letter case is ignored for ASCII letters; the row claims nothing about other alphabets.
        QTest::newRow("ascii case ignored") << "REPORT" << QStringList{"report.txt", "other.txt"}
                                            << QStringList{"report.txt"};
        QTest::newRow("empty matches all") << "" << QStringList{"b", "a"} << QStringList{"a", "b"};
    }

    void searchTreatsInputLiterally()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        QFETCH(QStringList, expected);

        std::vector<FileRecord> records;
        for (const QString& name : names)
            records.push_back(makeRecord("/data/" + name));
        insertAll(records);
        // A limit of -1 returns all matches.
        QStringList found =
            namesOf(m_pool->read([&](Database& db) { return FileRecord::search(db, query, -1); }));
        // Ranking is not the subject here, so results are sorted to match the alphabetical
        // expected lists.
        found.sort();
        QCOMPARE(found, expected);
    }

    void searchMatchesPathAsWellAsName()
    {
        // "alpha" occurs in a folder and not in a file name, so a match can come only from the
        // path.
        insertAll({makeRecord("/projects/alpha/notes.txt"), makeRecord("/projects/beta/todo.txt")});
        const auto found = m_pool->read([](Database& db) { return FileRecord::search(db, "alpha", 10); });
        QCOMPARE(namesOf(found), QStringList{"notes.txt"});
    }

    void searchRanksNamePrefixThenAppsThenUseThenRecency()
    {
        // Every row isolates one rule. my-report.txt has the most uses and the latest one but ends
        // last, because its name does not start with "rep". Reporter.app leads with no uses at
        // all, because it is an app. Then the count decides, 9 before 1, and at one use each the
        // file used 5 minutes ago beats the one used 30 minutes ago.
        insertAll({
            makeRecord("/d/my-report.txt", "file", 50, minutesAgo(1)),
            makeRecord("/d/report.txt", "file", 1, minutesAgo(30)),
            makeRecord("/d/rep-often.txt", "file", 9, minutesAgo(40)),
            makeRecord("/Applications/Reporter.app", "app", 0, minutesAgo(500), minutesAgo(500)),
            makeRecord("/d/rep-recent.txt", "file", 1, minutesAgo(5)),
            // Never used: ranked by its modification time instead.
            makeRecord("/d/rep-unused.txt", "file", 0, minutesAgo(900), minutesAgo(2)),
        });
        const auto found = m_pool->read([](Database& db) { return FileRecord::search(db, "rep", -1); });
        QCOMPARE(namesOf(found), (QStringList{"Reporter.app", "rep-often.txt", "rep-recent.txt", "report.txt",
                                              "rep-unused.txt", "my-report.txt"}));
        // The limit cuts the ranked list, so the two best remain, not the first two stored.
        const auto limited = m_pool->read([](Database& db) { return FileRecord::search(db, "rep", 2); });
        QCOMPARE(namesOf(limited), (QStringList{"Reporter.app", "rep-often.txt"}));
    }

    void fetchRecentLeavesOutUnusedAppsAndFolders()
    {
        // Used rows sort by last use, unused ones by modification time, giving ages of 5, 10, 20,
        // 30 and 40 minutes. The 900s sit in the time that must be ignored. The unused app and
        // folder would come first at one minute if they were not left out, while an unused row of
        // another type stays.
        insertAll({
            makeRecord("/d/unused.txt", "file", 0, minutesAgo(900), minutesAgo(10)),
            makeRecord("/d/used.txt", "file", 2, minutesAgo(5), minutesAgo(900)),
            makeRecord("/d/Unused.app", "app", 0, minutesAgo(1), minutesAgo(1)),
            makeRecord("/d/unused-folder", "directory", 0, minutesAgo(1), minutesAgo(1)),
            makeRecord("/d/Used.app", "app", 1, minutesAgo(20), minutesAgo(1)),
            makeRecord("/d/used-folder", "directory", 4, minutesAgo(30), minutesAgo(1)),
            makeRecord("/d/other-kind", "package", 0, minutesAgo(40), minutesAgo(40)),
        });
        const auto all = m_pool->read([](Database& db) { return FileRecord::fetchRecent(db, -1); });
        QCOMPARE(namesOf(all),
                 (QStringList{"used.txt", "unused.txt", "Used.app", "used-folder", "other-kind"}));
        const auto two = m_pool->read([](Database& db) { return FileRecord::fetchRecent(db, 2); });
        QCOMPARE(namesOf(two), (QStringList{"used.txt", "unused.txt"}));
    }

    void fetchFrequentOrdersByCountThenLastUse()
    {
        // A row without uses is left out however recent it is. The count outranks age, so "often"
        // leads although its last use is 500 minutes old; equal counts put the later use first.
        insertAll({
            makeRecord("/d/never", "file", 0, minutesAgo(1)),
            makeRecord("/d/twice-old", "file", 2, minutesAgo(50)),
            makeRecord("/d/twice-new", "file", 2, minutesAgo(5)),
            makeRecord("/d/often", "file", 7, minutesAgo(500)),
        });
        const auto found = m_pool->read([](Database& db) { return FileRecord::fetchFrequent(db, -1); });
        QCOMPARE(namesOf(found), (QStringList{"often", "twice-new", "twice-old"}));
    }

    void fetchFavoritesByLastUse()
    {
        FileRecord older = makeRecord("/d/older", "file", 1, minutesAgo(50));
        // A folder, to show that favorites are not limited to files.
        FileRecord newer = makeRecord("/d/newer", "directory", 1, minutesAgo(5));
        FileRecord newest = makeRecord("/d/newest", "file", 1, minutesAgo(1));
        older.isFavorite = newer.isFavorite = newest.isFavorite = true;
        // The plain row has the latest use of all, so it would lead the list if the favorite flag
        // were not checked.
        insertAll({older, newer, newest, makeRecord("/d/plain", "file", 1, minutesAgo(0))});
        QCOMPARE(namesOf(m_pool->read([](Database& db) { return FileRecord::fetchFavorites(db, -1); })),
                 (QStringList{"newest", "newer", "older"}));
        QCOMPARE(namesOf(m_pool->read([](Database& db) { return FileRecord::fetchFavorites(db, 2); })),
                 (QStringList{"newest", "newer"}));
    }

    void fetchRecentlyModifiedIsStrictlyWithinADay()
    {
        // The boundary itself is outside: a row modified exactly 86400 seconds ago is dropped and
        // one a millisecond later is kept. All four rows share this last-use time, so only the
        // modification time can separate them.
        const QDateTime dayAgo = kNow.addSecs(-86400);
        insertAll({
            makeRecord("/d/exactly-a-day", "file", 0, dayAgo, dayAgo),
            makeRecord("/d/just-inside", "file", 0, dayAgo, dayAgo.addMSecs(1)),
            makeRecord("/d/fresh", "app", 0, dayAgo, minutesAgo(1)),
            makeRecord("/d/old", "file", 0, dayAgo, dayAgo.addDays(-3)),
        });
        QCOMPARE(namesOf(m_pool->read([](Database& db) { return FileRecord::fetchRecentlyModified(db); })),
                 (QStringList{"fresh", "just-inside"}));
    }

    void upsertRefreshesAttributesAndKeepsUse_data()
    {
        QTest::addColumn<QString>("reportedFolder");
        QTest::addColumn<QString>("expectedFolder");
        QTest::newRow("empty folder keeps stored") << "" << "/home/u";
        QTest::newRow("new folder replaces") << "/Applications" << "/Applications";
    }

    void upsertRefreshesAttributesAndKeepsUse()
    {
        QFETCH(QString, reportedFolder);
        QFETCH(QString, expectedFolder);

        // Count 5 and the use 3 minutes ago, along with both flags and the id, belong to the
        // stored row and must outlive the report.
        FileRecord stored = makeRecord("/Applications/Mail.app", "app", 5, minutesAgo(3), minutesAgo(100));
        stored.isNew = true;
        stored.isFavorite = true;
        insertAll({stored});

        // Same path, but a new id, no uses and an older last use. None of these may reach the
        // stored row; name, size and modification time must.
        FileRecord report = makeRecord(stored.path, "app", 0, minutesAgo(1000), minutesAgo(2));
        report.name = QStringLiteral("Mail 2");
        report.size = 4096;
        report.monitoredDirectory = reportedFolder;
        m_pool->write([&](Database& db) { FileRecord::upsert(db, report); });

        const FileRecord after = *byPath(stored.path);
        // The path decides which row is meant, so the report's own id is dropped.
        QCOMPARE(after.id, stored.id);
        QCOMPARE(after.name, QString("Mail 2"));
        QCOMPARE(after.size, 4096);
        QCOMPARE(after.lastModified, minutesAgo(2));
        QCOMPARE(after.accessCount, 5);
        QCOMPARE(after.lastAccessed, minutesAgo(3));
        QVERIFY(after.isNew);
        QVERIFY(after.isFavorite);
        QCOMPARE(after.monitoredDirectory, expectedFolder);

        // A path not yet indexed is inserted as given.
        const FileRecord fresh = makeRecord("/Applications/Notes.app", "app", 0);
        m_pool->write([&](Database& db) { FileRecord::upsert(db, fresh); });
        QCOMPARE(*byPath(fresh.path), fresh);
    }

    void mergeScanResultNeverLowersUse_data()
    {
        // The columns are plain integers, so -1 takes the place of an empty optional and is
        // converted in the test.
        QTest::addColumn<int>("reportedCountOrNone");
        QTest::addColumn<int>("reportedMinutesAgoOrNone");
        QTest::addColumn<int>("expectedCount");
        QTest::addColumn<int>("expectedMinutesAgo");

        // Stored: count 5, last used 30 minutes ago; -1 means not reported.
        QTest::newRow("higher count, later use") << 9 << 10 << 9 << 10;
        // Both reported values are worse, so both stored ones stay: the larger of 5 and 2, and the
        // later of 30 and 60 minutes ago.
        QTest::newRow("lower count, earlier use") << 2 << 60 << 5 << 30;
        QTest::newRow("equal count, equal use") << 5 << 30 << 5 << 30;
        QTest::newRow("nothing reported") << -1 << -1 << 5 << 30;
        // Count and time are merged separately: the time moves to 1 minute ago while the count
        // stays 5.
        QTest::newRow("only a later use") << -1 << 1 << 5 << 1;
    }

    void mergeScanResultNeverLowersUse()
    {
        QFETCH(int, reportedCountOrNone);
        QFETCH(int, reportedMinutesAgoOrNone);
        QFETCH(int, expectedCount);
        QFETCH(int, expectedMinutesAgo);

        FileRecord stored = makeRecord("/d/scan.txt", "file", 5, minutesAgo(30), minutesAgo(300));
        stored.isFavorite = true;
        insertAll({stored});

        // The usage inside the report is a decoy: count 0 and a last use of right now. Only the
        // separate arguments may count, otherwise "nothing reported" would end at 0 minutes
        // instead of 30.
        FileRecord report = makeRecord(stored.path, "file", 0, minutesAgo(0), minutesAgo(20));
        report.size = 77;
        // A report without a folder must leave the stored "/home/u" in place.
        report.monitoredDirectory.clear();
        // The value is wrapped explicitly so that both branches of the conditional share one type
        // with std::nullopt.
        const std::optional<qint64> count =
            reportedCountOrNone < 0 ? std::nullopt : std::optional<qint64>(reportedCountOrNone);
        const std::optional<QDateTime> used =
            reportedMinutesAgoOrNone < 0 ? std::nullopt : std::optional<QDateTime>(minutesAgo(reportedMinutesAgoOrNone));
        m_pool->write([&](Database& db) { FileRecord::mergeScanResult(db, report, used, count); });

        const FileRecord after = *byPath(stored.path);
        QCOMPARE(after.id, stored.id);
        QCOMPARE(after.accessCount, expectedCount);
        QCOMPARE(after.lastAccessed, minutesAgo(expectedMinutesAgo));
        // Size and modification time are refreshed in every row of the table, whether or not usage
        // was reported.
        QCOMPARE(after.size, 77);
        QCOMPARE(after.lastModified, minutesAgo(20));
        QCOMPARE(after.monitoredDirectory, QString("/home/u"));
        QVERIFY(after.isFavorite);
    }

    // On insert too, the record's own 42 uses and last use are ignored. Without arguments the
    // count starts at 0 and the last use falls back to the modification time; with them the row
    // gets 3 uses and 7 minutes ago.
    void mergeScanResultInsertsWithReportedUse()
    {
        const FileRecord report = makeRecord("/d/new.txt", "file", 42, minutesAgo(1), minutesAgo(20));
        const FileRecord counted = makeRecord("/d/counted.txt", "file", 42, minutesAgo(1), minutesAgo(20));
        m_pool->write([&](Database& db) {
            FileRecord::mergeScanResult(db, report, std::nullopt, std::nullopt);
            FileRecord::mergeScanResult(db, counted, minutesAgo(7), 3);
        });
        const FileRecord plain = *byPath(report.path);
        QCOMPARE(plain.accessCount, 0);
        QCOMPARE(plain.lastAccessed, plain.lastModified);
        const FileRecord withUse = *byPath(counted.path);
        QCOMPARE(withUse.accessCount, 3);
        QCOMPARE(withUse.lastAccessed, minutesAgo(7));
    }

    void recordAccessBuildsRowsFromTheFileSystem()
    {
        QTemporaryDir files;
        const QString folder = files.filePath("Folder");
        const QString app = files.filePath("Notes.app");
        const QString file = files.filePath("data.tar.gz");
        const QString noExtension = files.filePath("noext");
        QVERIFY(QDir().mkpath(folder));
        // A directory whose name ends in .app, so the folder and the bundle differ only by their
        // name and contents.
        QVERIFY(QDir().mkpath(app + "/Contents"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(1234, 'x'));
        out.close();
        // The half second checks that milliseconds survive both the file system and the row.
        const QDateTime mtime(QDate(2024, 12, 1), QTime(10, 0, 0, 500), QTimeZone::utc());
        // setFileTime needs an open file, and writing had to be finished first or it would move
        // the time again. ReadWrite keeps the 1234 bytes, whereas WriteOnly alone would empty the
        // file.
        QVERIFY(out.open(QIODevice::ReadWrite));
        QVERIFY(out.setFileTime(mtime, QFileDevice::FileModificationTime));
        out.close();
        QFile plain(noExtension);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        m_pool->write([&](Database& db) {
            // The missing path is recorded in the same block as the others: it must add no row and
            // not disturb the rest.
            for (const QString& path : {folder, app, file, noExtension, files.filePath("missing.txt")})
                FileRecord::recordAccess(db, path);
        });

        const FileRecord dir = *byPath(folder);
        QCOMPARE(dir.type, QString("directory"));
        QCOMPARE(dir.name, QString("Folder"));
        QCOMPARE(dir.ext, QString());
        // Recording a path for the first time creates its row and already counts as one use, at
        // the clock's time.
        QCOMPARE(dir.accessCount, 1);
        QCOMPARE(dir.lastAccessed, kNow);
        QVERIFY(!dir.isNew);
        QVERIFY(!dir.isFavorite);
        QCOMPARE(dir.monitoredDirectory, QString());
        // 32 hexadecimal digits and four hyphens, in upper case.
        QCOMPARE(dir.id.size(), 36);
        QCOMPARE(dir.id, dir.id.toUpper());

        const FileRecord bundle = *byPath(app);
        QCOMPARE(bundle.type, QString("app"));
        // A bundle loses its suffix in the name but keeps it in ext. The archive below keeps its
        // full name, and its ext is just the part after the last dot.
        QCOMPARE(bundle.name, QString("Notes"));
        QCOMPARE(bundle.ext, QString("app"));

        const FileRecord archive = *byPath(file);
        QCOMPARE(archive.type, QString("file"));
        QCOMPARE(archive.name, QString("data.tar.gz"));
        QCOMPARE(archive.ext, QString("gz"));
        QCOMPARE(archive.size, 1234);
        QCOMPARE(archive.lastModified, mtime);

        QCOMPARE(byPath(noExtension)->ext, QString());
        QVERIFY(!byPath(files.filePath("missing.txt")));
        // Five paths were recorded and one did not exist, which leaves four rows.
        QCOMPARE(m_pool->read([](Database& db) { return Records::fetchCount<FileRecord>(db); }), 4);
    }

    void recordAccessCountsUsesOfIndexedPaths()
    {
        // Nothing exists at this path, so the row can be counted only if an indexed path needs no
        // look at the disk.
        FileRecord stored = makeRecord("/not/on/disk.txt", "file", 3, minutesAgo(90));
        stored.isNew = true;
        insertAll({stored});
        m_pool->write([&](Database& db) {
            // Two uses in one block add up, 3 + 2 = 5, so the second call has to see the update of
            // the first.
            FileRecord::recordAccess(db, stored.path);
            FileRecord::recordAccess(db, stored.path);
        });
        const FileRecord after = *byPath(stored.path);
        QCOMPARE(after.accessCount, 5);
        QCOMPARE(after.lastAccessed, kNow);
        // Use clears the new flag, while upsert leaves it as stored.
        QVERIFY(!after.isNew);
        QCOMPARE(after.id, stored.id);
    }

    // The exception is thrown after both writes and leaves through the write block, which must
    // undo them together. A write function that committed on its own would leave a row behind and
    // the count would not be 0.
    void writesRollBackWithTheCallersTransaction()
    {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, m_pool->write([&](Database& db) {
            FileRecord::upsert(db, makeRecord("/d/one"));
            FileRecord::mergeScanResult(db, makeRecord("/d/two"), std::nullopt, 1);
            throw std::runtime_error("caller failed");
        }));
        QCOMPARE(m_pool->read([](Database& db) { return Records::fetchCount<FileRecord>(db); }), 0);
    }
};

ZX_TEST_MAIN(TestFileRecord)
#include "TestFileRecord.moc"
