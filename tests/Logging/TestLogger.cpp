/*
 * Checks Logger against real files on disk: start-up rotation and banner, line format, function
 * and category lookup, size limit, change notification and use from several threads. Before each
 * test or data row, init() moves to a new numbered folder under one temporary directory and
 * freezes the clock, so expected lines can be compared byte for byte. A test then builds a Logger
 * on that folder, logs through it and reads the file back, usually skipping the banner by its
 * measured size. Notifications arrive through the main thread's queue, so tests that count them
 * must drain that queue first and again after logging.
 */
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "TestFiles.h"
#include "BuildTree.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>

namespace {

// Its base name is a row of the category table, so lines logged with it carry [Sync]. Just the
// text matters; no such file has to exist.
const char* const kSource = "/some/path/SyncService.cpp";
// Must stay in step with kFixedStamp and with the stamps written out in the expected lines. The
// milliseconds are nonzero, so a dropped or badly padded fraction would show.
const QDateTime kFixedTime(QDate(2025, 3, 4), QTime(9, 5, 7, 123));
const QString kFixedStamp = QStringLiteral("2025-03-04 09:05:07.123");
// Anchored at both ends with \A and \z, so it matches just a file that holds the banner and
// nothing else. A stray line before or after it fails the match.
const QRegularExpression kBanner(QStringLiteral(
    "\\A={40}\\nZephraxis Debug Log\\nStarted: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\n={40}\\n\\z"));

// Numbered 100-byte lines, so any kept part can be checked for whole lines
// in their original order.
QByteArray fillerLines(qint64 size)
{
    // Returns exactly size bytes. Each line is 7 + 10 + 82 + 1 = 100 bytes, and what is left over
    // becomes a tail of '#' with no line feed. For 250 bytes that is two numbered lines and 50
    // '#'. A log line appended afterwards continues that tail instead of starting on a line of its
    // own.
    QByteArray content;
    content.reserve(size);
    // Stops before a line that would not fit whole, so the remainder below is 0 to 99 bytes.
    for (qint64 i = 0; content.size() + 100 <= size; ++i)
        content += QByteArray("filler ") + QByteArray::number(i).rightJustified(10, '0') + QByteArray(82, '.') + '\n';
    content += QByteArray(size - content.size(), '#');
    return content;
}

// Stands in for a call site: the LOG macro names its function this way.
void push(Logger& logger)
{
    // The line number is a fixed 42 and not __LINE__, so edits to this file do not disturb the
    // expected strings. Tests look for "push()" even though the function sits in an unnamed
    // namespace and takes a parameter.
    logger.log(QStringLiteral("hello"), kSource, ZX_FUNCTION_NAME, 42);
}

} // namespace

// Fixture whose one temporary directory serves the whole run, while each test or data row gets its
// own folder in it. Rotation and file counts depend on that separation, since a log left by an
// earlier row would be rotated into the next one. Tests that need real time call Clock::reset()
// themselves after init() has frozen the clock.
class TestLogger : public QObject {
    Q_OBJECT

    // The category table, row by row.
    static constexpr std::pair<const char*, const char*> tableRows[] = {
        {"AppDelegate", "Core"},         {"ClipboardManager", "Core"},
        {"ClipboardViewController", "Core"}, {"ClipboardCellView", "Core"},
        {"ImagesViewController", "Core"}, {"ImageGridCellView", "Core"},
        {"ImageListCellView", "Core"},   {"MainTabViewControllerV2", "Core"},
        {"MainTabViewController", "Core"}, {"JSONMigration", "Core"},
        {"DatabaseManager", "Core:DB"},  {"SpotlightIndexer", "Core:Spotlight"},
        {"SettingsViewController", "Settings"}, {"VoiceManagerViewController", "Voice"},
        {"VoicePersistence", "Voice"},   {"AudioConverter", "Voice"},
        {"SyncService", "Sync"},         {"SyncQueue", "Sync"},
        {"SyncConfiguration", "Sync"},   {"SyncModels", "Sync"},
        {"APIClient", "Sync"},           {"WebSocketClient", "Sync"},
        {"AuthManager", "Sync"},         {"ConflictResolver", "Sync"},
        {"PluginManager", "Plugin"},     {"PluginBridge", "Plugin"},
        {"PluginHostViewController", "Plugin"}, {"PluginManifest", "Plugin"},
        {"PluginBackendManager", "Plugin"}, {"NewTabViewController", "Marketplace"},
        {"ScreenCaptureManager", "Capture"}, {"ScreenCaptureOverlayWindow", "Capture"},
        {"AnnotationWindowController", "Capture"},
    };

    QTemporaryDir m_dir;
    QString m_folder;
    // Counts up on each init() and is never reset, giving run-0, run-1 and so on, so no folder is
    // used twice.
    int m_folderIndex = 0;

    // Built from the current m_folder, so the result changes with each init(). It also pins the
    // file name the logger is expected to choose.
    QString logPath() const { return m_folder + "/Quarvelline_Debug.log"; }

private slots:
    void init()
    {
        // Qt Test calls init() before each data row as well as before each plain test, so a test
        // with six rows uses six folders.
        m_folder = m_dir.filePath(QString("run-%1").arg(m_folderIndex++));
        QVERIFY(QDir().mkpath(m_folder));
        Clock::setNowProvider([] { return kFixedTime; });
    }
    // Runs after failed tests too, so a frozen clock does not carry over into whatever runs next.
    void cleanup() { Clock::reset(); }

    // The columns say which files exist before the logger starts. The rows with gaps matter most:
    // with .1 and .2 but no log, .1 still moves to .2 and leaves no .1 behind, and a lone .2
    // disappears.
    void creationRotatesAndWritesBanner_data()
    {
        QTest::addColumn<bool>("hadLog");
        QTest::addColumn<bool>("hadOne");
        QTest::addColumn<bool>("hadTwo");
        QTest::newRow("no earlier files") << false << false << false;
        QTest::newRow("log, .1 and .2") << true << true << true;
        QTest::newRow("log only") << true << false << false;
        QTest::newRow(".1 and .2, no log") << false << true << true;
        QTest::newRow(".2 only") << false << false << true;
        QTest::newRow("log and .2") << true << false << true;
    }
    void creationRotatesAndWritesBanner()
    {
        QFETCH(bool, hadLog);
        QFETCH(bool, hadOne);
        QFETCH(bool, hadTwo);
        // Brings back the real clock, so the banner's start time is matched by its shape and not
        // by a frozen value.
        Clock::reset();
        const QString log = logPath();
        if (hadLog)
            QVERIFY(TestFiles::write(log, "current run\n"));
        if (hadOne)
            QVERIFY(TestFiles::write(log + ".1", "previous run\n"));
        if (hadTwo)
            QVERIFY(TestFiles::write(log + ".2", "oldest run\n"));

        // The constructor does the rotation and writes the banner, so the earlier files have to be
        // in place before this line.
        Logger logger(m_folder);

        QCOMPARE(logger.logFilePath(), log);
        QVERIFY(kBanner.match(TestFiles::readText(log)).hasMatch());
        // Each file moves one place: the old log becomes .1 and the old .1 becomes .2. The
        // distinct contents written above prove which file ended up where, which existence alone
        // would not.
        QCOMPARE(QFile::exists(log + ".1"), hadLog);
        if (hadLog)
            QCOMPARE(TestFiles::read(log + ".1"), QByteArray("current run\n"));
        QCOMPARE(QFile::exists(log + ".2"), hadOne);
        if (hadOne)
            QCOMPARE(TestFiles::read(log + ".2"), QByteArray("previous run\n"));
        // Catches leftovers such as a .3. With all three files present the folder ends with 1 + 1
        // + 1 = 3 files, as the oldest is dropped; with .2 alone it ends with 1.
        QCOMPARE(QDir(m_folder).entryList(QDir::Files).size(), 1 + int(hadLog) + int(hadOne));
        // The banner does not count towards the size check interval; the counter covers logged
        // lines.
        QCOMPARE(logger.bytesWrittenSinceCheck(), 0);
    }

    void creationMakesMissingFolder()
    {
        // Several levels are missing here, so creating just the last folder would not be enough.
        const QString nested = m_folder + "/a/b/Quarvelline";
        Logger logger(nested);
        QVERIFY(kBanner.match(TestFiles::readText(nested + "/Quarvelline_Debug.log")).hasMatch());
    }

    void lineFormat_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("table file") << "/some/path/SyncService.cpp" << "hello"
                                    << "[2025-03-04 09:05:07.123] [SyncService.cpp:42] [Sync] push(): hello\n";
        QTest::newRow("unknown file") << "/x/Widget.cpp" << "hello"
                                      << "[2025-03-04 09:05:07.123] [Widget.cpp:42] [Core] push(): hello\n";
        QTest::newRow("bare file name") << "DatabaseManager.cpp" << "[DB] opened"
                                        << "[2025-03-04 09:05:07.123] [DatabaseManager.cpp:42] [Core:DB] push(): [DB] opened\n";
        // The message goes in unescaped: its line feed splits the entry over two physical lines,
        // its bracketed tag does not change the category, and %s and %n are not treated as
        // placeholders.
        QTest::newRow("message kept as given") << "/p/PluginBridge.cpp" << "two\nlines: [Tag] ünïcode %s %n"
                                               << "[2025-03-04 09:05:07.123] [PluginBridge.cpp:42] [Plugin] push(): two\nlines: [Tag] ünïcode %s %n\n";
    }
    void lineFormat()
    {
        QFETCH(QString, source);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        Logger logger(m_folder);
        // Measured before logging, so that everything past this offset is what log() appended.
        const qint64 bannerSize = QFileInfo(logPath()).size();
        const QByteArray path = source.toUtf8();
        logger.log(message, path.constData(), QStringLiteral("push()"), 42);
        QCOMPARE(QString::fromUtf8(TestFiles::read(logPath()).mid(bannerSize)), expected);
        // The counter is in UTF-8 bytes, not characters. In the "ünïcode" row two letters take two
        // bytes each, so the count is two higher than the string's length.
        QCOMPARE(logger.bytesWrittenSinceCheck(), expected.toUtf8().size());
    }

    void callSiteCapture()
    {
        Logger logger(m_folder);
        const qint64 bannerSize = QFileInfo(logPath()).size();
        push(logger);
        QCOMPARE(TestFiles::read(logPath()).mid(bannerSize),
                 QByteArray("[2025-03-04 09:05:07.123] [SyncService.cpp:42] [Sync] push(): hello\n"));

        // The macro itself, through the shared logger.
        const QString sharedPath = Logger::shared().logFilePath();
        // Has to stay directly above the LOG call, because the expected line number is this line
        // plus one. Anything inserted between the two breaks the comparison.
        const int line = __LINE__ + 1;
        LOG(QStringLiteral("through the macro"));
        const QList<QByteArray> lines = TestFiles::read(sharedPath).split('\n');
        // The file ends in a line feed, so split() yields an empty last element and the newest
        // line is the one before it. Earlier content of the shared log is ignored. The size test
        // turns a missing line into a failed comparison instead of an out-of-range access. This
        // file is not in the table, hence [Core].
        QCOMPARE(lines.size() >= 2 ? lines[lines.size() - 2] : QByteArray(),
                 QString("[%1] [TestLogger.cpp:%2] [Core] callSiteCapture(): through the macro").arg(kFixedStamp).arg(line).toUtf8());
    }

    // Signatures in the differing spellings compilers use. Return type, scope and arguments are
    // dropped and an empty pair of parentheses is put back, so "void SyncService::push(const
    // QString&, int)" gives "push()".
    void functionNames_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "void push()" << "push()";
        QTest::newRow("method") << "void SyncService::push(const QString&, int)" << "push()";
        QTest::newRow("static in namespace") << "static Logger& Logger::shared()" << "shared()";
        QTest::newRow("anonymous namespace") << "{anonymous}::openFallback()" << "openFallback()";
        // Everything from the lambda part onwards is ignored, so a line logged inside a callback
        // is credited to the method that contains it. The parentheses in the lambda's own
        // parameter list must not be mistaken for the method's.
        QTest::newRow("lambda in method")
            << "ClipboardManager::saveToDatabase(const ClipboardItemPtr&)::<lambda(ClipboardManager&)>"
            << "saveToDatabase()";
        QTest::newRow("nested lambdas")
            << "void SpotlightIndexer::reindexAll()::<lambda(std::optional<QString>)>::<lambda()>"
            << "reindexAll()";
        // The first parentheses belong to the name here. Cutting at the first "(" would give
        // "operator()" instead of "operator()()".
        QTest::newRow("call operator") << "void Worker::operator()(int)" << "operator()()";
    }

    void functionNames()
    {
        QFETCH(QString, signature);
        QFETCH(QString, expected);
        QCOMPARE(Logger::functionName(signature.toLatin1().constData()), expected);
        // A real lambda names its enclosing function.
        auto inner = [] { return ZX_FUNCTION_NAME; };
        QCOMPARE(inner(), QString("functionNames()"));
    }

    // Rows where a plausible lookup mistake (prefix or substring match,
    // extension handling, case folding, the folder instead of the file)
    // gives another category.
    void categoryTable_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("category");
        QTest::newRow("category with a colon") << "/src/Clipboard/SpotlightIndexer.cpp" << "Core:Spotlight";
        QTest::newRow("header of a table file") << "/src/Database/DatabaseManager.h" << "Core:DB";
        // Read together with "file split out of a table file" below: the same base name gives Core
        // under /elsewhere but Core:DB under /src/Database, so a capitalised suffix alone does not
        // earn the table's category.
        QTest::newRow("table name plus a suffix") << "/elsewhere/DatabaseManagerMigrations.cpp" << "Core";
        QTest::newRow("prefix of a table name") << "/elsewhere/ScreenCapture.cpp" << "Core";
        QTest::newRow("file split out of a table file") << "/src/Database/DatabaseManagerMigrations.cpp" << "Core:DB";
        QTest::newRow("file of its own above its folder") << "/src/Database/JSONMigration.cpp" << "Core";
        QTest::newRow("voice file the table does not name") << "../src/VoiceLibrary/VoicePlayback.cpp" << "Core";
        QTest::newRow("folder of that name outside src") << "../tests/VoiceLibrary/TestVoicePlayback.cpp" << "Core";
        // Stripping a single extension would leave "SyncService.cpp", which is not a table name.
        QTest::newRow("extension twice") << "/src/Sync/SyncService.cpp.cpp" << "Sync";
        QTest::newRow("no extension") << "SyncService" << "Sync";
        QTest::newRow("case differs") << "/src/syncservice.cpp" << "Core";
        QTest::newRow("table name as a folder") << "/src/SyncService/Other.cpp" << "Core";
        QTest::newRow("unknown file") << "/src/Keys/E2EEManager.cpp" << "Core";
        QTest::newRow("empty path") << "" << "Core";
        // The table wins over the folder wherever it names the file whose
        // code a line comes from.
        QTest::newRow("named file in a folder of another category") << "../src/Images/ImagesViewController.cpp" << "Core";
        QTest::newRow("grid cell of the Screenshots tab") << "../src/Images/ImageGridCellView.cpp" << "Core";
        QTest::newRow("list cell of the Screenshots tab") << "/src/Images/ImageListCellView.h" << "Core";
        QTest::newRow("part of a named file, split out") << "../src/Images/ImagesViewControllerLayout.cpp" << "Core";
        // MarketplaceHandler is not a row of tableRows, yet it is expected to log as Marketplace.
        // everyOtherSourceFileLogsAsCore() carries the same exception, so the two have to change
        // together.
        QTest::newRow("the marketplace page's own code") << "../src/Plugins/MarketplaceHandler.cpp" << "Marketplace";
        QTest::newRow("capture file of its folder") << "../src/Images/ScreenCaptureManager.cpp" << "Capture";
        QTest::newRow("named file plus a lower-case suffix") << "../src/Images/ImagesViewControllers.cpp" << "Core";
        // Every file the table does not name logs as Core, whatever its folder.
        QTest::newRow("Screenshots list model") << "../src/Images/ImagesListModel.cpp" << "Core";
        QTest::newRow("zoomable preview") << "../src/Images/ZoomView.cpp" << "Core";
        QTest::newRow("plug-in installer") << "../src/Plugins/RemotePluginInstaller.cpp" << "Core";
        QTest::newRow("scope store") << "../src/Plugins/ScopeStore.cpp" << "Core";
        QTest::newRow("part of the scope store") << "../src/Plugins/ScopeStoreSeeding.cpp" << "Core";
        QTest::newRow("audio capture") << "../src/VoiceCapture/AudioCaptureService.cpp" << "Core";
        QTest::newRow("voice transcription pipeline") << "../src/VoiceLibrary/TranscriptionPipeline.h" << "Core";
        QTest::newRow("sync application interface") << "../src/Sync/SyncApplication.h" << "Core";
        QTest::newRow("settings page's log viewer") << "../src/SettingsPages/LogViewController.cpp" << "Core";
        QTest::newRow("bridge's folder sheet") << "../src/Bridge/FolderAccessSheet.cpp" << "Core";
        QTest::newRow("account page") << "../src/SettingsPages/CloudSyncViewController.cpp" << "Core";
        QTest::newRow("database file the table does not name") << "../src/Database/EventRecord.cpp" << "Core";
        QTest::newRow("service file the table does not name") << "../src/Service/BusClient.cpp" << "Core";
    }
    void categoryTable()
    {
        QFETCH(QString, source);
        QFETCH(QString, category);
        QCOMPARE(Logger::categoryFor(source), category);
    }

    // Each row of the table, for a file of that name wherever it lies in
    // src/ (the folders here give another category to most of them), as
    // the line written for it shows it.
    void everyRowOfTheTable_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("category");

        // A guard on the copy of the table in this class: adding or removing a row means changing
        // this number as well. With four folders per row, 33 entries give 132 data rows.
        QCOMPARE(int(std::size(tableRows)), 33);
        for (const auto& [file, category] : tableRows) {
            for (const char* folder : {"Images", "Plugins", "Shell", "Kit"})
                QTest::newRow(qPrintable(QStringLiteral("%1 in %2").arg(file, folder)))
                    << QStringLiteral("../src/%1/%2.cpp").arg(folder, file) << QString::fromLatin1(category);
        }
    }
    void everyRowOfTheTable()
    {
        QFETCH(QString, file);
        QFETCH(QString, category);
        QCOMPARE(Logger::categoryFor(file), category);
        // Goes through formatLine() as well, so the category is checked where a reader of the log
        // sees it. The surrounding brackets in the search text rule out a partial hit, such as
        // finding Core when Core:DB was written, and the message's own [Tag] must stay in the
        // message.
        const QString line = Logger::formatLine(kFixedStamp, file.toUtf8().constData(), 7, "f()", "[Tag] m");
        QVERIFY2(line.contains("] [" + category + "] f(): [Tag] m\n"), qPrintable(line));
    }

    // Every source file of src/, those there today and any added later, logs
    // as "Core" unless the table names it or it holds part of a named file's
    // code (the named file's name plus a capitalised suffix, and the
    // marketplace page's handler): its folder decides nothing.
    void everyOtherSourceFileLogsAsCore()
    {
        QHash<QString, QString> named;
        for (const auto& [file, category] : tableRows)
            named.insert(QString::fromLatin1(file), QString::fromLatin1(category));
        // Works out the expected category independently of Logger. A base name belongs to a table
        // entry if it equals it or continues it with a capital letter: DatabaseManagerMigrations
        // belongs to DatabaseManager, while DatabaseManagers would not.
        const auto expectedFor = [&named](const QString& base) {
            if (base == QLatin1String("MarketplaceHandler"))
                return QStringLiteral("Marketplace");
            QString owner;
            for (auto entry = named.cbegin(); entry != named.cend(); ++entry) {
                const QString& name = entry.key();
                // The length test comes first because at(name.size()) would be out of range for a
                // base name equal to the entry.
                const bool part = base.size() > name.size() && base.startsWith(name) && base.at(name.size()).isUpper();
                // The longest matching entry wins, which also makes the result independent of
                // QHash's unspecified order. MainTabViewControllerV2 matches its own entry and,
                // through the capital V, MainTabViewController too; its own is kept.
                if ((base == name || part) && name.size() > owner.size())
                    owner = name;
            }
            return owner.isEmpty() ? QStringLiteral("Core") : named.value(owner);
        };
        const QDir sources(BuildTree::source(QStringLiteral("src")));
        // Mismatches are collected and reported together, so one run shows every misfiled path and
        // not just the first.
        QStringList wrong;
        QHash<QString, int> filesPerCategory;
        for (const QString& folder : sources.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString& name : QDir(sources.filePath(folder)).entryList({"*.cpp", "*.h"}, QDir::Files)) {
                const QString expected = expectedFor(QFileInfo(name).completeBaseName());
                // As the compiler names the file in a unity batch and on its own.
                for (const QString& path : {sources.filePath(folder + '/' + name), "../src/" + folder + '/' + name}) {
                    const QString category = Logger::categoryFor(path);
                    if (category != expected)
                        wrong << path + ": " + category + ", not " + expected;
                }
                ++filesPerCategory[expected];
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
        // Without a lower bound, a wrong or empty source directory would leave nothing to compare
        // and the test would pass. Each file counts once here, although two spellings of its path
        // are checked.
        QVERIFY(filesPerCategory.value("Core") > 500);
    }

    // The size check runs only once 102,400 bytes of lines were appended in
    // this run, whatever the file's size; the rows set up the file so that
    // it has exactly fileSizeAtCheck bytes when that check runs.
    void sizeCheck_data()
    {
        // cut says whether the file is shortened, and onlyMarker whether nothing but the marker
        // survives. The first two rows differ by one byte and fix the limit: 2,097,152 bytes are
        // still allowed, 2,097,153 are not.
        QTest::addColumn<qint64>("fileSizeAtCheck");
        QTest::addColumn<bool>("oneLongLine");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("onlyMarker");
        QTest::newRow("exactly 2 MiB is kept") << qint64(2'097'152) << false << false << false;
        QTest::newRow("one byte over is cut") << qint64(2'097'153) << false << true << false;
        QTest::newRow("far over is cut") << qint64(5'000'000) << false << true << false;
        QTest::newRow("one long line exactly at 2 MiB") << qint64(2'097'152) << true << false << false;
        QTest::newRow("no line feed in the last MiB") << qint64(2'097'153) << true << true << true;
    }
    void sizeCheck()
    {
        QFETCH(qint64, fileSizeAtCheck);
        QFETCH(bool, oneLongLine);
        QFETCH(bool, cut);
        QFETCH(bool, onlyMarker);

        Logger logger(m_folder);
        // A line of 1,100,000 bytes crosses the check interval alone and has
        // its only line feed at its very end.
        const qint64 overhead = Logger::formatLine(kFixedStamp, kSource, 42, "push()", QString()).toUtf8().size();
        const QString message = oneLongLine ? QString(1'100'000 - overhead, 'x') : QString(200, 'm');
        const qint64 lineSize = Logger::formatLine(kFixedStamp, kSource, 42, "push()", message).toUtf8().size();
        // Rounded up to the first line that reaches the interval. With 263-byte lines and an
        // interval of 102,400, 389 lines give 102,307 bytes and are too few, so 390 are needed,
        // 102,570 bytes in all. The long line gets there alone, so the count is 1.
        const qint64 linesToCheck = (Logger::checkInterval + lineSize - 1) / lineSize;
        // Sized so that the prefill plus all log lines comes to fileSizeAtCheck. For 2,097,152
        // bytes and 390 lines of 263 that is 1,994,582 bytes.
        const QByteArray prefill = fillerLines(fileSizeAtCheck - linesToCheck * lineSize);
        // Replaces the banner, and must come after the constructor, which would otherwise rotate
        // this file away. Bytes written behind the logger's back do not count towards its
        // interval.
        QVERIFY(TestFiles::write(logPath(), prefill));

        // Stops one line short of the check. For the long-line rows it does not run at all, and
        // the counter is compared with 0.
        for (qint64 i = 0; i + 1 < linesToCheck; ++i)
            logger.log(message, kSource, "push()", 42);
        QCOMPARE(logger.bytesWrittenSinceCheck(), (linesToCheck - 1) * lineSize);
        QCOMPARE(QFileInfo(logPath()).size(), fileSizeAtCheck - lineSize);

        logger.log(message, kSource, "push()", 42);
        // The counter starts again after a check whether or not the file had to be cut.
        QCOMPARE(logger.bytesWrittenSinceCheck(), 0);

        const QByteArray after = TestFiles::read(logPath());
        if (!cut) {
            QCOMPARE(after.size(), fileSizeAtCheck);
            QVERIFY(after.startsWith(prefill));
            return;
        }
        QVERIFY(after.startsWith(Logger::truncationMarker));
        // 1,048,599 is 1 MiB (1,048,576) plus 23 bytes, which bounds the marker and the kept part
        // together.
        QVERIFY(after.size() <= 1'048'599);
        // The last MiB lies wholly inside the 1,100,000-byte line, whose one line feed is its
        // final byte. Skipping to just after a line feed therefore leaves nothing to keep.
        if (onlyMarker) {
            QCOMPARE(after, Logger::truncationMarker);
            return;
        }
        // The kept part is the old file's end, starting right after a line
        // feed, and only the partial line at the cut was dropped.
        const QByteArray kept = after.mid(Logger::truncationMarker.size());
        // A lower bound, so that dropping far more than the partial line is noticed. It allows for
        // the loss of one log line plus one 100-byte filler line.
        QVERIFY(kept.size() > Logger::truncateToSize - lineSize - 100);
        // Rebuilds the file as it was before the cut. This works byte for byte because the frozen
        // clock gives every line the same stamp.
        QByteArray old = prefill;
        for (qint64 i = 0; i < linesToCheck; ++i)
            old += Logger::formatLine(kFixedStamp, kSource, 42, "push()", message).toUtf8();
        QCOMPARE(old.size(), fileSizeAtCheck);
        QVERIFY(old.endsWith(kept));
        // The byte just before the kept part. Being a line feed, it shows that the kept part
        // begins at the start of a line.
        QCOMPARE(old.at(old.size() - kept.size() - 1), '\n');
    }

    void checkLeavesSmallFileAlone()
    {
        // The size is tested first; a file that is not over the limit is not
        // even read, and one at most 1 MiB is never rewritten.
        Logger logger(m_folder);
        const QByteArray content = fillerLines(Logger::truncateToSize);
        QVERIFY(TestFiles::write(logPath(), content));
        logger.checkLogSize();
        QCOMPARE(TestFiles::read(logPath()), content);
        // A missing file is tolerated too, and the check must not create one in its place.
        QFile::remove(logPath());
        logger.checkLogSize();
        QVERIFY(!QFile::exists(logPath()));
    }

    void deletedFileIsRecreatedWithoutBanner()
    {
        Logger logger(m_folder);
        QVERIFY(QFile::remove(logPath()));
        push(logger);
        // The comparison covers the whole file, so a banner written on recreation would fail it.
        // The second push then shows that the new file is appended to and not started afresh.
        QCOMPARE(TestFiles::read(logPath()), QByteArray("[2025-03-04 09:05:07.123] [SyncService.cpp:42] [Sync] push(): hello\n"));
        push(logger);
        QCOMPARE(TestFiles::read(logPath()).count('\n'), 2);
    }

    // Each way a line can come in is followed by one "LogUpdated", on the
    // main thread and never inside the call itself.
    void logUpdatedFollowsEachLineOnMainThread_data()
    {
        QTest::addColumn<bool>("fromOtherThread");
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("main thread") << false << false;
        QTest::newRow("other thread") << true << false;
        // The log file's place is taken by a folder, which cannot be opened
        // for appending: the line is lost, the notification is not.
        QTest::newRow("write fails") << false << true;
    }
    void logUpdatedFollowsEachLineOnMainThread()
    {
        QFETCH(bool, fromOtherThread);
        QFETCH(bool, writeFails);
        Logger logger(m_folder);
        QList<QThread*> deliveredOn;
        // The callback holds references to locals of this test, so the observer must not outlive
        // them. A QVERIFY inside it leaves just the callback, not the test.
        const auto token = NotificationCenter::shared().addObserver(
            QStringLiteral("LogUpdated"), [&](const QVariantMap& info) {
                QVERIFY(info.isEmpty());
                deliveredOn << QThread::currentThread();
            });
        // Delivers whatever was queued before this point and discards it, so the count below
        // belongs to the single line pushed next.
        TestEnvironment::drainMainQueue();
        deliveredOn.clear();
        if (writeFails) {
            QVERIFY(QFile::remove(logPath()));
            QVERIFY(QDir().mkdir(logPath()));
        }

        if (fromOtherThread) {
            std::thread background([&] { push(logger); });
            background.join();
        } else {
            push(logger);
        }
        // The main thread has not returned to its event loop yet, so a nonzero count would mean
        // delivery from inside log() or on the background thread.
        QCOMPARE(deliveredOn.size(), 0);
        // In the failing row the folder must still be there: the logger may not delete it to make
        // room for its file.
        QCOMPARE(QFileInfo(logPath()).isDir(), writeFails);

        TestEnvironment::drainMainQueue();
        NotificationCenter::shared().removeObserver(token);
        QCOMPARE(deliveredOn.size(), 1);
        QCOMPARE(deliveredOn.first(), qApp->thread());
    }

    // A burst of lines queues one post while the main thread is busy, not
    // one per line, and the notification comes after the last line.
    void logUpdatedBurstIsCoalesced()
    {
        Logger logger(m_folder);
        QList<int> linesSeen;
        // Records how many lines the file holds at the moment of each delivery, which shows both
        // how many notifications came and how late they were.
        const auto token = NotificationCenter::shared().addObserver(
            QStringLiteral("LogUpdated"), [&](const QVariantMap&) { linesSeen << TestFiles::read(logPath()).count("push(): hello"); });
        TestEnvironment::drainMainQueue();
        linesSeen.clear();

        constexpr int burst = 500;
        std::thread worker([&] {
            for (int i = 0; i < burst; ++i)
                push(logger);
        });
        // Joining blocks the main thread, so no post can be delivered until all 500 lines are
        // written. One notification that sees 500 is the expected result.
        worker.join();
        TestEnvironment::drainMainQueue();
        QCOMPARE(linesSeen, QList<int>{burst});

        // The same burst while the main thread keeps delivering: however the
        // two interleave, the last notification comes after the last line.
        linesSeen.clear();
        // Set after the last push, so the loop below keeps delivering events while lines are still
        // arriving. How many notifications that makes depends on timing, so just the last one is
        // compared.
        std::atomic_bool done = false;
        std::thread racer([&] {
            for (int i = 0; i < burst; ++i)
                push(logger);
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents();
        racer.join();
        // Delivers a post that was still pending when the loop saw done.
        TestEnvironment::drainMainQueue();
        NotificationCenter::shared().removeObserver(token);
        QVERIFY(!linesSeen.isEmpty());
        // The first burst is still in the file, hence 2 * 500. At 68 bytes a line the total is
        // 68,000 bytes, below the check interval, so no cut can remove lines from the count.
        QCOMPARE(linesSeen.last(), 2 * burst);
    }

    void concurrentLinesStayWhole()
    {
        Clock::reset();
        Logger logger(m_folder);
        const qint64 bannerSize = QFileInfo(logPath()).size();
        constexpr int threadCount = 8;
        constexpr int linesPerThread = 150;

        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            // t is captured by value because the loop variable moves on while the thread runs. The
            // logger is captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < linesPerThread; ++i)
                    logger.log(QString("t%1 line %2").arg(t).arg(i, 3, 10, QChar('0')), kSource, "worker()", 7);
            });
        }
        for (auto& thread : threads)
            thread.join();

        const QByteArray appended = TestFiles::read(logPath()).mid(bannerSize);
        // Below the check interval, so the counter holds every appended byte.
        QVERIFY(appended.size() < Logger::checkInterval);
        QCOMPARE(logger.bytesWrittenSinceCheck(), appended.size());

        const QList<QByteArray> lines = appended.split('\n');
        // One more than the lines written, for the empty element after the final line feed.
        QCOMPARE(lines.size(), threadCount * linesPerThread + 1);
        QVERIFY(lines.last().isEmpty());
        // Takes one digit for the thread and three for the line, so it suits at most 10 threads
        // and 1,000 lines each. The anchors reject two lines run together.
        const QRegularExpression pattern(
            "\\A\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[SyncService\\.cpp:7\\] \\[Sync\\] worker\\(\\): t(\\d) line (\\d{3})\\z");
        // The next line number expected from each thread. Lines of different threads may mix
        // freely, but within one thread a gap, repeat or swap fails.
        QList<int> nextLine(threadCount, 0);
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const auto match = pattern.match(QString::fromUtf8(lines[i]));
            QVERIFY2(match.hasMatch(), lines[i].constData());
            const int t = match.captured(1).toInt();
            // Each thread's lines arrive whole and in its own order.
            QCOMPARE(match.captured(2).toInt(), nextLine[t]);
            ++nextLine[t];
        }
        for (int count : nextLine)
            QCOMPARE(count, linesPerThread);
        // Delivers the notification queued by the threads, so it does not turn up during a later
        // test.
        TestEnvironment::drainMainQueue();
    }

    void concurrentCountingAcrossChecks()
    {
        // Enough lines from several threads to pass the check interval many
        // times and cut the file a few times: the counter must equal the
        // bytes since the last check.
        Logger logger(m_folder);
        const QString message(500, 'c');
        const qint64 lineSize = Logger::formatLine(kFixedStamp, kSource, 42, "push()", message).toUtf8().size();
        constexpr int threadCount = 8;
        constexpr int linesPerThread = 1000;
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < linesPerThread; ++i)
                    logger.log(message, kSource, "push()", 42);
            });
        for (auto& thread : threads)
            thread.join();

        // All lines are equally long, so the order in which threads get in does not matter. At 563
        // bytes a line every 182nd one triggers the check and sets the counter back to 0.
        const qint64 linesPerCheck = (Logger::checkInterval + lineSize - 1) / lineSize;
        // 8,000 lines leave 8,000 % 182 = 174 since the last check, or 97,962 bytes. A lost update
        // or a double reset between threads would give another figure.
        QCOMPARE(logger.bytesWrittenSinceCheck(), (threadCount * linesPerThread % linesPerCheck) * lineSize);
        TestEnvironment::drainMainQueue();
    }
};

// The .moc file is included below because the Q_OBJECT class is declared in a .cpp, so its
// meta-object code has to be compiled as part of this file.
ZX_TEST_MAIN(TestLogger)
#include "TestLogger.moc"
