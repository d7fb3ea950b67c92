// Folder listings as plug-in pages get them, over real temporary trees:
// the order (folders first, then names as the locale sorts them, case
// ignored), the entries' values, links to folders, dangling links and link
// loops, the paths a page may send (relative, "..", NUL, FIFOs, devices),
// folders the system refuses (read as an unprivileged user, since CI runs
// as root) and a folder of 100,000 files.

#include "Bridge/FolderGrants.h"
#include "Bridge/FolderListing.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// 2024-03-01T12:34:56Z
constexpr time_t fixedTime = 1709296496;

bool touchAt(const QString& path, time_t when)
{
    const timeval times[2] = {{when, 0}, {when, 0}};
    return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
}

bool makeLink(const QString& target, const QString& link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// The listing as a bridge reads it: from where the path leads, resolved as
// its check resolves it (the path itself when it leads nowhere, which no
// check lets through).
CallReply readListing(const QString& path)
{
    return FolderListing::read(path, FolderGrants::resolvedLocation(path).value_or(path));
}

QStringList namesOf(const QJsonArray& entries)
{
    QStringList names;
    for (const QJsonValue& entry : entries)
        names << entry[QStringLiteral("name")].toString();
    return names;
}

QJsonObject entryNamed(const QJsonArray& entries, const QString& name)
{
    for (const QJsonValue& entry : entries)
        if (entry[QStringLiteral("name")].toString() == name)
            return entry.toObject();
    return {};
}

QString compact(const QJsonValue& value)
{
    return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                            : QStringLiteral("<not an object>");
}

} // namespace

class TestFolderListing : public QObject {
    Q_OBJECT

    QTemporaryDir m_tree;

    QString at(const QString& relative) const { return m_tree.path() + u'/' + relative; }

    // Runs one test function again as the unprivileged user; false when
    // this process is that user already (the caller goes on in place).
    static bool rerunAsNobody(const QString& function)
    {
        bool canSwitch = false;
        const QStringList nobody = TestEnvironment::asNobody(QCoreApplication::applicationFilePath(), &canSwitch);
        if (!canSwitch) {
            QTest::qSkip("running as root without a way to become an unprivileged user that reaches this test",
                         __FILE__, __LINE__);
            return true;
        }
        if (nobody.isEmpty())
            return false;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(nobody.first(), nobody.mid(1) << QCoreApplication::applicationFilePath() << function);
        if (!child.waitForFinished(60000))
            qFatal("the unprivileged run did not end");
        const QByteArray output = child.readAll();
        const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                            output.contains("PASS   : TestFolderListing::" + function.toUtf8());
        if (!passed)
            QTest::qFail(output.constData(), __FILE__, __LINE__);
        return true;
    }

private slots:
    void initTestCase()
    {
        // The user's locale decides the order of names; these cases are
        // written for English.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(m_tree.isValid());
        for (const char* folder : {"Zeta", "alpha", "\u00c4rger", "sub", "sub/inner"})
            QVERIFY(QDir().mkpath(at(QString::fromUtf8(folder))));
        const QList<QPair<const char*, QByteArray>> files{
            {"apple.TXT", "12345"},      {"Banana.md", "1"},        {"cherry", ""},
            {"\u00c9clair.PDF", "pdf!"}, {"eclair.txt", "txt"},     {"z\u00e8bre.Jpg", "jpeg"},
            {"Zulu.tar.gz", "gz"},       {".hidden", "not shown"},  {"sub/file.MD", "inside"},
        };
        for (const auto& [name, bytes] : files)
            QVERIFY(TestFiles::write(at(QString::fromUtf8(name)), bytes));
        QVERIFY(QDir().mkpath(at(QStringLiteral(".hiddenFolder"))));
        QVERIFY(touchAt(at(QStringLiteral("apple.TXT")), fixedTime));
        QVERIFY(touchAt(at(QStringLiteral("alpha")), fixedTime));
        // Links: to a folder, to a file, to nothing, to itself.
        QVERIFY(makeLink(at(QStringLiteral("sub")), at(QStringLiteral("toFolder"))));
        QVERIFY(makeLink(at(QStringLiteral("apple.TXT")), at(QStringLiteral("toFile.Txt"))));
        QVERIFY(makeLink(at(QStringLiteral("gone")), at(QStringLiteral("dangling.txt"))));
        QVERIFY(makeLink(at(QStringLiteral("loop")), at(QStringLiteral("loop"))));
        QVERIFY(makeFifo(at(QStringLiteral("pipe"))));
    }

    // Folders first, then files, each by name as the locale sorts it with
    // case ignored (accents after their plain letters); hidden items left
    // out; a link counts as what it points to.
    void foldersFirstThenNamesByLocale()
    {
        const CallReply reply = readListing(m_tree.path());
        QVERIFY2(!reply.error, qPrintable(reply.error.value_or(QString())));
        const QJsonObject listing = reply.result->toObject();
        QCOMPARE(listing[QStringLiteral("path")].toString(), m_tree.path());
        QCOMPARE(listing[QStringLiteral("parent")].toString(), QFileInfo(m_tree.path()).path());
        QCOMPARE(namesOf(listing[QStringLiteral("entries")].toArray()),
                 QStringList({"alpha", "\u00c4rger", "sub", "toFolder", "Zeta", "apple.TXT", "Banana.md", "cherry",
                              "dangling.txt", "\u00c9clair.PDF", "eclair.txt", "loop", "pipe", "toFile.Txt",
                              "z\u00e8bre.Jpg", "Zulu.tar.gz"}));
    }

    // What each entry says of its item. "modified": the exact text, "?"
    // for any time of the UTC form with whole seconds, "" for absent.
    void entriesDescribeTheirItems_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<QString>("ext");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("modified");
        const QString fixed = QStringLiteral("2024-03-01T12:34:56Z");
        QTest::newRow("file with an upper-case extension") << "apple.TXT" << false << "txt" << 5 << fixed;
        QTest::newRow("folder") << "alpha" << true << "" << 0 << fixed;
        QTest::newRow("several dots") << "Zulu.tar.gz" << false << "gz" << 2 << "?";
        QTest::newRow("no extension, empty") << "cherry" << false << "" << 0 << "?";
        QTest::newRow("link to a file: the file's") << "toFile.Txt" << false << "txt" << 5 << fixed;
        QTest::newRow("link to a folder") << "toFolder" << true << "" << 0 << "?";
        QTest::newRow("dangling link: nothing known") << "dangling.txt" << false << "txt" << 0 << "";
        QTest::newRow("link loop: nothing known") << "loop" << false << "" << 0 << "";
        QTest::newRow("FIFO: listed, never opened") << "pipe" << false << "" << 0 << "?";
    }
    void entriesDescribeTheirItems()
    {
        QFETCH(QString, name);
        QFETCH(bool, isDirectory);
        QFETCH(QString, ext);
        QFETCH(int, size);
        QFETCH(QString, modified);
        const CallReply reply = readListing(m_tree.path());
        QVERIFY(reply.result);
        QJsonObject entry = entryNamed(reply.result->toObject()[QStringLiteral("entries")].toArray(), name);
        QJsonObject expected{{"name", name}, {"path", at(name)}, {"isDirectory", isDirectory}, {"ext", ext}, {"size", size}};
        if (modified == u"?") {
            const QString given = entry[QStringLiteral("modified")].toString();
            QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")).match(given).hasMatch(),
                     qPrintable(given));
            modified = given;
        }
        if (!modified.isEmpty())
            expected.insert(QStringLiteral("modified"), modified);
        QCOMPARE(compact(entry), compact(expected));
    }

    // The folder path comes back standardised, with its parent; whatever
    // is not an absolute path is refused before anything is read.
    void requestedPaths_data()
    {
        QTest::addColumn<QJsonValue>("path");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("parent");
        QTest::newRow("root: no parent") << QJsonValue("/") << "/" << QString();
        QTest::newRow("trailing slash") << QJsonValue("/tmp/") << "/tmp" << "/";
        QTest::newRow("dot-dot") << QJsonValue("/tmp/../usr") << "/usr" << "/";
        QTest::newRow("dot-dot above the root") << QJsonValue("/../../usr/./lib//") << "/usr/lib" << "/usr";
        QTest::newRow("root's dot-dot") << QJsonValue("/..") << "/" << QString();
        QTest::newRow("relative") << QJsonValue("Documents") << QString() << QString();
        QTest::newRow("relative dot-dot") << QJsonValue("../etc") << QString() << QString();
        QTest::newRow("empty") << QJsonValue("") << QString() << QString();
        QTest::newRow("not text") << QJsonValue(7) << QString() << QString();
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QString() << QString();
    }
    void requestedPaths()
    {
        QFETCH(QJsonValue, path);
        QFETCH(QString, folder);
        QFETCH(QString, parent);
        QJsonObject args;
        if (!path.isUndefined())
            args.insert(QStringLiteral("path"), path);
        const std::optional<QString> requested = FolderListing::requestedFolder(args);
        QCOMPARE(requested.value_or(QString()), folder);
        if (!requested)
            return;
        QCOMPARE(FolderListing::parentOf(*requested).value_or(QString()), parent);
    }

    // Listing the root answers at once and without "parent"; a link to a
    // folder lists the folder under the link's own path.
    void rootAndLinkedFolders()
    {
        const CallReply root = readListing(QStringLiteral("/"));
        QVERIFY(root.result);
        QVERIFY(!root.result->toObject().contains(QStringLiteral("parent")));
        QVERIFY(namesOf(root.result->toObject()[QStringLiteral("entries")].toArray()).contains(QStringLiteral("tmp")));
        QCOMPARE(entryNamed(root.result->toObject()[QStringLiteral("entries")].toArray(), QStringLiteral("tmp"))
                     [QStringLiteral("path")].toString(),
                 QStringLiteral("/tmp"));

        const CallReply linked = readListing(at(QStringLiteral("toFolder")));
        QVERIFY(linked.result);
        const QJsonObject listing = linked.result->toObject();
        QCOMPARE(listing[QStringLiteral("path")].toString(), at(QStringLiteral("toFolder")));
        QCOMPARE(namesOf(listing[QStringLiteral("entries")].toArray()), QStringList({"inner", "file.MD"}));
        QCOMPARE(entryNamed(listing[QStringLiteral("entries")].toArray(), QStringLiteral("file.MD"))
                     [QStringLiteral("path")].toString(),
                 at(QStringLiteral("toFolder/file.MD")));
    }

    // Paths that name no readable folder fail with the system's reason,
    // without blocking on a FIFO or reading a device; a NUL does not cut
    // the path short to name the folder before it.
    void unreadablePathsFail_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing") << at(QStringLiteral("nothing")) << "Cannot read this folder: No such file or directory";
        QTest::newRow("a file") << at(QStringLiteral("apple.TXT")) << "Cannot read this folder: Not a directory";
        QTest::newRow("a FIFO") << at(QStringLiteral("pipe")) << "Cannot read this folder: Not a directory";
        QTest::newRow("/dev/zero") << "/dev/zero" << "Cannot read this folder: Not a directory";
        QTest::newRow("a link loop") << at(QStringLiteral("loop"))
                                     << "Cannot read this folder: Too many levels of symbolic links";
        QTest::newRow("a dangling link") << at(QStringLiteral("dangling.txt"))
                                         << "Cannot read this folder: No such file or directory";
        QTest::newRow("NUL") << m_tree.path() + QChar(0) + QStringLiteral("/sub")
                             << "Cannot read this folder: No such file or directory";
    }
    void unreadablePathsFail()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        const CallReply reply = readListing(path);
        QVERIFY(!reply.result);
        QCOMPARE(reply.error.value_or(QString()), error);
    }

    // A folder the user may not open is answered as denied, not as an
    // error; one that opens but whose items cannot be examined lists them
    // without their attributes. Run as an unprivileged user: root reads
    // everything.
    void refusedFoldersAreDenied()
    {
        if (rerunAsNobody(QStringLiteral("refusedFoldersAreDenied")))
            return;
        QTemporaryDir tree(QStringLiteral("/tmp/zx-folders-XXXXXX"));
        QVERIFY(tree.isValid());
        const QString locked = tree.path() + QStringLiteral("/locked");
        const QString listOnly = tree.path() + QStringLiteral("/listOnly");
        QVERIFY(QDir().mkpath(locked) && QDir().mkpath(listOnly + QStringLiteral("/inner")));
        QVERIFY(TestFiles::write(listOnly + QStringLiteral("/notes.TXT"), "hello"));
        QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(listOnly).constData(), 0444) == 0);
        const auto restore = qScopeGuard([&] {
            ::chmod(QFile::encodeName(locked).constData(), 0700);
            ::chmod(QFile::encodeName(listOnly).constData(), 0700);
        });

        const CallReply denied = readListing(locked);
        QVERIFY(!denied.error);
        QCOMPARE(compact(*denied.result), compact(QJsonObject{{"denied", true}, {"path", locked}}));

        const CallReply listed = readListing(listOnly);
        QVERIFY2(listed.result, qPrintable(listed.error.value_or(QString())));
        const QJsonArray entries = listed.result->toObject()[QStringLiteral("entries")].toArray();
        QCOMPARE(namesOf(entries), QStringList({"inner", "notes.TXT"}));
        QCOMPARE(compact(entryNamed(entries, QStringLiteral("inner"))),
                 compact(QJsonObject{{"name", "inner"}, {"path", listOnly + "/inner"}, {"isDirectory", false},
                                     {"ext", ""}, {"size", 0}}));
        QCOMPARE(entryNamed(entries, QStringLiteral("notes.TXT"))[QStringLiteral("ext")].toString(), QStringLiteral("txt"));
    }

    // A folder of 100,000 files lists every one, in order.
    void hugeFolderListsEverything()
    {
        QTemporaryDir huge;
        QVERIFY(huge.isValid());
        constexpr int count = 100000;
        for (int index = 0; index < count; ++index) {
            const QByteArray path = QFile::encodeName(huge.path() + QStringLiteral("/f%1.bin").arg(index, 6, 10, QChar(u'0')));
            const int file = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            QVERIFY(file >= 0);
            ::close(file);
        }
        const CallReply reply = readListing(huge.path());
        QVERIFY(reply.result);
        const QJsonArray entries = reply.result->toObject()[QStringLiteral("entries")].toArray();
        QCOMPARE(entries.size(), count);
        QCOMPARE(entries.first()[QStringLiteral("name")].toString(), QStringLiteral("f000000.bin"));
        QCOMPARE(entries.last()[QStringLiteral("name")].toString(), QStringLiteral("f099999.bin"));
        QCOMPARE(entries[4242][QStringLiteral("name")].toString(), QStringLiteral("f004242.bin"));
    }
};

ZX_TEST_MAIN(TestFolderListing)
#include "TestFolderListing.moc"
