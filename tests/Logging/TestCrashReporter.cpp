/*
 * Checks what a crash and the next launch leave in the crashes folder: the session marker, the
 * reports and their pruning, and the UTC time in names and texts. The launch, pruning and text
 * checks call the reporter in this process. For real crashes the test program starts itself again
 * with a switch; the constructor sees the switch, and the child installs the reporter in a folder
 * of its own and dies, after which the parent reads what was left there. init() deletes the
 * crashes folder before each test, so that no earlier report or marker counts.
 */
#include "Logging/CrashReporter.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <csignal>
#include <stdexcept>
#include <sys/resource.h>

namespace zx_test {
// Lives in a named namespace so that the report can show a predictable type name,
// zx_test::ChildFailure. what() supplies the reason line.
struct ChildFailure : std::exception {
    const char* what() const noexcept override { return "child gave up"; }
};
} // namespace zx_test

namespace {

const QString kWarning = QStringLiteral(
    "[Crash] Previous session did not exit cleanly - see Quarvelline_Debug.log.1 and crashes/");

QString crashTime(long long epochSeconds)
{
    // Twenty characters such as 2025-03-04T09:05:07Z and the terminating zero, up to which
    // fromLatin1() reads.
    char stamp[21];
    CrashReporter::formatCrashTime(epochSeconds, stamp);
    return QString::fromLatin1(stamp);
}

QStringList crashFileNames(const QString& folder)
{
    // QDir matches name patterns without regard to case unless told otherwise; with CaseSensitive,
    // Crash-2099.txt isn't counted as a report.
    return QDir(folder).entryList({"crash-*"}, QDir::Files | QDir::Hidden | QDir::CaseSensitive, QDir::Name);
}

// The child side of the process checks: installs the reporter in the folder
// it is given, then dies the way it is told to. The null store is the point,
// so the undefined-behaviour sanitizer must not stop it first.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crashAsChild(const QString& kind, const QString& dataHome)
{
    const rlimit noCoreFile{0, 0};
    setrlimit(RLIMIT_CORE, &noCoreFile);
    // Has to come before install(), which puts its folder under this path; the parent looks there
    // for the report.
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
    CrashReporter::install();

    if (kind == "std-exception")
        throw std::runtime_error("disk on fire");
    if (kind == "own-exception")
        throw zx_test::ChildFailure();
    if (kind == "int")
        throw 42;
    if (kind == "segfault") {
        // Volatile on both sides, or the compiler drops the store.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    // Serves the "abort" kind, which has no branch of its own, and keeps the function from
    // returning. Were the null store to do nothing, the child would end here and the segfault row
    // would see SIGABRT.
    std::abort();
}

} // namespace

class TestCrashReporter : public QObject {
    Q_OBJECT

public:
    // Has to act before Qt Test reads the arguments, as the switch is none of its own. Given
    // {program, --crash-child, segfault, folder}, at is 1 and 1 + 2 < 4 holds, so both values
    // exist; without the switch at is -1 and the tests run as usual.
    TestCrashReporter()
    {
        const QStringList args = QCoreApplication::arguments();
        const qsizetype at = args.indexOf(QStringLiteral("--crash-child"));
        if (at >= 0 && at + 2 < args.size())
            crashAsChild(args[at + 1], args[at + 2]);
    }

private:
    QTemporaryDir m_dir;

    static QString logFile() { return Logger::shared().logFilePath(); }

private slots:
    void init()
    {
        // Takes the session marker with it, since that lies in this folder; a row is thus a first
        // launch until it calls install().
        QDir(CrashReporter::crashesDirectory()).removeRecursively();
        QCoreApplication::setApplicationVersion(QString());
        Clock::reset();
    }
    void cleanup() { Clock::reset(); }

    void locations()
    {
        QCOMPARE(CrashReporter::crashesDirectory(), AppPaths::applicationSupportDirectory() + "/crashes");
        QCOMPARE(CrashReporter::sessionMarkerURL(), AppPaths::applicationSupportDirectory() + "/crashes/session-open");
    }

    void launchAfterPreviousRun_data()
    {
        QTest::addColumn<QString>("previousRun");
        QTest::addColumn<bool>("warns");
        QTest::newRow("first launch ever") << "none" << false;
        QTest::newRow("after a clean quit") << "clean" << false;
        QTest::newRow("after a crash") << "crash" << true;
        QTest::newRow("after a crash that left a non-empty marker") << "crash-stale-marker" << true;
    }
    void launchAfterPreviousRun()
    {
        QFETCH(QString, previousRun);
        QFETCH(bool, warns);
        const QString marker = CrashReporter::sessionMarkerURL();

        if (previousRun != "none") {
            CrashReporter::install();
            // This process plays the earlier run too. A crash is acted by leaving out
            // markCleanExit(), so the marker stays behind.
            if (previousRun == "clean")
                CrashReporter::markCleanExit();
            if (previousRun == "crash-stale-marker")
                QVERIFY(TestFiles::write(marker, "left over"));
        }
        QCOMPARE(QFile::exists(marker), previousRun.startsWith("crash"));
        QCOMPARE(QFileInfo::exists(CrashReporter::crashesDirectory()), previousRun != "none");

        // The install() above may have written to the same log, so the text is read from this
        // offset on. The offset counts bytes, which is why the log is cut before it is decoded.
        const qint64 logSizeBefore = QFileInfo(logFile()).size();
        CrashReporter::install();

        QVERIFY(QFileInfo(CrashReporter::crashesDirectory()).isDir());
        QVERIFY(QFileInfo(marker).isFile());
        // The 9 bytes of "left over" must be gone: install() empties an old marker instead of
        // keeping its content.
        QCOMPARE(QFileInfo(marker).size(), 0);

        const QString logged = QString::fromUtf8(TestFiles::read(logFile()).mid(logSizeBefore));
        // The warning has to be a whole line of the log, with time, source position, category and
        // function. escape() is needed because the text has brackets and dots, which mean
        // something else in a pattern.
        const QRegularExpression warningLine(
            "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[CrashReporter\\.cpp:\\d+\\] \\[Core\\] install\\(\\): " +
                QRegularExpression::escape(kWarning) + "$",
            QRegularExpression::MultilineOption);
        QCOMPARE(logged.count(kWarning), warns ? 1 : 0);
        QCOMPARE(warningLine.match(logged).hasMatch(), warns);

        CrashReporter::markCleanExit();
        QVERIFY(!QFile::exists(marker));
        // Quitting twice (no marker left) is harmless.
        CrashReporter::markCleanExit();
        QVERIFY(!QFile::exists(marker));
    }

    void pruning_data()
    {
        QTest::addColumn<int>("crashFiles");
        QTest::newRow("none") << 0;
        QTest::newRow("twenty") << 20;
        QTest::newRow("twenty-one") << 21;
        QTest::newRow("twenty-five") << 25;
    }
    void pruning()
    {
        QFETCH(int, crashFiles);
        const QString folder = CrashReporter::crashesDirectory();
        QVERIFY(QDir().mkpath(folder));

        // Times spread over months and years, written newest first, so only
        // the order of the names can tell which ones are oldest.
        QStringList names;
        for (int i = crashFiles - 1; i >= 0; --i) {
            const QString name = "crash-" + crashTime(1'600'000'000LL + i * 3'000'000LL) + ".txt";
            QVERIFY(TestFiles::write(folder + "/" + name, "report"));
            names << name;
        }
        // Near misses that pruning has to leave alone: the prefix in the middle of the name, in
        // other case, and after a dot.
        const QStringList bystanders = {"notes.txt", "old-crash-2020.txt", "Crash-2099.txt", ".crash-2099.tmp"};
        for (const QString& name : bystanders)
            QVERIFY(TestFiles::write(folder + "/" + name, "keep me"));

        CrashReporter::install();

        std::sort(names.begin(), names.end());
        // The names have a fixed width with the largest unit first, so sorted text is sorted time.
        // With 25 files and a maxCrashFiles of 20, the first 5 are dropped; qMax keeps the start
        // at 0 when there are fewer files than the limit.
        const QStringList kept = names.mid(qMax(0, crashFiles - CrashReporter::maxCrashFiles));
        QCOMPARE(crashFileNames(folder), kept);
        for (const QString& name : bystanders)
            QCOMPARE(TestFiles::read(folder + "/" + name), QByteArray("keep me"));
        QVERIFY(QFile::exists(CrashReporter::sessionMarkerURL()));
    }

    void reportText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("reason");
        QTest::addColumn<QStringList>("symbols");
        QTest::addColumn<QString>("expected");
        const QString prefix = "uncaught exception at 2025-03-04T09:05:07Z\nName: ";
        QTest::newRow("all parts") << "2.3.4" << "NSRangeException" << QVariant("index 3 beyond bounds")
                                   << QStringList{"0 frame zero", "1 frame one"}
                                   << "Zephraxis 2.3.4 " + prefix + "NSRangeException\nReason: index 3 beyond bounds\n\n0 frame zero\n1 frame one";
        QTest::newRow("no reason, no version") << "" << "int" << QVariant() << QStringList{"only frame"}
                                               << "Zephraxis ? " + prefix + "int\nReason: -\n\nonly frame";
        QTest::newRow("empty reason is a reason") << "1.0" << "std::exception" << QVariant(QString(""))
                                                  << QStringList{"f"} << "Zephraxis 1.0 " + prefix + "std::exception\nReason: \n\nf";
        QTest::newRow("no symbols, text not ASCII") << "1.0" << "Ошибка" << QVariant("ünïcode")
                                                    << QStringList{} << "Zephraxis 1.0 " + prefix + "Ошибка\nReason: ünïcode\n\n";
    }
    void reportText()
    {
        QFETCH(QString, version);
        QFETCH(QString, name);
        QFETCH(QVariant, reason);
        QFETCH(QStringList, symbols);
        QFETCH(QString, expected);
        QVERIFY(QDir().mkpath(CrashReporter::crashesDirectory()));
        QCoreApplication::setApplicationVersion(version);
        // 12:05:07.900 at UTC+3 is 09:05:07 UTC; the fraction is dropped.
        Clock::setNowProvider([] {
            return QDateTime(QDate(2025, 3, 4), QTime(12, 5, 7, 900), QTimeZone(3 * 3600));
        });

        // A null variant becomes no reason at all, while an empty string is passed on as a reason.
        // The two give different Reason lines.
        CrashReporter::writeCrashReport(name, reason.isNull() ? std::nullopt : std::optional<QString>(reason.toString()),
                                        symbols);

        QCOMPARE(crashFileNames(CrashReporter::crashesDirectory()), QStringList{"crash-2025-03-04T09:05:07Z.txt"});
        QCOMPARE(TestFiles::readText(CrashReporter::crashesDirectory() + "/crash-2025-03-04T09:05:07Z.txt"),
                 expected);
    }

    void sameSecondReplacesAndMissingFolderIsNotCreated()
    {
        Clock::setNowProvider([] { return QDateTime(QDate(2025, 3, 4), QTime(9, 5, 7), Qt::UTC); });
        CrashReporter::writeCrashReport("first", std::nullopt, {});
        QVERIFY(!QFileInfo::exists(CrashReporter::crashesDirectory()));

        QVERIFY(QDir().mkpath(CrashReporter::crashesDirectory()));
        CrashReporter::writeCrashReport("first", std::nullopt, {});
        // Same second, same file name: the second report replaces the first and leaves no other
        // file, hidden ones included.
        CrashReporter::writeCrashReport("second", QString("later"), {});
        const QString path = CrashReporter::crashesDirectory() + "/crash-2025-03-04T09:05:07Z.txt";
        QCOMPARE(QDir(CrashReporter::crashesDirectory()).entryList(QDir::Files | QDir::Hidden), QStringList{"crash-2025-03-04T09:05:07Z.txt"});
        QVERIFY(TestFiles::read(path).contains("Name: second\nReason: later\n"));
    }

    void formatCrashTime_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00Z";
        // 1,735,689,600 is the start of 2025. The remaining 5,389,507 seconds are 62 days, which
        // lead to 4 March, and 32,707 seconds, which are 9 h 5 min 7 s.
        QTest::newRow("example") << qint64(1'741'079'107) << "2025-03-04T09:05:07Z";
        QTest::newRow("leap day 2000") << qint64(951'782'400) << "2000-02-29T00:00:00Z";
        QTest::newRow("leap day 2024, last second") << qint64(1'709'251'199) << "2024-02-29T23:59:59Z";
        QTest::newRow("year end") << qint64(1'735'689'599) << "2024-12-31T23:59:59Z";
        QTest::newRow("2100 is no leap year") << qint64(4'107'542'400) << "2100-03-01T00:00:00Z";
        // Days have to be rounded down: -1 is day -1 with 86,399 seconds. Plain integer division
        // would give day 0 and a remainder of -1.
        QTest::newRow("before the epoch") << qint64(-1) << "1969-12-31T23:59:59Z";
        QTest::newRow("last second of 9999") << qint64(253'402'300'799) << "9999-12-31T23:59:59Z";
    }
    void formatCrashTime()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        QCOMPARE(crashTime(seconds), expected);
        QCOMPARE(crashTime(seconds), QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate));
    }

    void formatCrashTimeAgreesWithQtOverFourCenturies()
    {
        // One instant every 97 days and 3,607 seconds from 1900 to 2300.
        for (qint64 s = -2'208'988'800LL; s < 10'413'792'000LL; s += 97 * 86'400 + 3'607)
            QCOMPARE(crashTime(s), QDateTime::fromSecsSinceEpoch(s, Qt::UTC).toString(Qt::ISODate));
    }

    void crashInChildProcess_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("standard exception") << "std-exception" << "std::runtime_error" << "disk on fire";
        QTest::newRow("own exception type") << "own-exception" << "zx_test::ChildFailure" << "child gave up";
        QTest::newRow("not a std::exception") << "int" << "int" << "-";
        QTest::newRow("segmentation fault") << "segfault" << "SIGSEGV" << "fatal signal 11";
        QTest::newRow("abort") << "abort" << "SIGABRT" << "fatal signal 6";
    }
    void crashInChildProcess()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // A folder for each kind keeps the entry count below at two, whichever rows ran before.
        const QString dataHome = m_dir.filePath(kind);
        QVERIFY(QDir().mkpath(dataHome));

        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--crash-child", kind, dataHome});
        QVERIFY(child.waitForFinished(120'000));
        const QByteArray output = child.readAll();
        // The child must still die from a signal once its report is written; a reporter that ended
        // it with a normal exit would fail here.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, output.constData());

        const QString folder = dataHome + "/Quarvelline/crashes";
        // The report and the marker, which a crash never removes; no
        // half-written file is left behind.
        const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        QCOMPARE(entries.size(), 2);
        // Sorting by name puts the crash- file before session-open, so first() is the report.
        QCOMPARE(entries.last(), QString("session-open"));
        const QString fileName = entries.first();
        const QRegularExpression namePattern("\\Acrash-(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\\.txt\\z");
        const auto nameMatch = namePattern.match(fileName);
        QVERIFY2(nameMatch.hasMatch(), qPrintable(fileName));
        const QDateTime when = QDateTime::fromString(nameMatch.captured(1), Qt::ISODate);
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) < 3600);

        const QString text = TestFiles::readText(folder + "/" + fileName);
        const QStringList lines = text.split('\n');
        QVERIFY2(lines.size() >= 5, qPrintable(text));
        QCOMPARE(lines[0], "Zephraxis 9.8.7 uncaught exception at " + nameMatch.captured(1));
        QCOMPARE(lines[1], "Name: " + name);
        QCOMPARE(lines[2], "Reason: " + reason);
        QCOMPARE(lines[3], QString());
        // A real call stack of the child, joined without a final line feed.
        QVERIFY(!text.endsWith('\n'));
        for (qsizetype i = 4; i < lines.size(); ++i)
            QVERIFY2(!lines[i].isEmpty(), qPrintable(text));
        // The header lines don't contain this name, so it has to come from the stack: the child
        // dies in a call made by this class's constructor.
        QVERIFY2(text.contains("TestCrashReporter"), qPrintable(text));
    }
};

ZX_TEST_MAIN(TestCrashReporter)
#include "TestCrashReporter.moc"
