// The video namespace on real files: the name search over temporary trees
// with links, hidden names, FIFOs and more items than a walk may examine;
// preview copies by hard link or by copy into the video plug-in's folder,
// or by the helper;
// one trim or export at a time per bridge through the real trimmer.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "Bridge/VideoSearch.h"
#include "FakeHelper.h"
#include "Platform/Dispatch.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"
#include "HelperLink/HelperClient.h"
#include "StoredEvents.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QWidget>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int answerTimeoutMs = 60000;
constexpr int trimTimeoutMs = 180000;

// Holds every thread of the global pool, so that work started meanwhile
// waits until release(). The held work uses the two semaphores: it always
// ends before they go, a failed take or an early return included.
class PoolHold {
public:
    ~PoolHold()
    {
        if (m_taken == 0)
            return;
        release();
        (void)Dispatch::waitForGlobalWork(-1);
    }
    bool take()
    {
        for (int i = 0; i < m_size; ++i) {
            Dispatch::globalAsync([this] {
                m_holding.release();
                m_held.acquire();
            });
        }
        m_taken = m_size;
        if (m_holding.tryAcquire(m_size, answerTimeoutMs))
            return true;
        release();
        (void)Dispatch::waitForGlobalWork(-1);
        return false;
    }
    void release()
    {
        m_held.release(m_taken);
        m_taken = 0;
    }

private:
    const int m_size = QThreadPool::globalInstance()->maxThreadCount();
    int m_taken = 0;
    QSemaphore m_held;
    QSemaphore m_holding;
};

using StoredEvents::Answer;

// A bridge that passes every access check, registered under its own id,
// with the whole file system approved for it: what these tests look at is
// how the calls answer inside approved folders.
std::shared_ptr<PluginBridge> trustedBridge(const QString& id)
{
    FolderGrants::shared().save(QStringLiteral("/"));
    FolderGrants::shared().approve(id, QStringLiteral("/"));
    return PluginBridge::create(id, std::nullopt, true);
}

// Starts one call; the answer fills in when it comes.
std::shared_ptr<Answer> start(PluginBridge& bridge, const QString& method, const QJsonObject& args,
                              const QString& nameSpace = QStringLiteral("video"))
{
    auto answer = std::make_shared<Answer>();
    bridge.handleRPC(nameSpace, method, args,
                     [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                         ++answer->replies;
                         answer->error = std::move(error);
                         answer->result = std::move(result);
                     });
    return answer;
}

Answer call(PluginBridge& bridge, const QString& method, const QJsonObject& args, int timeoutMs = answerTimeoutMs,
            const QString& nameSpace = QStringLiteral("video"))
{
    const auto answer = start(bridge, method, args, nameSpace);
    (void)QTest::qWaitFor([&] { return answer->replies > 0; }, timeoutMs);
    return *answer;
}

bool makeFile(const QString& path, const QByteArray& bytes = {})
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && TestFiles::write(path, bytes);
}

bool makeLink(const QString& target, const QString& link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// Empty files "<prefix><n>" made as fast as the file system allows.
bool makeEmptyFiles(const QString& folder, const QString& prefix, int from, int to)
{
    for (int n = from; n < to; ++n) {
        const QByteArray path = QFile::encodeName(folder + u'/' + prefix + QString::number(n));
        const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return false;
        ::close(descriptor);
    }
    return true;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

QJsonObject runSearch(const QJsonObject& args)
{
    const auto search = VideoSearch::fromArguments(args);
    if (const QString* error = std::get_if<QString>(&search))
        return {{"error", *error}};
    // From where the root leads, as the bridge walks it once checked (the
    // root itself when it leads nowhere, which no check lets through).
    const VideoSearch& parsed = std::get<VideoSearch>(search);
    return parsed.run(FolderGrants::resolvedLocation(parsed.root()).value_or(parsed.root()));
}

QStringList paths(const QJsonObject& reply)
{
    QStringList found;
    for (const QJsonValue& entry : reply["results"].toArray())
        found << entry["path"].toString();
    return found;
}

QString previewFolder()
{
    return PluginManager::pluginsDirectory() + QStringLiteral("/video/.preview");
}

} // namespace

class TestVideoNamespace : public QObject {
    Q_OBJECT

    QTemporaryDir m_tree;
    QTemporaryDir m_outside;
    QString m_clip;

    QString inTree(const QString& relative) const { return m_tree.filePath(relative); }

private slots:
    // root/
    //   Movies/           (matches)
    //     Trip.MP4        (matches, 4 bytes)
    //     movies-loop -> .        a link to its own folder: not descended
    //     .hidden.mp4, .secret/movie-in-hidden.mp4
    //   linked-movies -> outside folder holding movie-outside.mp4
    //   movie.fifo        a FIFO: listed, never opened
    //   deep/er/MOVIE.mov
    //   notes.txt, loop-a -> loop-b -> loop-a
    void initTestCase()
    {
        QVERIFY(m_tree.isValid() && m_outside.isValid());
        QVERIFY(makeFile(inTree("Movies/Trip.MP4"), "trip"));
        QVERIFY(makeLink(".", inTree("Movies/movies-loop")));
        QVERIFY(makeFile(inTree("Movies/.hidden.mp4")));
        QVERIFY(makeFile(inTree("Movies/.secret/movie-in-hidden.mp4")));
        QVERIFY(makeFile(m_outside.filePath("movie-outside.mp4")));
        QVERIFY(makeLink(m_outside.path(), inTree("linked-movies")));
        QVERIFY(makeFifo(inTree("movie.fifo")));
        QVERIFY(makeFile(inTree("deep/er/MOVIE.mov"), "0123456789"));
        QVERIFY(makeFile(inTree("notes.txt")));
        QVERIFY(makeLink(inTree("loop-b"), inTree("loop-a")));
        QVERIFY(makeLink(inTree("loop-a"), inTree("loop-b")));

        m_clip = m_outside.filePath(QStringLiteral("clip.mp4"));
        VideoFixtures::Clip clip;
        clip.seconds = 2;
        QString error;
        QVERIFY2(VideoFixtures::make(m_clip, clip, &error), qPrintable(error));
    }

    void searchArguments_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("limit");
        const QString missing = QStringLiteral("Missing root or query");
        QTest::newRow("no root") << QJsonObject{{"query", "a"}} << missing << "" << "" << 0;
        QTest::newRow("relative root") << QJsonObject{{"root", "tmp"}, {"query", "a"}} << missing << "" << "" << 0;
        QTest::newRow("root not text") << QJsonObject{{"root", 1}, {"query", "a"}} << missing << "" << "" << 0;
        QTest::newRow("root with NUL") << QJsonObject{{"root", QStringLiteral("/tmp") + QChar(0)}, {"query", "a"}}
                                       << missing << "" << "" << 0;
        QTest::newRow("no query") << QJsonObject{{"root", "/"}} << missing << "" << "" << 0;
        QTest::newRow("query not text") << QJsonObject{{"root", "/"}, {"query", 3}} << missing << "" << "" << 0;
        QTest::newRow("blank query") << QJsonObject{{"root", "/"}, {"query", " \t\u00a0 "}} << "Empty query" << ""
                                     << "" << 0;
        QTest::newRow("defaults") << QJsonObject{{"root", "/a/./b/../c/"}, {"query", " \tMoV\t "}} << "" << "/a/c"
                                  << "mov" << 300;
        QTest::newRow("line breaks stay") << QJsonObject{{"root", "/"}, {"query", "\nX"}} << "" << "/" << "\nx" << 300;
        QTest::newRow("limit 0") << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", 0}} << "" << "/" << "a" << 1;
        QTest::newRow("limit below 0") << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", -7}} << "" << "/" << "a"
                                       << 1;
        QTest::newRow("limit 10000") << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", 10000}} << "" << "/" << "a"
                                     << 500;
        QTest::newRow("limit 42") << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", 42}} << "" << "/" << "a"
                                  << 42;
        QTest::newRow("fractional limit counts as absent")
            << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", 2.5}} << "" << "/" << "a" << 300;
        QTest::newRow("text limit counts as absent")
            << QJsonObject{{"root", "/"}, {"query", "a"}, {"limit", "5"}} << "" << "/" << "a" << 300;
    }
    void searchArguments()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        const auto search = VideoSearch::fromArguments(args);
        if (!error.isEmpty()) {
            QCOMPARE(std::get<QString>(search), error);
            return;
        }
        QVERIFY(std::holds_alternative<VideoSearch>(search));
        const VideoSearch& parsed = std::get<VideoSearch>(search);
        QTEST(parsed.root(), "root");
        QTEST(parsed.query(), "query");
        QTEST(parsed.limit(), "limit");
    }

    // Files and folders whose names hold the query, case ignored; hidden
    // names and what lies below them never; links listed but never entered,
    // a link to the folder itself included; a FIFO listed without blocking.
    void searchWalksTheTreeWithoutFollowingLinks()
    {
        const QJsonObject reply = runSearch({{"root", m_tree.path() + "/./"}, {"query", "MOVIE"}});
        QCOMPARE(reply["root"].toString(), m_tree.path());
        QCOMPARE(reply["truncated"], QJsonValue(false));
        QStringList found = paths(reply);
        found.sort();
        QCOMPARE(found, QStringList({inTree("Movies"), inTree("Movies/movies-loop"), inTree("deep/er/MOVIE.mov"),
                                     inTree("linked-movies"), inTree("movie.fifo")}));

        QHash<QString, QJsonObject> byPath;
        const QStringList order = paths(reply);
        const QJsonArray results = reply["results"].toArray();
        for (int n = 0; n < results.size(); ++n) {
            const QJsonObject entry = results[n].toObject();
            byPath.insert(entry["path"].toString(), entry);
            // A folder's contents come after the folder.
            QVERIFY(order.indexOf(entry["dir"].toString()) < n);
        }
        QCOMPARE(byPath[inTree("Movies")],
                 QJsonObject({{"name", "Movies"}, {"path", inTree("Movies")}, {"isDirectory", true}, {"ext", ""},
                              {"size", 0}, {"dir", m_tree.path()}}));
        QCOMPARE(byPath[inTree("deep/er/MOVIE.mov")],
                 QJsonObject({{"name", "MOVIE.mov"}, {"path", inTree("deep/er/MOVIE.mov")}, {"isDirectory", false},
                              {"ext", "mov"}, {"size", 10}, {"dir", inTree("deep/er")}}));
        QCOMPARE(byPath[inTree("linked-movies")]["isDirectory"], QJsonValue(false));
        QCOMPARE(byPath[inTree("movie.fifo")]["isDirectory"], QJsonValue(false));
        QCOMPARE(byPath[inTree("movie.fifo")]["ext"], QJsonValue("fifo"));
        QCOMPARE(byPath[inTree("movie.fifo")]["size"], QJsonValue(0));

        // Upper-case extensions come lower-cased.
        const QJsonArray trip = runSearch({{"root", m_tree.path()}, {"query", "trip"}})["results"].toArray();
        QCOMPARE(trip.size(), 1);
        QCOMPARE(trip[0]["ext"], QJsonValue("mp4"));
        QCOMPARE(trip[0]["size"], QJsonValue(4));
    }

    // Roots that cannot be walked give nothing and are not truncated; a
    // root reached through a link is walked.
    void rootsThatCannotBeWalked_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("missing") << inTree("nothing-here") << QStringList();
        QTest::newRow("a file") << inTree("notes.txt") << QStringList();
        QTest::newRow("a FIFO") << inTree("movie.fifo") << QStringList();
        QTest::newRow("a device") << "/dev/zero" << QStringList();
        QTest::newRow("a link loop") << inTree("loop-a") << QStringList();
        QTest::newRow("a link to a folder") << inTree("linked-movies") << QStringList({inTree("linked-movies/movie-outside.mp4")});
    }
    void rootsThatCannotBeWalked()
    {
        QFETCH(QString, root);
        QFETCH(QStringList, found);
        const QJsonObject reply = runSearch({{"root", root}, {"query", "movie"}});
        QCOMPARE(paths(reply), found);
        QCOMPARE(reply["truncated"], QJsonValue(false));
        QCOMPARE(reply["root"].toString(), root);
    }

    // Reaching the limit ends the walk as truncated; a walk that ends by
    // itself with exactly as many matches is not.
    void limitTruncates_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("0 gives one") << 0 << 1 << true;
        QTest::newRow("below the matches") << 9 << 9 << true;
        QTest::newRow("exactly the matches") << 10 << 10 << false;
        QTest::newRow("above the matches") << 11 << 10 << false;
    }
    void limitTruncates()
    {
        QFETCH(int, limit);
        QTemporaryDir folder;
        QVERIFY(makeEmptyFiles(folder.path(), QStringLiteral("clip-"), 0, 10));
        const QJsonObject reply = runSearch({{"root", folder.path()}, {"query", "clip"}, {"limit", limit}});
        QTEST(int(reply["results"].toArray().size()), "count");
        QTEST(reply["truncated"].toBool(), "truncated");
    }

    // 50,000 items are examined at most: a folder of exactly 50,000 (and
    // hidden ones, which do not count) is walked to its end; one more item
    // cuts the walk, though no match was found.
    void examinedItemsAreCapped()
    {
        QTemporaryDir folder;
        QVERIFY(makeEmptyFiles(folder.path(), QStringLiteral("e"), 0, VideoSearch::examinedCap));
        QVERIFY(makeEmptyFiles(folder.path(), QStringLiteral(".hidden-"), 0, 10));
        const QJsonObject args{{"root", folder.path()}, {"query", "nothing-matches"}};
        QCOMPARE(runSearch(args), QJsonObject({{"root", folder.path()}, {"results", QJsonArray()}, {"truncated", false}}));

        QVERIFY(makeEmptyFiles(folder.path(), QStringLiteral("e"), VideoSearch::examinedCap, VideoSearch::examinedCap + 1));
        QCOMPARE(runSearch(args), QJsonObject({{"root", folder.path()}, {"results", QJsonArray()}, {"truncated", true}}));

        const QJsonObject many = runSearch({{"root", folder.path()}, {"query", "E"}, {"limit", 10000}});
        QCOMPARE(many["results"].toArray().size(), VideoSearch::maximumLimit);
        QCOMPARE(many["truncated"], QJsonValue(true));
    }

    // Through the bridge: refusals at once, the walk's reply later; a bridge
    // released before its walk is done gets no reply. The walk waits behind a
    // pool full of held work until the release: a walk this small would
    // otherwise end, now and then on a busy machine, before the release.
    void searchThroughTheBridge()
    {
        const auto bridge = trustedBridge(QStringLiteral("video-search"));
        const Answer refused = call(*bridge, "search", {{"root", "relative"}, {"query", "x"}});
        QCOMPARE(refused.error, std::optional<QString>("Missing root or query"));
        QCOMPARE(call(*bridge, "search", {{"root", "/"}, {"query", "\t"}}).error, std::optional<QString>("Empty query"));

        const Answer found = call(*bridge, "search", {{"root", m_tree.path()}, {"query", "trip"}});
        QVERIFY2(!found.error, qPrintable(found.error.value_or(QString())));
        QCOMPARE(paths(found.object()), QStringList({inTree("Movies/Trip.MP4")}));

        auto gone = trustedBridge(QStringLiteral("video-gone"));
        PoolHold pool;
        if (!pool.take())
            QFAIL("The pool's threads were not all held");
        const auto late = start(*gone, "search", {{"root", m_tree.path()}, {"query", "movie"}});
        PluginBridge::unregister(QStringLiteral("video-gone"));
        gone.reset();
        pool.release();
        QVERIFY(Dispatch::waitForGlobalWork(answerTimeoutMs));
        TestEnvironment::drainMainQueue();
        QCOMPARE(late->replies, 0);
    }

    void previewArguments_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("no path") << QJsonObject{};
        QTest::newRow("empty") << QJsonObject{{"path", ""}};
        QTest::newRow("relative") << QJsonObject{{"path", "clip.mp4"}};
        QTest::newRow("not text") << QJsonObject{{"path", 5}};
        QTest::newRow("with NUL") << QJsonObject{{"path", m_clip + QChar(0) + QStringLiteral(".txt")}};
    }
    void previewArguments()
    {
        QFETCH(QJsonObject, args);
        const auto bridge = trustedBridge(QStringLiteral("video-preview-args"));
        const Answer answer = call(*bridge, "preview", args);
        QCOMPARE(answer.error, std::optional<QString>("Missing or non-absolute path"));
        QVERIFY(!answer.result);
    }

    // A readable file becomes the one preview, named by its lower-cased
    // extension: a hard link on the same file system, a copy across file
    // systems. Each preview empties the folder first.
    void previewLinksOrCopies()
    {
        const auto bridge = trustedBridge(QStringLiteral("video-preview"));
        const QString source = inTree(QStringLiteral("Movies/Trip.MP4"));
        const Answer linked = call(*bridge, "preview", {{"path", source}});
        QCOMPARE(linked.error, std::nullopt);
        QCOMPARE(linked.object(), QJsonObject({{"file", ".preview/preview.mp4"}}));
        const QString preview = previewFolder() + QStringLiteral("/preview.mp4");
        QVERIFY(identity(preview));
        QCOMPARE(identity(preview), identity(source));

        const QString bare = inTree(QStringLiteral("deep/er/no-extension"));
        QVERIFY(makeFile(bare, "bare"));
        QCOMPARE(call(*bridge, "preview", {{"path", bare}}).object(), QJsonObject({{"file", ".preview/preview"}}));
        QCOMPARE(QDir(previewFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"preview"}));

        QTemporaryDir memory(QStringLiteral("/dev/shm/zx-video-XXXXXX"));
        if (!memory.isValid() || identity(memory.path())->device == identity(source)->device)
            QSKIP("no second file system for a copy");
        const QString elsewhere = memory.filePath(QStringLiteral("Other.MOV"));
        QVERIFY(makeFile(elsewhere, "copied bytes"));
        QCOMPARE(call(*bridge, "preview", {{"path", elsewhere}}).object(), QJsonObject({{"file", ".preview/preview.mov"}}));
        QCOMPARE(TestFiles::read(previewFolder() + QStringLiteral("/preview.mov")), QByteArray("copied bytes"));
        QVERIFY(identity(previewFolder() + QStringLiteral("/preview.mov")) != identity(elsewhere));
    }

    // A link put in the preview folder's place is removed by itself: the
    // folder it points to keeps its files.
    void previewFolderLinkLeavesItsTargetAlone()
    {
        const auto bridge = trustedBridge(QStringLiteral("video-preview-link"));
        QTemporaryDir target;
        QVERIFY(makeFile(target.filePath("keep.txt"), "kept"));
        QDir(previewFolder()).removeRecursively();
        QVERIFY(QDir().mkpath(QFileInfo(previewFolder()).absolutePath()));
        QVERIFY(makeLink(target.path(), previewFolder()));

        QCOMPARE(call(*bridge, "preview", {{"path", m_clip}}).object(), QJsonObject({{"file", ".preview/preview.mp4"}}));
        QCOMPARE(TestFiles::read(target.filePath("keep.txt")), QByteArray("kept"));
        QCOMPARE(QDir(target.path()).entryList(QDir::Files), QStringList({"keep.txt"}));
        QVERIFY(!QFileInfo(previewFolder()).isSymLink());
        QCOMPARE(identity(previewFolder() + QStringLiteral("/preview.mp4")), identity(m_clip));
    }

    // Only regular files become previews: a FIFO, a device or a folder is
    // refused at once instead of blocking or copying forever.
    void previewRefusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("FIFO") << inTree("movie.fifo");
        QTest::newRow("device") << "/dev/zero";
        QTest::newRow("folder") << inTree("Movies");
    }
    void previewRefusesWhatIsNoRegularFile()
    {
        QFETCH(QString, path);
        const auto bridge = trustedBridge(QStringLiteral("video-preview-odd"));
        const Answer answer = call(*bridge, "preview", {{"path", path}});
        QVERIFY2(answer.error && answer.error->startsWith("Preview failed: "), qPrintable(answer.error.value_or("none")));
        QVERIFY(!answer.result);
    }

    // A link put on the way after the check, before the worker reads: the
    // listings, the walk and the previews of both namespaces reach nothing
    // behind it. The folder asked for is approved and checked; then, while
    // the worker waits behind a pool full of held work, the folder is moved
    // aside and a link to a folder outside put in its place.
    void linkSwappedInAfterTheCheckReachesNothing_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::newRow("video.listDir") << "video" << "listDir";
        QTest::newRow("files.listDir") << "files" << "listDir";
        QTest::newRow("video.search") << "video" << "search";
        QTest::newRow("video.preview") << "video" << "preview";
        QTest::newRow("files.readPreview") << "files" << "readPreview";
    }
    void linkSwappedInAfterTheCheckReachesNothing()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QTemporaryDir approved;
        QTemporaryDir outside;
        const QString shelf = approved.filePath(QStringLiteral("shelf"));
        QVERIFY(makeFile(shelf + QStringLiteral("/clip.mp4"), "inside bytes"));
        QVERIFY(makeFile(outside.filePath(QStringLiteral("clip.mp4")), "outside bytes"));
        QVERIFY(makeFile(outside.filePath(QStringLiteral("clip-outside.mp4")), "outside bytes"));
        FolderGrants::shared().save(approved.path());
        FolderGrants::shared().approve(QStringLiteral("video-swap"), approved.path());
        const auto bridge = PluginBridge::create(QStringLiteral("video-swap"), std::nullopt, true);
        for (const QString& plugin : {QStringLiteral("files"), QStringLiteral("video")})
            QVERIFY(QDir(PluginManager::pluginsDirectory() + u'/' + plugin + QStringLiteral("/.preview")).removeRecursively());

        QJsonObject args{{"path", shelf}};
        if (method == u"search")
            args = {{"root", shelf}, {"query", "clip"}};
        else if (method.contains(QStringLiteral("review")))
            args = {{"path", shelf + QStringLiteral("/clip.mp4")}};

        PoolHold pool;
        if (!pool.take())
            QFAIL("The pool's threads were not all held");
        const auto answer = start(*bridge, method, args, nameSpace);
        const bool swapped = QFile::rename(shelf, shelf + QStringLiteral("-aside")) && makeLink(outside.path(), shelf);
        pool.release();
        QVERIFY(swapped);
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);

        if (method == u"listDir") {
            QCOMPARE(answer->error, std::nullopt);
            QCOMPARE(answer->object(), QJsonObject({{"denied", true}, {"path", shelf}}));
        } else if (method == u"search") {
            QCOMPARE(answer->error, std::nullopt);
            QCOMPARE(answer->object()["results"].toArray(), QJsonArray());
        } else {
            QVERIFY2(answer->error && answer->error->startsWith(QStringLiteral("Preview failed: ")),
                     qPrintable(answer->error.value_or(QStringLiteral("none"))));
            const QString copy = PluginManager::pluginsDirectory() + u'/' + nameSpace + QStringLiteral("/.preview/preview.mp4");
            QVERIFY(!QFileInfo::exists(copy));
        }
    }

    // A path the application cannot read goes to the helper, which is not
    // running here. A link that leads nowhere leads into no approved
    // folder either: the helper, following it with its own rights, could
    // end up anywhere, so it is refused before.
    void unreadablePreviewWithoutHelper_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("refused");
        QTest::newRow("missing") << inTree("no-such.mp4") << false;
        QTest::newRow("link loop: in no approved folder") << inTree("loop-a") << true;
    }
    void unreadablePreviewWithoutHelper()
    {
        QFETCH(QString, path);
        QFETCH(bool, refused);
        const auto bridge = trustedBridge(QStringLiteral("video-preview-helper"));
        QCOMPARE(call(*bridge, "preview", {{"path", path}}).error,
                 std::optional<QString>(refused ? PluginBridge::folderNotApprovedMessage
                                                : QStringLiteral("Preview unavailable (Helper not running)")));
    }

    // While the helper runs, a path the application cannot read goes to it:
    // the emptied preview folder of the video plug-in is named as where to
    // copy, and the helper's answer completes the call.
    void unreadablePreviewGoesToTheHelper()
    {
        FakeHelper helper;
        helper.writeTokenFile(QStringLiteral("secret\n"));
        helper.filesRead = FakeHelper::FilesRead::silent;
        HelperClient& link = HelperClient::shared();
        link.port = helper.port();
        link.connect();
        QTRY_VERIFY_WITH_TIMEOUT(link.connected(), answerTimeoutMs);

        // Only a bridge bound to a page hears the helper.
        QWidget window;
        const auto bridge = trustedBridge(QStringLiteral("video-helper"));
        bridge->attach(new WebHost(QStringLiteral("video-helper"), &window));
        QVERIFY(makeFile(previewFolder() + QStringLiteral("/stale.mp4")));
        const QString path = inTree(QStringLiteral("no-such.mp4"));
        const auto answer = start(*bridge, "preview", {{"path", path}});
        QTRY_COMPARE_WITH_TIMEOUT(helper.framesOfType("files_read").size(), 1, answerTimeoutMs);
        const QJsonObject request = helper.framesOfType("files_read").first();
        QCOMPARE(request["path"].toString(), path);
        QCOMPARE(request["destDir"].toString(), previewFolder());
        QVERIFY(!QFileInfo::exists(previewFolder() + QStringLiteral("/stale.mp4")));
        QCOMPARE(answer->replies, 0);

        helper.sendFilesReadResult(request["requestId"].toString(), true, QStringLiteral("no-such.mp4"));
        QTRY_COMPARE_WITH_TIMEOUT(answer->replies, 1, answerTimeoutMs);
        QCOMPARE(answer->error, std::nullopt);
        QCOMPARE(answer->object(), QJsonObject({{"file", ".preview/no-such.mp4"}}));
    }

    // While a trim runs, a second trim or export of the same bridge is
    // refused and the first goes on; afterwards the next one is accepted.
    // "export" may leave out the range, "trim" may not.
    void oneTrimAtATime()
    {
        QTemporaryDir folder;
        const QString clip = folder.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(QFile::copy(m_clip, clip));
        const auto bridge = trustedBridge(QStringLiteral("video-trim"));

        const auto first = start(*bridge, "trim", {{"path", clip}, {"start", 0.5}, {"end", 1.5}});
        const Answer second = call(*bridge, "trim", {{"path", clip}, {"start", 0}, {"end", 1}});
        QCOMPARE(second.error, std::optional<QString>("An export is already running"));
        QCOMPARE(call(*bridge, "export", {{"path", clip}}).error, std::optional<QString>("An export is already running"));
        QTRY_COMPARE_WITH_TIMEOUT(first->replies, 1, trimTimeoutMs);
        QCOMPARE(first->error, std::nullopt);
        const QString trimmed = folder.filePath(QStringLiteral("clip.trimmed.mp4"));
        QCOMPARE(first->object(), QJsonObject({{"outputPath", trimmed}, {"mode", "copy"}}));
        QVERIFY(std::abs(VideoFixtures::probe(trimmed).duration - 1) < 0.2);

        QCOMPARE(call(*bridge, "trim", {{"path", clip}}).error, std::optional<QString>("Missing or non-numeric start"));
        const Answer exported = call(*bridge, "export", {{"path", clip}, {"mode", "overwrite"}}, trimTimeoutMs);
        QCOMPARE(exported.error, std::nullopt);
        QCOMPARE(exported.object(),
                 QJsonObject({{"outputPath", clip}, {"mode", "overwrite"}, {"backupPath", clip + QStringLiteral(".bak")}}));
        QCOMPARE(TestFiles::read(clip + QStringLiteral(".bak")), TestFiles::read(m_clip));
    }

    // The trimmer's own text reaches the caller, and the bridge is free
    // again after a failure.
    void trimFailuresAreTheTrimmers()
    {
        const auto bridge = trustedBridge(QStringLiteral("video-trim-fail"));
        const QString missing = inTree(QStringLiteral("gone.mp4"));
        QCOMPARE(call(*bridge, "trim", {{"path", missing}, {"start", 0}, {"end", 1}}, trimTimeoutMs).error,
                 std::optional<QString>(QStringLiteral("File not found: ") + missing));
        // A path with a NUL names no file, though the part before it does:
        // no place at all, so none inside an approved folder.
        const QString withNul = m_clip + QChar(0) + QStringLiteral(".mp4");
        QCOMPARE(call(*bridge, "trim", {{"path", withNul}, {"start", 0}, {"end", 1}}, trimTimeoutMs).error,
                 std::optional<QString>(PluginBridge::folderNotApprovedMessage));
        const QString notVideo = inTree(QStringLiteral("fake.mp4"));
        QVERIFY(makeFile(notVideo, "not a video"));
        const Answer unreadable = call(*bridge, "export", {{"path", notVideo}}, trimTimeoutMs);
        QVERIFY2(unreadable.error && unreadable.error->startsWith("The system media engine cannot read this file"),
                 qPrintable(unreadable.error.value_or("none")));
    }

    // The folder methods are those of the files namespace, with its answers.
    void folderMethodsAnswerAsInFiles_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("home") << "home" << QJsonObject{};
        QTest::newRow("listDir") << "listDir" << QJsonObject{{"path", m_tree.path()}};
        QTest::newRow("listDir without path") << "listDir" << QJsonObject{};
        QTest::newRow("chooseFolder without a page") << "chooseFolder" << QJsonObject{};
    }
    void folderMethodsAnswerAsInFiles()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        const auto bridge = trustedBridge(QStringLiteral("video-folders"));
        const Answer video = call(*bridge, method, args);
        const Answer files = call(*bridge, method, args, answerTimeoutMs, QStringLiteral("files"));
        QCOMPARE(video.replies, 1);
        QVERIFY(video.error || video.result);
        QCOMPARE(video.error, files.error);
        QCOMPARE(video.result, files.result);
    }

    void unknownMethodsAreNamed()
    {
        const auto bridge = trustedBridge(QStringLiteral("video-unknown"));
        QCOMPARE(call(*bridge, "rename", {}).error, std::optional<QString>("Unknown method: video.rename"));
        QCOMPARE(call(*bridge, "Search", {}).error, std::optional<QString>("Unknown method: video.Search"));
    }
};

ZX_TEST_MAIN(TestVideoNamespace)
#include "TestVideoNamespace.moc"
