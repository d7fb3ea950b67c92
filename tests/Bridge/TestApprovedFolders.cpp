// A plug-in reaches the user's files only inside the folders approved for
// it: every files and video call that takes a path follows it (links, "..",
// absolute) and answers outside those folders as refused (a listing with its
// denied result, every other call with the folder-not-approved text),
// logged, without listing, copying, opening or handing anything to the
// helper. Inside, the calls act on where the path leads, never on its text.
// What the file index listed to the page opens wherever it lies. A real page
// under Xvfb, the real helper link to a helper of the test's own, the real
// desktop opener, real folders and links.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "Database/DatabaseManager.h"
#include "Database/FileRecord.h"
#include "FakeHelper.h"
#include "LogMark.h"
#include "Platform/ScriptText.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "TestEnvironment.h"
#include "PluginPageTab.h"
#include "Plugins/PluginManager.h"
#include "HelperLink/FileIndexer.h"
#include "HelperLink/HelperClient.h"
#include "StoredEvents.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

constexpr int answerTimeoutMs = 60000;

using StoredEvents::Answer;

// `ask(id, namespace, method, args)` calls the bridge as any plug-in page
// does; `settled[id]` is how the call ended.
const QByteArray askingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.settled = {};
window.ask = function(id, ns, method, args) {
    quarvelline._send(ns, method, args).then(
        function(value) { window.settled[id] = {value: value}; },
        function(error) { window.settled[id] = {error: error.message}; });
};
window.ready = true;
</script></head><body>asking</body></html>)";

// Approves the folder for the plug-in as a choice on the folder sheet
// leaves it in the user defaults: the folder's bookmark, and the plug-in's
// list of folders.
void approve(const QString& pluginId, const QString& folder)
{
    QVariantMap bookmarks = UserDefaults::shared().dictionary(QStringLiteral("VideoFolderBookmarks")).value_or(QVariantMap());
    bookmarks.insert(folder, folder.toUtf8());
    UserDefaults::shared().set(QStringLiteral("VideoFolderBookmarks"), bookmarks);
    QVariantMap approvals = UserDefaults::shared().dictionary(QStringLiteral("PluginFolderGrants")).value_or(QVariantMap());
    QVariantList folders = approvals.value(pluginId).toList();
    folders.append(folder);
    approvals.insert(pluginId, folders);
    UserDefaults::shared().set(QStringLiteral("PluginFolderGrants"), approvals);
}

QStringList refusalsLogged(const LogMark& mark)
{
    return mark.messages().filter(QStringLiteral("outside its approved folders"));
}

// The desktop as it is, recording what it is asked to open.
class RecordedDesktop final : public Workspace {
public:
    RecordedDesktop() : m_real(Workspace::shared()) { Workspace::install(this); }
    ~RecordedDesktop() override { Workspace::install(nullptr); }
    std::optional<RunningApplication> frontmostApplication() override { return m_real.frontmostApplication(); }
    QList<RunningApplication> runningApplications(const QString& id) override { return m_real.runningApplications(id); }
    bool activate(const RunningApplication& application) override { return m_real.activate(application); }
    void activateOwnWindow(QWidget* window) override { m_real.activateOwnWindow(window); }
    bool openURL(const QUrl& url) override
    {
        openedURLs.append(url);
        return m_real.openURL(url);
    }
    void openApplication(const QString& path, std::function<void(const QString&)> completion) override
    {
        m_real.openApplication(path, std::move(completion));
    }
    QString ownBundleIdentifier() const override { return m_real.ownBundleIdentifier(); }

    QList<QUrl> openedURLs;

private:
    Workspace& m_real;
};

// A menu entry of an application that leaves `marker` behind when started.
bool writeDesktopEntry(const QString& path, const QString& name, const QString& marker)
{
    return QDir().mkpath(QFileInfo(path).path()) &&
           TestFiles::write(path, "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=touch " +
                                      QFile::encodeName(marker) + "\n");
}

void indexRow(const QString& path, const QString& type)
{
    FileRecord row;
    row.id = UUIDString::newString();
    row.path = path;
    row.name = QFileInfo(path).fileName();
    row.ext = QFileInfo(path).suffix();
    row.type = type;
    row.accessCount = 0;
    row.lastAccessed = row.lastModified = QDateTime::currentDateTimeUtc();
    DatabaseManager::shared().dbPool().write([&](Database& db) { FileRecord::upsert(db, row); });
}

std::optional<FileRecord> indexed(const QString& path)
{
    return DatabaseManager::shared().dbPool().read([&](Database& db) { return FileRecord::fetchByPath(db, path); });
}

} // namespace

class TestApprovedFolders : public QObject {
    Q_OBJECT

    FakeHelper m_helper;
    QTemporaryDir m_tree;
    // The approved folder and what lies beside it.
    QString m_granted;
    QString m_outside;

    static std::shared_ptr<Answer> start(PluginBridge& bridge, const QString& nameSpace, const QString& method,
                                         const QJsonObject& args)
    {
        auto answer = std::make_shared<Answer>();
        bridge.handleRPC(nameSpace, method, args, [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
            ++answer->replies;
            answer->error = std::move(error);
            answer->result = std::move(result);
        });
        return answer;
    }

    static QStringList previews(const QString& plugin)
    {
        return QDir(PluginManager::pluginsDirectory() + u'/' + plugin + QStringLiteral("/.preview"))
            .entryList(QDir::Files | QDir::System | QDir::Hidden);
    }

    static QString settled(PluginHostViewController& tab, const QString& id)
    {
        return PluginPageTab::evaluate(tab, QStringLiteral("JSON.stringify(settled[") + ScriptText::string(id) +
                                                QStringLiteral("] || null)"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tree.isValid());
        m_granted = m_tree.path() + QStringLiteral("/granted");
        m_outside = m_tree.path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(m_granted + QStringLiteral("/sub")));
        QVERIFY(QDir().mkpath(m_outside));
        QVERIFY(TestFiles::write(m_granted + QStringLiteral("/inside.mp4"), "inside bytes"));
        QVERIFY(TestFiles::write(m_outside + QStringLiteral("/secret.mp4"), "secret bytes"));
        // Links inside the approved folder that lead out of it.
        QVERIFY(QFile::link(m_outside, m_granted + QStringLiteral("/out")));
        QVERIFY(QFile::link(m_outside + QStringLiteral("/secret.mp4"), m_granted + QStringLiteral("/secret.mp4")));
        // One that leads nowhere (the helper would follow it with rights
        // of its own).
        QVERIFY(QFile::link(m_outside + QStringLiteral("/gone.mp4"), m_granted + QStringLiteral("/dangling.mp4")));
        // And one that stays inside.
        QVERIFY(QFile::link(m_granted + QStringLiteral("/sub"), m_granted + QStringLiteral("/within")));

        m_helper.openSharedLink();
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), answerTimeoutMs);
    }

    void init() { m_helper.clearFrames(); }

    // The files plug-in's own page, with one approved folder: "/", the
    // folder's parent, a folder outside, a link inside it that leads out,
    // and ".." behind such a link are refused and logged, nothing is
    // copied; the folder itself and a file in it still answer.
    void pageCallsStayInsideTheApprovedFolder()
    {
        UserDefaults::shared().remove(QStringLiteral("VideoFolderBookmarks"));
        UserDefaults::shared().remove(QStringLiteral("PluginFolderGrants"));
        approve(QStringLiteral("files"), m_granted);
        auto tab = PluginPageTab::open(QStringLiteral("files"), askingPage, answerTimeoutMs);
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        // A listing outside answers that the folder may not be read, naming
        // it standardised, so the page can offer the folder sheet; every
        // other call says the folder is not approved and how to approve it.
        const auto refused = [](const QString& method, const QJsonObject& args) {
            const QJsonObject settled =
                method == u"listDir"
                    ? QJsonObject{{"value", QJsonObject{{"denied", true}, {"path", QDir::cleanPath(args["path"].toString())}}}}
                    : QJsonObject{{"error", PluginBridge::folderNotApprovedMessage}};
            return QString::fromUtf8(QJsonDocument(settled).toJson(QJsonDocument::Compact));
        };

        const QList<QPair<QString, QJsonObject>> refusedCalls{
            {QStringLiteral("listDir"), {{"path", "/"}}},
            {QStringLiteral("listDir"), {{"path", m_granted + "/.."}}},
            {QStringLiteral("listDir"), {{"path", m_outside}}},
            {QStringLiteral("listDir"), {{"path", m_granted + "/out"}}},
            {QStringLiteral("readPreview"), {{"path", m_outside + "/secret.mp4"}}},
            {QStringLiteral("readPreview"), {{"path", m_granted + "/secret.mp4"}}},
            {QStringLiteral("readPreview"), {{"path", m_granted + "/out/../outside/secret.mp4"}}},
            {QStringLiteral("readPreview"), {{"path", m_granted + "/../outside/secret.mp4"}}},
        };
        LogMark mark;
        for (int index = 0; index < refusedCalls.size(); ++index) {
            const QString id = QStringLiteral("r%1").arg(index);
            PluginPageTab::evaluate(*tab, QStringLiteral("ask(%1, 'files', %2, %3); 0")
                                              .arg(ScriptText::string(id), ScriptText::string(refusedCalls[index].first),
                                                   QString::fromUtf8(QJsonDocument(refusedCalls[index].second).toJson(QJsonDocument::Compact))));
        }
        for (int index = 0; index < refusedCalls.size(); ++index)
            QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("r%1").arg(index)),
                                      refused(refusedCalls[index].first, refusedCalls[index].second), answerTimeoutMs);
        QCOMPARE(refusalsLogged(mark).size(), refusedCalls.size());
        QVERIFY2(refusalsLogged(mark).first().endsWith(QStringLiteral("files.listDir for 'files' outside its approved folders: /")),
                 qPrintable(refusalsLogged(mark).first()));
        QVERIFY(previews(QStringLiteral("files")).isEmpty());
        QVERIFY(m_helper.framesOfType(QStringLiteral("files_read")).isEmpty());

        PluginPageTab::evaluate(*tab, QStringLiteral("ask('in1', 'files', 'listDir', {path: %1}); 0").arg(ScriptText::string(m_granted)));
        PluginPageTab::evaluate(*tab, QStringLiteral("ask('in2', 'files', 'readPreview', {path: %1}); 0")
                                          .arg(ScriptText::string(m_granted + "/inside.mp4")));
        PluginPageTab::evaluate(*tab, QStringLiteral("ask('in3', 'files', 'listDir', {path: %1}); 0")
                                          .arg(ScriptText::string(m_granted + "/within")));
        QTRY_VERIFY_WITH_TIMEOUT(settled(*tab, "in1").startsWith(QStringLiteral("{\"value\":{\"entries\":")), answerTimeoutMs);
        const QJsonObject listing = QJsonDocument::fromJson(settled(*tab, "in1").toUtf8())["value"].toObject();
        QCOMPARE(listing["path"].toString(), m_granted);
        QCOMPARE(listing["entries"].toArray().size(), 6);
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, "in2"), QStringLiteral("{\"value\":{\"file\":\".preview/preview.mp4\"}}"),
                                  answerTimeoutMs);
        QCOMPARE(TestFiles::read(PluginManager::pluginsDirectory() + QStringLiteral("/files/.preview/preview.mp4")),
                 QByteArray("inside bytes"));
        QTRY_VERIFY_WITH_TIMEOUT(settled(*tab, "in3").startsWith(QStringLiteral("{\"value\":{\"entries\":")), answerTimeoutMs);
        QCOMPARE(refusalsLogged(mark).size(), refusedCalls.size());
    }

    // Every call of both namespaces that takes a path, with paths that
    // lead out of the approved folder: the permission error of the call's
    // namespace and mode, one logged refusal, and nothing done (no helper
    // message, no preview, no monitored folder, no listing or walk).
    void everyPathCallIsConfined_data()
    {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("more");

        const QString granted = m_tree.path() + QStringLiteral("/granted");
        const QString outside = m_tree.path() + QStringLiteral("/outside");
        const QList<QPair<QString, QString>> folders{
            {"root", "/"},
            {"parent", granted + "/.."},
            {"absolute outside", outside},
            {"link inside leading out", granted + "/out"},
        };
        const QList<QPair<QString, QString>> files{
            {"absolute outside", outside + "/secret.mp4"},
            {"link inside leading out", granted + "/secret.mp4"},
            {"inside a linked folder that leads out", granted + "/out/secret.mp4"},
            {"up out of the folder", granted + "/../outside/secret.mp4"},
            {"through a link and back up", granted + "/out/../outside/secret.mp4"},
            {"missing, under the parent", granted + "/../nothing/x.mp4"},
            {"link inside leading nowhere", granted + "/dangling.mp4"},
        };
        const QJsonObject range{{"start", 0}, {"end", 1}};
        struct Call {
            const char* nameSpace;
            const char* method;
            const char* key;
            bool folder;
            QJsonObject more;
        };
        const QList<Call> calls{
            {"files", "listDir", "path", true, {}},
            {"files", "addMonitoredDir", "path", true, {}},
            {"files", "removeMonitoredDir", "path", true, {}},
            {"files", "open", "path", false, {}},
            {"files", "reveal", "path", false, {}},
            {"files", "favorite", "path", false, {}},
            {"files", "readPreview", "path", false, {}},
            {"video", "listDir", "path", true, {}},
            {"video", "search", "root", true, {{"query", "secret"}}},
            {"video", "preview", "path", false, {}},
            {"video", "trim", "path", false, range},
            {"video", "export", "path", false, {}},
        };
        for (const Call& call : calls) {
            for (const auto& [name, path] : call.folder ? folders : files) {
                // The trim request itself refuses any "..", before it looks
                // for the file.
                if (QString(call.method) == u"trim" || QString(call.method) == u"export") {
                    if (path.contains(QStringLiteral("..")))
                        continue;
                }
                QTest::addRow("%s.%s, %s", call.nameSpace, call.method, qPrintable(name))
                    << call.nameSpace << call.method << call.key << path << call.more;
            }
        }
    }
    void everyPathCallIsConfined()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QString, key);
        QFETCH(QString, path);
        QFETCH(QJsonObject, more);
        UserDefaults::shared().remove(QStringLiteral("VideoFolderBookmarks"));
        UserDefaults::shared().remove(QStringLiteral("PluginFolderGrants"));
        approve(QStringLiteral("confined"), m_granted);
        FileIndexer::shared().monitoredDirectories = {m_outside};
        QVERIFY(QDir(PluginManager::pluginsDirectory() + QStringLiteral("/files/.preview")).removeRecursively());
        QVERIFY(QDir(PluginManager::pluginsDirectory() + QStringLiteral("/video/.preview")).removeRecursively());
        // Passes every access check: the folders are all that limit it.
        const std::shared_ptr<PluginBridge> bridge = PluginBridge::create(QStringLiteral("confined"), std::nullopt, true);

        QJsonObject args = more;
        args.insert(key, path);
        LogMark mark;
        const auto answer = start(*bridge, nameSpace, method, args);
        QTRY_VERIFY_WITH_TIMEOUT(answer->replies > 0, answerTimeoutMs);
        // Listings and walks name the folder as they read it, cleaned.
        const QString named = method == u"listDir" || method == u"search" ? QDir::cleanPath(path) : path;
        if (method == u"listDir") {
            // The folder may not be read: the page can offer the folder sheet.
            QCOMPARE(answer->error, std::nullopt);
            QCOMPARE(answer->result, std::optional<QJsonValue>(QJsonObject{{"denied", true}, {"path", named}}));
        } else {
            QCOMPARE(answer->error, std::optional<QString>(PluginBridge::folderNotApprovedMessage));
            QVERIFY(!answer->result);
        }
        QCOMPARE(refusalsLogged(mark), QStringList{QStringLiteral("[PluginBridge] Refused %1.%2 for 'confined' outside its approved folders: %3")
                                                       .arg(nameSpace, method, named)});

        // A call inside the folder, after it: once the helper has that one,
        // it would have had anything the refused call sent before.
        const QString inside = m_granted + QStringLiteral("/inside.mp4");
        const auto marker = start(*bridge, QStringLiteral("files"), QStringLiteral("open"), {{"path", inside}});
        QTRY_VERIFY_WITH_TIMEOUT(!m_helper.framesOfType(QStringLiteral("files")).isEmpty(), answerTimeoutMs);
        QCOMPARE(marker->result, std::optional<QJsonValue>(true));
        QCOMPARE(m_helper.framesOfType(QStringLiteral("files")).size(), 1);
        QCOMPARE(m_helper.framesOfType(QStringLiteral("files")).first()["path"].toString(), inside);
        QVERIFY(m_helper.framesOfType(QStringLiteral("files_read")).isEmpty());
        QVERIFY(previews(QStringLiteral("files")).isEmpty());
        QVERIFY(previews(QStringLiteral("video")).isEmpty());
        QCOMPARE(FileIndexer::shared().monitoredDirectories, QStringList{m_outside});
        QCOMPARE(answer->replies, 1);
    }

    // Folders are approved for one plug-in: another plug-in, even one that
    // passes every access check, and a bookmark kept from before plug-ins
    // were recorded with it, approve nothing. The plug-in it was approved
    // for lists it and what lies inside, through links that stay inside too.
    void approvalsBelongToOnePlugin()
    {
        UserDefaults::shared().remove(QStringLiteral("PluginFolderGrants"));
        UserDefaults::shared().set(QStringLiteral("VideoFolderBookmarks"), QVariantMap{{m_granted, m_granted.toUtf8()}});
        const std::shared_ptr<PluginBridge> owner = PluginBridge::create(QStringLiteral("owner"), std::nullopt, true);
        const std::shared_ptr<PluginBridge> stranger = PluginBridge::create(QStringLiteral("stranger"), std::nullopt, true);
        const auto listed = [](PluginBridge& bridge, const QString& nameSpace, const QString& path) {
            const auto answer = start(bridge, nameSpace, QStringLiteral("listDir"), {{"path", path}});
            (void)QTest::qWaitFor([&] { return answer->replies > 0; }, answerTimeoutMs);
            return *answer;
        };
        const std::optional<QJsonValue> denied = QJsonObject{{"denied", true}, {"path", m_granted}};
        QCOMPARE(listed(*owner, QStringLiteral("video"), m_granted).result, denied);

        approve(QStringLiteral("owner"), m_granted);
        for (const QString& nameSpace : {QStringLiteral("files"), QStringLiteral("video")}) {
            QCOMPARE(listed(*owner, nameSpace, m_granted).object()["path"].toString(), m_granted);
            QCOMPARE(listed(*owner, nameSpace, m_granted + QStringLiteral("/within")).object()["path"].toString(),
                     m_granted + QStringLiteral("/within"));
            QCOMPARE(listed(*owner, nameSpace, m_granted + QStringLiteral("/sub/..")).object()["path"].toString(), m_granted);
            QCOMPARE(listed(*stranger, nameSpace, m_granted).result, denied);
        }
        // The approval lasts only while the folder's bookmark is kept.
        UserDefaults::shared().remove(QStringLiteral("VideoFolderBookmarks"));
        QCOMPARE(listed(*owner, QStringLiteral("video"), m_granted).result, denied);
    }

    // The files plug-in's own page, with one approved folder that holds a
    // link deeper inside it, as "latest" folders do: "latest/../.." is
    // inside the folder for the system and outside it as text. Open,
    // reveal, the preview through the helper, favourite and the monitored
    // folders act on where the system finds it leads, never outside; the
    // listing of such a path is answered as denied. Then, without the helper,
    // the real desktop opener: a menu entry outside reached that way is never
    // started and the call answers an error, while the ones the file index
    // listed to the page start, a listed entry that is a link to one
    // elsewhere included (opened where it is listed, by the helper too).
    void linkDeeperInsideTakesNothingOut()
    {
        const QString photos = m_tree.path() + QStringLiteral("/photos");
        const QString latest = photos + QStringLiteral("/2024/12/a/b");
        QVERIFY(QDir().mkpath(latest));
        QVERIFY(TestFiles::write(latest + QStringLiteral("/pic.jpg"), "picture"));
        QVERIFY(QFile::link(latest, photos + QStringLiteral("/latest")));
        const QString place = *FolderGrants::resolvedLocation(photos);
        // "latest/../.." is photos/2024/12 for the system, the test's tree
        // as text.
        const QString secret = photos + QStringLiteral("/latest/../../outside/secret.mp4");
        const QString secretLeadsTo = place + QStringLiteral("/2024/12/outside/secret.mp4");
        QCOMPARE(QDir::cleanPath(secret), m_outside + QStringLiteral("/secret.mp4"));
        indexRow(m_outside + QStringLiteral("/secret.mp4"), QStringLiteral("file"));
        indexRow(place + QStringLiteral("/2024/12/a/b/pic.jpg"), QStringLiteral("file"));
        UserDefaults::shared().remove(QStringLiteral("VideoFolderBookmarks"));
        UserDefaults::shared().remove(QStringLiteral("PluginFolderGrants"));
        approve(QStringLiteral("files"), photos);
        FileIndexer::shared().monitoredDirectories = {m_outside};
        QVERIFY(QDir(PluginManager::pluginsDirectory() + QStringLiteral("/files/.preview")).removeRecursively());
        auto tab = PluginPageTab::open(QStringLiteral("files"), askingPage, answerTimeoutMs);
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const auto ask = [&](const QString& id, const QString& method, const QJsonObject& args) {
            PluginPageTab::evaluate(*tab, QStringLiteral("ask(%1, 'files', %2, %3); 0")
                                              .arg(ScriptText::string(id), ScriptText::string(method),
                                                   QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
        };
        const auto answered = [&](const QString& id) {
            (void)QTest::qWaitFor([&] { return settled(*tab, id) != u"null"; }, answerTimeoutMs);
            return QJsonDocument::fromJson(settled(*tab, id).toUtf8()).object();
        };

        ask("open", "open", {{"path", secret}});
        ask("reveal", "reveal", {{"path", secret}});
        ask("preview", "readPreview", {{"path", secret}});
        ask("favorite outside", "favorite", {{"path", secret}});
        ask("favorite", "favorite", {{"path", photos + QStringLiteral("/latest/pic.jpg")}});
        ask("monitor", "addMonitoredDir", {{"path", photos + QStringLiteral("/latest/../../outside")}});
        ask("unmonitor", "removeMonitoredDir", {{"path", photos + QStringLiteral("/latest/../../outside")}});
        ask("list", "listDir", {{"path", photos + QStringLiteral("/latest/../..")}});

        QCOMPARE(answered("open"), QJsonObject({{"value", true}}));
        QCOMPARE(answered("reveal"), QJsonObject({{"value", true}}));
        QVERIFY(answered("preview").contains(QStringLiteral("error")));
        QCOMPARE(answered("favorite outside"), QJsonObject({{"error", "File not found in index"}}));
        QCOMPARE(answered("favorite"), QJsonObject({{"value", QJsonObject{{"isFavorite", true}}}}));
        QCOMPARE(answered("monitor"), QJsonObject({{"value", true}}));
        QCOMPARE(answered("unmonitor"), QJsonObject({{"value", true}}));
        QCOMPARE(answered("list"), QJsonObject({{"value", QJsonObject{{"denied", true}, {"path", m_tree.path()}}}}));

        // The helper was handed where the path leads, inside the folder.
        QStringList handed;
        for (const QJsonObject& frame : m_helper.framesOfType(QStringLiteral("files")) + m_helper.framesOfType(QStringLiteral("files_read")))
            handed << frame["path"].toString();
        QCOMPARE(handed, QStringList({secretLeadsTo, secretLeadsTo, secretLeadsTo}));
        QVERIFY(previews(QStringLiteral("files")).isEmpty());
        QCOMPARE(indexed(m_outside + QStringLiteral("/secret.mp4"))->isFavorite, false);
        QCOMPARE(indexed(place + QStringLiteral("/2024/12/a/b/pic.jpg"))->isFavorite, true);
        QCOMPARE(indexed(m_outside + QStringLiteral("/secret.mp4"))->accessCount, qint64(0));
        QCOMPARE(FileIndexer::shared().monitoredDirectories, QStringList{m_outside});

        // The application menus of the test's own data folder hold one entry
        // the page reaches only by "latest/../..", one the file index lists
        // to it, and one listed that is a link to an entry elsewhere, as
        // Flatpak exports its applications.
        const QString applications = QFile::decodeName(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/applications");
        const QString started = m_tree.path() + QStringLiteral("/started-");
        QVERIFY(writeDesktopEntry(applications + QStringLiteral("/zx-outside.desktop"), "Outside", started + "outside"));
        QVERIFY(writeDesktopEntry(applications + QStringLiteral("/zx-listed.desktop"), "Listed", started + "listed"));
        indexRow(applications + QStringLiteral("/zx-listed.desktop"), QStringLiteral("app"));
        const QString linkedEntry = applications + QStringLiteral("/zx-linked.desktop");
        const QString exported = m_tree.path() + QStringLiteral("/exports/zx-linked.desktop");
        QVERIFY(writeDesktopEntry(exported, "Linked", started + "linked"));
        QVERIFY(QFile::link(exported, linkedEntry));
        indexRow(linkedEntry, QStringLiteral("app"));
        ask("search linked", "search", {{"query", "zx-linked"}});
        const QJsonArray linkedRows = answered("search linked")["value"].toArray();
        QCOMPARE(linkedRows.size(), 1);
        QCOMPARE(linkedRows[0].toObject()["path"].toString(), linkedEntry);
        // The helper is handed the row as the index holds it, not its target.
        m_helper.clearFrames();
        ask("hand linked", "open", {{"path", linkedEntry}});
        QCOMPARE(answered("hand linked"), QJsonObject({{"value", true}}));
        QCOMPARE(m_helper.framesOfType(QStringLiteral("files")).size(), 1);
        QCOMPARE(m_helper.framesOfType(QStringLiteral("files")).first()["path"].toString(), linkedEntry);

        // The real opener.
        m_helper.close();
        QTRY_VERIFY_WITH_TIMEOUT(!HelperClient::shared().connected(), answerTimeoutMs);
        // Four levels up from photos/2024/12/a/b is photos for the system;
        // as text it is the test's root, which holds the data folder.
        QCOMPARE(QFileInfo(m_tree.path()).path(), TestEnvironment::root() + QStringLiteral("/tmp"));
        const QString outsideEntry = photos + QStringLiteral("/latest/../../../../data/applications/zx-outside.desktop");
        QCOMPARE(QDir::cleanPath(outsideEntry), applications + QStringLiteral("/zx-outside.desktop"));
        QVERIFY(FolderGrants::shared().approvedLocation(QStringLiteral("files"), outsideEntry));
        RecordedDesktop desktop;
        ask("launch outside", "open", {{"path", outsideEntry}});
        // Nothing starts there, and the call says so.
        QVERIFY2(answered("launch outside").contains(QStringLiteral("error")),
                 qPrintable(QJsonDocument(answered("launch outside")).toJson()));
        ask("search", "search", {{"query", "zx-listed"}});
        const QJsonArray rows = answered("search")["value"].toArray();
        QCOMPARE(rows.size(), 1);
        ask("launch listed", "open", {{"path", rows[0]["path"].toString()}});
        QCOMPARE(answered("launch listed"), QJsonObject({{"value", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started + "listed"), answerTimeoutMs);
        // The linked entry starts from where the index lists it.
        ask("launch linked", "open", {{"path", linkedEntry}});
        QCOMPARE(answered("launch linked"), QJsonObject({{"value", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started + "linked"), answerTimeoutMs);
        QVERIFY(!QFileInfo::exists(started + "outside"));
        QCOMPARE(desktop.openedURLs.size(), 2);
        QCOMPARE(desktop.openedURLs[0], QUrl::fromLocalFile(applications + QStringLiteral("/zx-listed.desktop")));
        QCOMPARE(desktop.openedURLs[1], QUrl::fromLocalFile(linkedEntry));

        QVERIFY(m_helper.listen());
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), answerTimeoutMs);
    }
};

ZX_TEST_MAIN(TestApprovedFolders)
#include "TestApprovedFolders.moc"
