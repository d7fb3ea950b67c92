/*
 * Checks the log page in layers. Line parsing, the filtered book of lines, reload timing, the
 * scroll rule and the incremental file reader are first tested alone on literal data, then the
 * whole page runs over the real logger. Table-driven tests come in pairs: the slot ending in _data
 * fills rows and its namesake fetches them. The page tests share the process-wide logger and user
 * defaults, which init() resets before each run. A logged line reaches the page asynchronously
 * there, so they wait with QTRY macros before making exact comparisons.
 */
#include "Logging/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "ScriptedAlerts.h"
#include "SettingsPages/LogBook.h"
#include "SettingsPages/LogCategoryListModel.h"
#include "SettingsPages/LogLine.h"
#include "SettingsPages/LogLineDelegate.h"
#include "SettingsPages/LogReloadThrottle.h"
#include "SettingsPages/LogScrollFollow.h"
#include "SettingsPages/LogTail.h"
#include "SettingsPages/LogViewController.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QClipboard>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <atomic>
#include <numeric>
#include <thread>

namespace {

// The order counts. When a plain "Plugin" line names both ids, the one listed first here wins,
// wherever it stands in the text.
const QStringList kPlugins{QStringLiteral("notes"), QStringLiteral("files")};

// Builds a line with a fixed time, which parsing shortens to the clock "10:11:12". `function` is
// passed with its parentheses, as in "start()".
QString loggerLine(const QString& source, const QString& tag, const QString& function, const QString& message)
{
    return "[2025-01-02 10:11:12.345] [" + source + "] [" + tag + "] " + function + ": " + message;
}

// Adds raw bytes without touching what the file holds, so a test can stop in the middle of a line
// or a character. Returns false if the open fails or the write is short.
bool appendTo(const QString& path, const QByteArray& bytes)
{
    // The file is closed, and so flushed, when this goes out of scope, which lets the next read
    // see the bytes.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

// The numbers of the view's lines that carry `marker` followed by a number, in view order.
QList<int> numbersShown(const LogViewController& page, const QString& marker)
{
    // The marker is escaped so that it matches literally. The number must end the line: "race 12"
    // gives 12, while "race end" is skipped.
    const QRegularExpression pattern(QRegularExpression::escape(marker) + QStringLiteral(" (\\d+)$"));
    QList<int> numbers;
    // filtered() holds indices into lines(), so an active category, filter or search narrows the
    // result.
    for (int index : page.book().filtered())
        if (const auto m = pattern.match(page.book().lines()[index].text); m.hasMatch())
            numbers.append(m.captured(1).toInt());
    return numbers;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in order of declaration.
// init() and names ending in _data have special roles and are not run as tests themselves.
class TestLogViewer : public QObject {
    Q_OBJECT

private slots:
    void classification_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("category");
        QTest::newRow("sync tag") << loggerLine("SyncService.cpp:42", "Sync", "start()", "connected") << "sync";
        QTest::newRow("voice") << loggerLine("AudioConverter.cpp:1", "Voice", "f()", "m") << "voice";
        QTest::newRow("capture") << loggerLine("X.cpp:1", "Capture", "f()", "m") << "capture";
        QTest::newRow("settings") << loggerLine("X.cpp:1", "Settings", "f()", "m") << "settings";
        QTest::newRow("marketplace") << loggerLine("X.cpp:1", "Marketplace", "f()", "m") << "marketplace";
        QTest::newRow("Core:DB") << loggerLine("DatabaseManager.cpp:9", "Core:DB", "open()", "m") << "core";
        // A tag that is not recognised falls back to "core", so the line still has a category.
        QTest::newRow("unknown tag") << loggerLine("X.cpp:1", "Whatever", "f()", "m") << "core";
        QTest::newRow("Plugin:notes") << loggerLine("X.cpp:1", "Plugin:notes", "f()", "m") << "plugin-notes";
        // A bare "Plugin" tag names no plug-in, so an installed id is looked for in the rest of
        // the line. Only "files" occurs here.
        QTest::newRow("Plugin, second id only")
            << loggerLine("PluginBridge.cpp:1", "Plugin", "f()", "page files ready") << "plugin-files";
        // "files" comes first in the text, but "notes" comes first in kPlugins, and that decides.
        QTest::newRow("Plugin, first id wins")
            << loggerLine("PluginBridge.cpp:1", "Plugin", "f()", "files and notes") << "plugin-notes";
        // "Notes" does not match the id "notes", so the line lands in the general "plugins"
        // category.
        QTest::newRow("Plugin, case-sensitive id")
            << loggerLine("PluginBridge.cpp:1", "Plugin", "f()", "Notes") << "plugins";
        // Without a tag the source file's name decides the category, and a source with no mapping
        // of its own gives "core".
        QTest::newRow("no tag, AuthManager")
            << "[2025-01-02 10:11:12.345] [AuthManager.cpp:7] signIn(): ok" << "sync";
        QTest::newRow("no tag, PluginManager header")
            << "[2025-01-02 10:11:12.345] [PluginManager.h:7] f(): ok" << "plugins";
        QTest::newRow("no tag, other source") << "[2025-01-02 10:11:12.345] [Foo_Bar.cpp:7] f(): ok" << "core";
        // A tag counts only when a space follows its closing bracket. This text ends at the
        // bracket, so it is not read as Sync.
        QTest::newRow("tag without trailing space") << "x] [Sync]" << "core";
        QTest::newRow("banner") << "Quarvelline Debug Log (Cleared by user)" << "core";
        QTest::newRow("missing file") << LogTail::missingFileText() << "core";
    }
    void classification()
    {
        QFETCH(QString, line);
        QFETCH(QString, category);
        // The category can be had alone or as part of a full parse. Both are checked on the same
        // row so that the two cannot drift apart.
        QCOMPARE(LogLine::categoryOf(line, kPlugins), category);
        QCOMPARE(LogLine::parse(line, kPlugins).category, category);
    }

    // The label is the text of the badge and the key is the tag's group: "Core:DB" keeps its full
    // label under the key "Core", while "Plugin:notes" is labelled "notes" under "Plugin". The two
    // error columns differ as well, because the error filter accepts more lines than are drawn in
    // red.
    void parsing_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("errorFilter");
        QTest::newRow("sync line") << loggerLine("SyncService.cpp:42", "Sync", "start()", "connected") << "10:11:12"
                                   << "Sync" << "Sync" << "connected" << false << false;
        QTest::newRow("Core:DB grey") << loggerLine("DatabaseManager.cpp:9", "Core:DB", "open()", "m") << "10:11:12"
                                      << "Core:DB" << "Core" << "m" << false << false;
        QTest::newRow("Plugin:notes") << loggerLine("X.cpp:1", "Plugin:notes", "f()", "m") << "10:11:12" << "notes"
                                      << "Plugin" << "m" << false << false;
        QTest::newRow("untagged is Core") << "[2025-01-02 10:11:12.345] [AuthManager.cpp:7] signIn(): ok"
                                          << "10:11:12" << "Core" << "Core" << "ok" << false << false;
        // Text without the bracketed parts has no clock, label or key, and the whole of it becomes
        // the message.
        QTest::newRow("banner") << "Started: 2025" << "" << "" << "" << "Started: 2025" << false << false;
        // "Crash" lets a line through the error filter but does not colour it. "FAILED" in the
        // next row does both, whatever its case.
        QTest::newRow("Crash: filter, not red") << loggerLine("X.cpp:1", "Core", "f()", "Crash report") << "10:11:12"
                                                << "Core" << "Core" << "Crash report" << false << true;
        QTest::newRow("FAILED: red") << loggerLine("X.cpp:1", "Core", "f()", "upload FAILED") << "10:11:12" << "Core"
                                     << "Core" << "upload FAILED" << true << true;
        // Red depends on the message alone, while the filter also sees the function name, here
        // "handleError()".
        QTest::newRow("error only in function: filter, not red")
            << loggerLine("X.cpp:1", "Core", "handleError()", "done") << "10:11:12" << "Core" << "Core" << "done"
            << false << true;
        // The clock is the second word of the first bracket, cut at the dot if there is one. "a
        // 10:11:12" therefore works, and the single word "noon" in the next row leaves the clock
        // empty.
        QTest::newRow("time without dot") << "[a 10:11:12] [S.cpp:1] [Voice] f(): Exception x" << "10:11:12"
                                          << "Voice" << "Voice" << "Exception x" << true << true;
        QTest::newRow("one-piece time") << "[noon] [S.cpp:1] [Voice] f(): m" << "" << "Voice" << "Voice" << "m"
                                        << false << false;
    }
    void parsing()
    {
        QFETCH(QString, line);
        const LogLine parsed = LogLine::parse(line, kPlugins);
        QTEST(parsed.clock, "clock");
        QTEST(parsed.tagLabel, "label");
        QTEST(parsed.tagKey, "key");
        QTEST(parsed.message, "message");
        QTEST(parsed.drawnAsError, "red");
        QTEST(parsed.passesErrorFilter, "errorFilter");
        // The original line is kept unchanged beside the parsed parts. Search and copying work on
        // this text.
        QCOMPARE(parsed.text, line);
    }

    void tagColours()
    {
        QCOMPARE(LogLineDelegate::tagColour("Plugin"), LogLineDelegate::tagColour("Plugin"));
        QVERIFY(LogLineDelegate::tagColour("Sync") != LogLineDelegate::tagColour("Core"));
        // "Settings" and unknown keys have no colour of their own and share the one of "Core".
        QCOMPARE(LogLineDelegate::tagColour("Settings"), LogLineDelegate::tagColour("Core"));
        QCOMPARE(LogLineDelegate::tagColour("Anything"), LogLineDelegate::tagColour("Core"));
    }

    void splitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty") << "" << QStringList{};
        // Lines holding only white space are dropped, and the pair \r\n does not produce an extra
        // empty line.
        QTest::newRow("blank lines") << " \n\t\n\r\n" << QStringList{};
        // Lines that are kept are not trimmed: the spaces around "a" survive.
        QTest::newRow("untrimmed") << "  a \nb\n" << QStringList{"  a ", "b"};
        // The literal is split after \x0b because a hex escape takes in as many hex digits as
        // follow, and "f" is one. The "g" after \x0c is not, so no split is needed there.
        QTest::newRow("every break") << QString("a\rb\r\nc\u2028d\u2029e\x0b" "f\x0cg\u0085h")
                                     << QStringList{"a", "b", "c", "d", "e", "f", "g", "h"};
    }
    void splitting()
    {
        QFETCH(QString, text);
        QTEST(LogLine::splitLines(text), "lines");
    }

    void categoriesAndCounts()
    {
        LogBook book;
        book.setInstalledPlugins({{"notes", "Notes"}, {"files", "Files"}});
        // The fourth line has no tag and counts as sync through its source, AuthManager.cpp. The
        // banner counts as core.
        book.replace(LogLine::parseText(loggerLine("A.cpp:1", "Sync", "f()", "one") + "\n" +
                                            loggerLine("A.cpp:1", "Settings", "f()", "two") + "\n" +
                                            loggerLine("A.cpp:1", "Plugin:notes", "f()", "three") + "\n" +
                                            "[t 1:2:3.4] [AuthManager.cpp:1] f(): four\nbanner",
                                        {"notes", "files"}));
        // The "Settings" line has a category without a row, so it is counted under All only: the
        // rows below All add up to 4, not 5.
        const QList<LogCategory> expected{{"all", "All", "list.bullet", 5},
                                          {"core", "Core", "cpu", 1},
                                          {"sync", "Cloud Sync", "cloud", 2},
                                          {"voice", "Voice", "mic", 0},
                                          {"capture", "Screen Capture", "camera.viewfinder", 0},
                                          {"plugin-notes", "Notes", "puzzlepiece.extension", 1},
                                          {"plugin-files", "Files", "puzzlepiece.extension", 0}};
        QCOMPARE(book.categories(), expected);

        // append() returns the indices of the new lines that pass the current filter. Five lines
        // were there, so the new one has index 5.
        QList<int> admitted = book.append(LogLine::parseText(loggerLine("A.cpp:1", "Sync", "f()", "five"), {"notes"}));
        QCOMPARE(admitted, QList<int>{5});
        QCOMPARE(book.categories()[2].count, 3);
        QCOMPARE(book.categories()[0].count, 6);

        // A row that goes away with its plug-in falls back to All.
        book.selectCategory("plugin-notes");
        // Index 2 is line "three", the only one tagged Plugin:notes.
        QCOMPARE(book.filtered(), QList<int>{2});
        book.setInstalledPlugins({{"files", "Files"}});
        QCOMPARE(book.selectedCategoryId(), QString("all"));
        book.selectCategory("settings"); // no row
        QCOMPARE(book.selectedCategoryId(), QString("all"));

        book.clear();
        // Clearing sets the counts to zero but keeps the rows, so the first one can still be read.
        QCOMPARE(book.categories()[0].count, 0);
        QCOMPARE(LogBook::statusText(0), QString("0 log entries"));
        QCOMPARE(LogBook::statusText(1), QString("1 log entry"));
        QCOMPARE(LogBook::statusText(2), QString("2 log entries"));
    }

    void filterAndSearch_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("errors");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("all") << "all" << false << "" << QList<int>{0, 1, 2, 3};
        QTest::newRow("errors") << "all" << true << "" << QList<int>{1, 2};
        QTest::newRow("sync") << "sync" << false << "" << QList<int>{0, 1};
        QTest::newRow("sync errors") << "sync" << true << "" << QList<int>{1};
        QTest::newRow("search is case-insensitive") << "all" << false << "CONNECTED" << QList<int>{0};
        // The search covers the raw line, so the time, source and function can be found as well as
        // the message.
        QTest::newRow("search the time") << "all" << false << "10:11:13" << QList<int>{1};
        QTest::newRow("search the source") << "all" << false << "authmanager.cpp" << QList<int>{3};
        QTest::newRow("search the function") << "all" << false << "upload(" << QList<int>{1};
        QTest::newRow("search and errors") << "all" << true << "crash" << QList<int>{2};
        QTest::newRow("nothing") << "voice" << false << "" << QList<int>{};
    }
    void filterAndSearch()
    {
        QFETCH(QString, category);
        QFETCH(bool, errors);
        QFETCH(QString, query);
        LogBook book;
        book.replace(LogLine::parseText(
            "[2025-01-02 10:11:12.345] [SyncService.cpp:1] [Sync] start(): connected\n"
            "[2025-01-02 10:11:13.345] [SyncService.cpp:1] [Sync] upload(): FAILED\n"
            "[2025-01-02 10:11:14.345] [AppDelegate.cpp:1] [Core] f(): Crash report sent\n"
            "[2025-01-02 10:11:15.345] [AuthManager.cpp:1] [Core] g(): fine\n",
            {}));
        book.selectCategory(category);
        book.setActiveFilter(errors ? LogFilter::errors : LogFilter::all);
        book.setQuery(query);
        QFETCH(QList<int>, shown);
        // (Qt 6.4 compares two empty lists with a null pointer to memcmp.)
        QCOMPARE(book.filtered().size(), shown.size());
        if (!shown.isEmpty())
            QCOMPARE(book.filtered(), shown);
        // Appended lines pass the same filter.
        const qsizetype before = book.filtered().size();
        // Appending the book's own lines repeats each one, so as many are admitted as were shown
        // before. For the "errors" row that means 2 more, making 4.
        const QList<int> admitted = book.append(book.lines());
        QCOMPARE(admitted.size(), before);
        QCOMPARE(book.filtered().size(), 2 * before);
    }

    // Times are passed in as milliseconds, so the test needs no real clock. requested() returns
    // the delay after which to start a reload, or nothing when one is already due or running.
    void reloadThrottle()
    {
        LogReloadThrottle throttle;
        QCOMPARE(throttle.requested(1000), std::optional<qint64>(0));
        QCOMPARE(throttle.requested(1001), std::nullopt); // already due
        throttle.started(1002);
        QCOMPARE(throttle.requested(1010), std::nullopt); // running: one more after it
        QCOMPARE(throttle.requested(1020), std::nullopt);
        // True tells the caller to ask for another reload. The two requests made during the run
        // collapse into this one.
        QVERIFY(throttle.finished());
        // The last start was at 1002, so the next may come at 1102, which is 72 ms after 1030.
        QCOMPARE(throttle.requested(1030), std::optional<qint64>(72)); // 100 ms after the last start
        throttle.started(1102);
        // Nothing was requested during this run, so no further reload is owed.
        QVERIFY(!throttle.finished());
        // The last start, at 1102, is far more than 100 ms ago, so there is nothing to wait for.
        QCOMPARE(throttle.requested(5000), std::optional<qint64>(0));
    }

    // The viewport is 200 high, so the distance to the end is contentHeight - top - 200. For 1000
    // and 751 that is 49, still pinned; for 750 it is 50, no longer pinned. Short content gives a
    // negative distance and counts as pinned.
    void followTheEnd_data()
    {
        QTest::addColumn<int>("contentHeight");
        QTest::addColumn<int>("top");
        QTest::addColumn<bool>("pinned");
        QTest::newRow("short content") << 100 << 0 << true;
        QTest::newRow("at the end") << 1000 << 800 << true;
        QTest::newRow("49 above") << 1000 << 751 << true;
        QTest::newRow("50 above") << 1000 << 750 << false;
        QTest::newRow("top") << 1000 << 0 << false;
    }
    void followTheEnd()
    {
        QFETCH(int, contentHeight);
        QFETCH(int, top);
        QTEST(LogScrollFollow::isPinned(contentHeight, top, 200), "pinned");
    }

    // Only appended bytes are read; a cleared, cut or missing file is read whole.
    void tail()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log");
        LogTail tail(path);
        // A missing file is not an error: it yields a whole chunk whose text is a placeholder.
        LogTail::Chunk chunk = tail.read();
        QVERIFY(chunk.whole);
        QCOMPARE(chunk.text, LogTail::missingFileText());

        // "second" has no line break yet, so it is held back until the rest of the line arrives.
        // Otherwise it would show up as two lines.
        QVERIFY(TestFiles::write(path, "first\nsecond"));
        chunk = tail.read();
        QVERIFY(chunk.whole);
        QCOMPARE(chunk.text, QString("first\n"));
        QVERIFY(appendTo(path, " half\nthird\n"));
        chunk = tail.read();
        QVERIFY(!chunk.whole);
        QCOMPARE(chunk.text, QString("second half\nthird\n"));
        // With nothing new the chunk is empty and not whole. The caller must tell this from an
        // empty whole chunk, which would replace its lines.
        chunk = tail.read();
        QVERIFY(!chunk.whole);
        QCOMPARE(chunk.text, QString());

        // é split across two appends arrives whole.
        QVERIFY(appendTo(path, "caf\xc3"));
        // The bytes end inside a character and without a line break, so nothing is handed out yet.
        QCOMPARE(tail.read().text, QString());
        QVERIFY(appendTo(path, "\xa9\n"));
        QCOMPARE(tail.read().text, QString::fromUtf8("café\n"));

        // Replaced by a longer file with another start.
        QVERIFY(TestFiles::write(path, "other start, much longer than what was there before\nx\n"));
        // The new file is longer than the old one, so its size alone looks like an append. Only
        // the changed start gives the replacement away.
        chunk = tail.read();
        QVERIFY(chunk.whole);
        QCOMPARE(chunk.text, QString("other start, much longer than what was there before\nx\n"));
        // Shrunk.
        QVERIFY(TestFiles::write(path, "o\n"));
        chunk = tail.read();
        QVERIFY(chunk.whole);
        QCOMPARE(chunk.text, QString("o\n"));

        // The byte 0xff cannot occur in UTF-8. The failure is reported as text in a whole chunk,
        // recognisable by its prefix.
        QVERIFY(TestFiles::write(path, "bad \xff\n"));
        chunk = tail.read();
        QVERIFY(chunk.whole);
        QVERIFY(chunk.text.startsWith(LogTail::failedReadPrefix()));

        // After forget() the next read starts over and returns the file whole.
        tail.forget();
        QVERIFY(TestFiles::write(path, "again\n"));
        QVERIFY(tail.read().whole);
    }

    // --- The page, offscreen, over the real logger ----------------------------

    void init()
    {
        // Runs before each test function and each data row. The defaults are reset because a test
        // below changes loggingEnabled and listFontSize, and the log is cut to the single line
        // "start", which explains the extra line in later counts.
        UserDefaults::shared().resetForTesting();
        Logger::shared().replaceLog("start\n");
    }

    void burstIsShownOncePinnedToTheEnd()
    {
        LogViewController page;
        page.reloadThrottle.interval = 20;
        page.resize(900, 500);
        page.show();
        // The first load must be in before the burst starts, so that the burst arrives at a page
        // already showing lines.
        QTRY_VERIFY(page.book().lines().size() >= 1);

        // Being constexpr, the count can be read in the lambda below without a capture.
        constexpr int count = 10000;
        std::thread writer([] {
            for (int i = 0; i < count; ++i)
                LOG(QStringLiteral("burst %1").arg(i));
        });
        // Waiting here blocks the GUI thread, so the widgets take in the burst only after it has
        // been written completely.
        writer.join();
        QTRY_VERIFY_WITH_TIMEOUT(numbersShown(page, "burst").size() >= count, 30000);
        // Gives late reloads their turn before the exact comparison, which would then catch lines
        // added twice.
        TestEnvironment::drainMainQueue(500);

        QList<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(numbersShown(page, "burst"), expected);
        // Each a line of this file, "Core" and counted once.
        const QList<LogCategory> rows = page.book().categories();
        // The extra one is the "start" line from init(), so 10001 is expected in the book, the
        // list model and the status text alike.
        QCOMPARE(rows[0].count, count + 1);
        QCOMPARE(rows[1].count, count + 1);
        QCOMPARE(page.logTextView->model()->rowCount(), count + 1);
        QCOMPARE(page.statusLabel->text(), QString("%1 log entries").arg(count + 1));
        const QScrollBar* bar = page.logTextView->verticalScrollBar();
        // Without a scroll range the next check would pass trivially, as 0 equals 0.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void scrolledUpViewStays()
    {
        LogViewController page;
        page.reloadThrottle.interval = 20;
        page.resize(900, 500);
        page.show();
        for (int i = 0; i < 500; ++i)
            LOG(QStringLiteral("fill %1").arg(i));
        QTRY_COMPARE(numbersShown(page, "fill").size(), 500);
        QScrollBar* bar = page.logTextView->verticalScrollBar();
        QTRY_COMPARE(bar->value(), bar->maximum());
        // 200 above the end is well outside the distance of 50 within which the view follows.
        const int scrolledTo = bar->maximum() - 200;
        bar->setValue(scrolledTo);

        LOG(QStringLiteral("later 1"));
        QTRY_COMPARE(numbersShown(page, "later").size(), 1);
        // The new line makes the content longer, yet the position must stay exactly where the user
        // left it.
        QCOMPARE(bar->value(), scrolledTo);

        // Back within 50 of the end, it follows again. The list takes its
        // rows before it lays them out: the end is measured once "later 1"
        // has its place, not against the range it had before.
        page.logTextView->doItemsLayout();
        bar->setValue(bar->maximum() - 40);
        LOG(QStringLiteral("later 2"));
        QTRY_COMPARE(numbersShown(page, "later").size(), 2);
        QTRY_COMPARE(bar->value(), bar->maximum());
    }

    void filtersSearchAndSettings()
    {
        LogViewController page;
        page.reloadThrottle.interval = 20;
        page.show();
        LOG(QStringLiteral("tick 1 upload failed"));
        LOG(QStringLiteral("tick 2 fine"));
        // "start" and the two ticks make three lines. lines() ignores the filters, so this total
        // stays valid while they change below.
        QTRY_COMPARE(page.book().lines().size(), 3);

        QTest::mouseClick(page.errorsButton, Qt::LeftButton);
        QCOMPARE(page.statusLabel->text(), QString("1 log entry"));
        QTest::mouseClick(page.allButton, Qt::LeftButton);
        QCOMPARE(page.statusLabel->text(), QString("3 log entries"));
        QTest::keyClicks(page.searchField, "TICK 2");
        QCOMPARE(page.statusLabel->text(), QString("1 log entry"));
        // A query left in place would also narrow the list that is selected and copied further
        // down.
        page.searchField->clear();

        // The keyboard reaches the category list: Down selects "Core".
        page.categoryTableView->setFocus();
        QTest::keyClick(page.categoryTableView, Qt::Key_Down);
        QCOMPARE(page.book().selectedCategoryId(), QString("core"));
        QTest::keyClick(page.categoryTableView, Qt::Key_Down);
        QCOMPARE(page.book().selectedCategoryId(), QString("sync"));
        QCOMPARE(page.statusLabel->text(), QString("0 log entries"));
        // Returning to All matters for the copy check below, which expects all lines of the book
        // to be in the list.
        QTest::keyClick(page.categoryTableView, Qt::Key_Home);
        QCOMPARE(page.book().selectedCategoryId(), QString("all"));

        // Logging switched off: no live refresh; Refresh still reloads.
        UserDefaults::shared().set("loggingEnabled", false);
        // The notification carries only the key, so the new value must be stored before it is
        // posted. The flag is checked straight away, without waiting for the event loop.
        NotificationCenter::shared().post("SettingsChanged", {{"key", "loggingEnabled"}});
        QVERIFY(!page.isLoggingEnabled);
        LOG(QStringLiteral("while off"));
        // Draining, waiting and draining again gives a wrongly scheduled reload time to show up.
        // The count must still be 3 afterwards.
        TestEnvironment::drainMainQueue(300);
        QTest::qWait(100);
        TestEnvironment::drainMainQueue(300);
        QCOMPARE(page.book().lines().size(), 3);
        QTest::mouseClick(page.refreshButton, Qt::LeftButton);
        // The fourth line is "while off": the switch stops the live refresh, but the logger still
        // wrote the line to the file.
        QTRY_COMPARE(page.book().lines().size(), 4);

        // Lines are selected and copied from the keyboard, whole (a long one is cut only on screen).
        page.logTextView->setFocus();
        QTest::keyClick(page.logTextView, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(page.logTextView, Qt::Key_C, Qt::ControlModifier);
        QStringList all;
        for (const LogLine& line : page.book().lines())
            all.append(line.text);
        // The copy holds the raw text of the lines in book order, not the shortened parts that are
        // drawn.
        QCOMPARE(QApplication::clipboard()->text(), all.join(u'\n'));

        UserDefaults::shared().set("listFontSize", 16.0);
        NotificationCenter::shared().post("SettingsChanged", {{"key", "listFontSize"}});
        auto* delegate = qobject_cast<LogLineDelegate*>(page.logTextView->itemDelegate());
        // Both fonts follow the one setting, the badge font staying slightly smaller: 16 gives 14.
        QCOMPARE(delegate->logFont().pixelSize(), 16);
        QCOMPARE(delegate->badgeFont().pixelSize(), 14);
    }

    // Lines written while the log is cleared are never lost: the file and the
    // page hold the banner and an unbroken run of the last lines.
    void clearingWhileWritingLosesNone()
    {
        // The answer is an index into the alert's buttons, "Clear" and "Cancel", so 0 confirms.
        // The script must exist before clearLogs() asks.
        ScriptedAlerts alerts({0});
        LogViewController page;
        page.reloadThrottle.interval = 10;
        page.show();
        constexpr int count = 3000;
        // Both flags are shared between the writer and this thread, hence atomic.
        std::atomic_int written = 0;
        std::atomic_bool cleared = false;
        // The writer goes on until a run of lines follows the clear, so that
        // the clear lands amid the writing however the threads are scheduled.
        std::thread writer([&] {
            int afterClear = 0;
            // Writes at least 3000 lines and goes on until 1000 of them were logged after the
            // clear was seen. If the clear comes late, i runs past 3000.
            for (int i = 0; i < count || afterClear < count / 3; ++i) {
                LOG(QStringLiteral("race %1").arg(i));
                written = i + 1;
                if (cleared)
                    ++afterClear;
            }
        });
        // More than 1000 lines exist before the clear, so there is something for it to remove
        // while the writer is still busy.
        QTRY_VERIFY(written > count / 3);
        page.clearLogs();
        cleared = true;
        QCOMPARE(alerts.titles(), QStringList{"Clear Logs"});
        // The page is emptied at once. The banner appears only with a later reload.
        QCOMPARE(page.statusLabel->text(), QString("0 log entries"));
        writer.join();
        // Read after join(), so it is final. It counts the lines, and the last number written is
        // therefore total - 1.
        const int total = written;
        // Serves as an end mark: once it is the page's last line, everything before it has been
        // read too. It has no number, so numbersShown() leaves it out.
        LOG(QStringLiteral("race end"));
        QTRY_VERIFY(page.book().lines().size() > 0 && page.book().lines().last().text.endsWith("race end"));

        const QList<int> shown = numbersShown(page, "race");
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.last(), total - 1);
        for (int i = 1; i < shown.size(); ++i)
            QCOMPARE(shown[i], shown[i - 1] + 1);
        QVERIFY(shown.first() > 0);
        QCOMPARE(page.book().lines()[1].text, QString("Quarvelline Debug Log (Cleared by user)"));

        // The file goes through the same splitting as the page, blank lines dropped, so the
        // indices correspond. The sizes are compared before the loop indexes both lists.
        const QStringList fileLines = LogLine::splitLines(QString::fromUtf8(TestFiles::logText()));
        QCOMPARE(fileLines.size(), page.book().lines().size());
        for (int i = 0; i < fileLines.size(); ++i)
            QCOMPARE(page.book().lines()[i].text, fileLines[i]);
    }

    void clearIsAskedFirst()
    {
        // Index 1 picks "Cancel", so both the file and the page must be left as they were.
        ScriptedAlerts alerts({1});
        LogViewController page;
        page.show();
        LOG(QStringLiteral("kept"));
        // The two lines are "start" from init() and "kept".
        QTRY_VERIFY(page.book().lines().size() == 2);
        page.clearLogs();
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].informativeText, QString("This will clear all debug logs. Are you sure?"));
        QCOMPARE(alerts.asked[0].buttons, (QStringList{"Clear", "Cancel"}));
        QVERIFY(TestFiles::logText().contains("kept"));
        QCOMPARE(page.book().lines().size(), 2);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class is defined. Without it the meta-object code would be missing at link time.
ZX_TEST_MAIN(TestLogViewer)
#include "TestLogViewer.moc"
