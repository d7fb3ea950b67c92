// The assistant's session workspaces through the claude namespace, on the
// test process's migrated database and its private application folder:
// folders made from session ids, files reached only inside the session's
// workspace however the assistant links things, the generated CLAUDE.md,
// the attach panel and the sharing picker over the page's window.

#include "BuildTree.h"
#include "Bridge/AssistantWorkspace.h"
#include "Bridge/ClaudeNamespace.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/ShareMenu.h"
#include "LogMark.h"
#include "Platform/AppPaths.h"
#include "Platform/WebHost.h"
#include "Plugins/ScopeStore.h"
#include "RecordingWindowLevel.h"
#include "StoredEvents.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace StoredEvents;

namespace {

// An upper limit for a single wait; a wait ends as soon as its condition holds, so passing cases
// do not pay for it.
constexpr int answerTimeoutMs = 20000;
// The opening of every generated guide, compared character by character, including the blank line
// at its end. A workspace without files has this text as its whole guide.
const QString header = QStringLiteral("# Session Workspace\n\n"
                                      "This is an isolated workspace for this chat session.\n"
                                      "All attached files are available in the current directory.\n\n");

// mkpath succeeds for folders that already exist; when it fails, the write is not tried and the
// result is false.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && TestFiles::write(path, bytes);
}

// The target comes first, as in QFile::link. It fails when something already stands at `path`, but
// the target does not have to exist. unistd.h declares a link() as well; the QString arguments
// select this one.
bool link(const QString& target, const QString& path)
{
    return QFile::link(target, path);
}

// Looks at the item itself, so a link whose target is missing still counts as a link.
bool isLink(const QString& path)
{
    return QFileInfo(path).isSymLink();
}

// Everything under the folder, links listed and not followed:
// "relative path=content" for files, "relative path->target" for links.
QStringList snapshot(const QString& folder)
{
    // Hidden items are listed too, and the System filter brings in pipes and broken links. Without
    // it, something left behind by a wrong write could go unnoticed when two snapshots are
    // compared.
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString name = QDir(folder).relativeFilePath(info.filePath());
        // The link test has to come first, because isDir() follows links and would report a link
        // to a folder as a folder.
        if (info.isSymLink())
            entries << name + "->" + info.symLinkTarget();
        else if (info.isDir())
            entries << name + "/";
        else
            entries << name + "=" + QString::fromUtf8(TestFiles::read(info.filePath()));
    }
    // The iterator promises no order. The outside folder as init leaves it gives "folder/",
    // "folder/kept.txt=kept" and "secret.txt=outside secret".
    entries.sort();
    return entries;
}

QStringList names(const QJsonArray& entries)
{
    QStringList result;
    for (const QJsonValue& entry : entries)
        result << entry["name"].toString();
    result.sort();
    return result;
}

// The attached-file lines of a guide in name order, the file systems'
// listing orders differ.
QString withItemsSorted(const QString& guide)
{
    // The item lines start two lines below the heading, after the heading itself and a blank line.
    // In a guide with the usual header the heading is at index 5, so the items start at 7.
    QStringList lines = guide.split(u'\n');
    const qsizetype first = lines.indexOf(QStringLiteral("## Attached Files")) + 2;
    qsizetype end = first;
    while (end < lines.size() && lines[end].startsWith(QStringLiteral("- `")))
        ++end;
    // A guide without the heading gives indexOf -1 and so `first` 1; nothing is sorted then, and
    // the text comes back as it was.
    if (first >= 2)
        std::sort(lines.begin() + first, lines.begin() + end);
    return lines.join(u'\n');
}

} // namespace

// Most cases send a method by name through a bridge's handleRPC, wait for the one reply, and then
// look at the disk. init lays out a new workspace for each case and data row, always with the same
// files and links, and rebuilds the folder outside it, so a case may damage both. Workspaces of
// earlier cases stay under the root, which is why cases that use a fixed name there have to deal
// with what may already be at it.
class TestAssistantWorkspaces : public QObject {
    Q_OBJECT

    std::shared_ptr<PluginBridge> m_claude;
    // Outside every workspace: a folder with a secret and a folder of its own.
    QTemporaryDir m_outside;
    // The file outside that the workspace's `secret` link points to. A case that must not reach it
    // compares its content or a snapshot of the folder around it.
    QString m_secret;
    // The case's workspace, and its session's id.
    QString m_workspace;
    // Added to a call by the shorter `call` when the case names no session itself.
    QString m_sessionId;
    // Raised before it is used, so the first workspace is case-1 and the name case-0 stays free
    // for the neighbouring folder in the link cases.
    int m_cases = 0;

    static QString root() { return AssistantWorkspace::root(); }

    Answer call(PluginBridge& bridge, const QString& method, const QJsonObject& args)
    {
        // The answer is shared with the callback, so a reply that comes only after the wait has
        // given up still writes into live memory. The caller gets a copy, with `replies` 0 if
        // nothing came in time.
        auto answer = std::make_shared<Answer>();
        bridge.handleRPC(QStringLiteral("claude"), method, args,
                         [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                             ++answer->replies;
                             answer->error = std::move(error);
                             answer->result = std::move(result);
                         });
        (void)QTest::qWaitFor([&] { return answer->replies > 0; }, answerTimeoutMs);
        // One more turn of the event loop lets a second reply that is already queued be counted,
        // so a check for exactly one reply means something.
        QTest::qWait(0);
        return *answer;
    }
    Answer call(const QString& method, QJsonObject args = {})
    {
        // Only a missing key is filled in. Cases about a missing session id must therefore use the
        // overload that takes a bridge, which passes the arguments on untouched.
        if (!args.contains("sessionId"))
            args.insert("sessionId", m_sessionId);
        return call(*m_claude, method, args);
    }

    // A session row recording `workspaceDir` (any JSON value) in its
    // metadata; its id.
    static QString session(const QJsonValue& workspaceDir, const QString& channel = QStringLiteral("claude.sessions"))
    {
        // An undefined value leaves the key out, which is the "absent" case; any other value is
        // stored as given, even a number. On another channel the row has the same metadata but is
        // not a session.
        QJsonObject metadata{{"title", "chat"}};
        if (!workspaceDir.isUndefined())
            metadata.insert("workspaceDir", workspaceDir);
        return storeEvent(channel, QString(), metadata).id;
    }

    // A page in a window with the assistant's bridge, as its tab holds them.
    struct Page {
        // The order of the members matters: the host is given the window, so the window has to be
        // built first, and the constructor attaches the bridge once all three exist. On
        // destruction the bridge reference is dropped first and the window last.
        QWidget window;
        WebHost* host = new WebHost(QStringLiteral("claude-test"), &window);
        std::shared_ptr<PluginBridge> bridge = PluginBridge::create(QStringLiteral("claude"), std::nullopt, false);
        Page() { bridge->attach(host); }
    };

    QFileDialog* attachPanel(QWidget& window)
    {
        // The panel opens some time after the call, so it is looked for again and again until it
        // exists and is visible. nullptr means that it did not show in time.
        QFileDialog* panel = nullptr;
        if (!QTest::qWaitFor([&] { return (panel = window.findChild<QFileDialog*>()) && panel->isVisible(); },
                             answerTimeoutMs))
            return nullptr;
        return panel;
    }

    // A pickFiles call on the page's bridge whose panel `choose` answers;
    // the call's answer.
    Answer pick(Page& page, const std::function<void(QFileDialog*)>& choose)
    {
        auto answer = std::make_shared<Answer>();
        // handleRPC comes back while the panel is still open, so the test can go on to find and
        // answer it. The reply comes only after `choose` has accepted or rejected the panel.
        page.bridge->handleRPC("claude", "pickFiles", {{"sessionId", m_sessionId}},
                               [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                                   ++answer->replies;
                                   answer->error = std::move(error);
                                   answer->result = std::move(result);
                               });
        QFileDialog* panel = attachPanel(page.window);
        // An answer with 0 replies and an error text of its own, so a panel that never opened
        // cannot be mistaken for a reply from the bridge.
        if (!panel)
            return {QStringLiteral("no panel"), std::nullopt, 0};
        choose(panel);
        (void)QTest::qWaitFor([&] { return answer->replies > 0; }, answerTimeoutMs);
        QTest::qWait(0);
        return *answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_outside.isValid());
        // This bridge is never attached to a page. Calls that need a window therefore fail on it,
        // and several cases make use of that.
        m_claude = PluginBridge::create(QStringLiteral("claude"), std::nullopt, false);
    }

    // A workspace with a file, a subfolder and the links the assistant
    // could make, and outside it a folder the links point at.
    void init()
    {
        // Rows and grants outlive a single case in the process-wide stores. Without this, a grant
        // to "weather" from one row of the access table would let the next row through.
        clearEvents();
        ScopeStore::shared().revokeAll(ScopeSubject::plugin("weather"));
        // removeRecursively deletes the folder itself as well, so it is made again at the same
        // path, the one QTemporaryDir still manages.
        QDir(m_outside.path()).removeRecursively();
        QDir().mkpath(m_outside.path());
        m_secret = m_outside.filePath("secret.txt");
        QVERIFY(writeFile(m_secret, "outside secret"));
        QVERIFY(writeFile(m_outside.filePath("folder/kept.txt"), "kept"));

        // A new name for every case and data row, so leftovers of an earlier one cannot affect the
        // listing or the guide.
        m_workspace = root() + "/case-" + QString::number(++m_cases);
        QVERIFY(writeFile(m_workspace + "/x.txt", "inside x"));
        QVERIFY(writeFile(m_workspace + "/sub/y.txt", "inside y"));
        // Four kinds of link: to a folder outside, to a file outside, to a file inside, and one
        // that points at itself and can never be resolved.
        QVERIFY(link(m_outside.filePath("folder"), m_workspace + "/out"));
        QVERIFY(link(m_secret, m_workspace + "/secret"));
        QVERIFY(link(m_workspace + "/x.txt", m_workspace + "/inner"));
        QVERIFY(link(m_workspace + "/loop", m_workspace + "/loop"));
        m_sessionId = session(m_workspace);
    }

    // Folders are named by the id's last part; an id whose last part names
    // no folder creates nothing.
    void createWorkspace_data()
    {
        QTest::addColumn<QJsonValue>("sessionId");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("error");
        const QString failure = QStringLiteral("Failed to create workspace: ");
        // Only the text after the last slash names the folder: "abc/def" gives "def". Quotes and
        // spaces are kept as they are.
        QTest::newRow("plain id") << QJsonValue("abc") << "abc" << "";
        QTest::newRow("last part of a path") << QJsonValue("abc/def") << "def" << "";
        QTest::newRow("odd characters") << QJsonValue("a b'c\"") << "a b'c\"" << "";
        // The last part is empty here, as it is for "abc/". Were it accepted, the workspace would
        // be the root itself, and "." would lead to the same place.
        QTest::newRow("empty") << QJsonValue("") << "" << failure;
        QTest::newRow("trailing slash") << QJsonValue("abc/") << "" << failure;
        QTest::newRow("dot") << QJsonValue(".") << "" << failure;
        QTest::newRow("dot dot") << QJsonValue("..") << "" << failure;
        QTest::newRow("ends in dot dot") << QJsonValue("a/b/..") << "" << failure;
        // The NUL is added as a QChar because a string literal handed over as a plain pointer
        // would end there and leave only "ab".
        QTest::newRow("NUL") << QJsonValue(QString("ab") + QChar(0) + "c") << "" << failure;
        // An undefined value stands for leaving the argument out, and the test does not put it
        // into the call.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "" << "Missing sessionId";
        QTest::newRow("not text") << QJsonValue(12) << "" << "Missing sessionId";
    }
    void createWorkspace()
    {
        QFETCH(QJsonValue, sessionId);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        // The root's parent is listed as well as the root, since an id of ".." would create its
        // folder or guide there.
        const QStringList before = QDir(root() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QStringList workspacesBefore = QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QJsonObject args;
        if (!sessionId.isUndefined())
            args.insert("sessionId", sessionId);

        // The overload with a bridge is needed here: the other one would supply the case's session
        // id in the rows that leave it out.
        const Answer answer = call(*m_claude, "createWorkspace", args);
        QCOMPARE(answer.replies, 1);
        if (!error.isEmpty()) {
            QVERIFY2(answer.error && answer.error->startsWith(error), qPrintable(answer.error.value_or("none")));
            // After the prefix a reason must follow, so the error has to be longer than the
            // prefix. "Missing sessionId" is a complete text and is exempt.
            QVERIFY(answer.error->size() > error.size() || error == u"Missing sessionId");
            QVERIFY(!answer.result);
            QCOMPARE(QDir(root() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
            QCOMPARE(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), workspacesBefore);
            // For "." and ".." the guide would have landed in one of these two places.
            QVERIFY(!QFile::exists(root() + "/CLAUDE.md"));
            QVERIFY(!QFile::exists(root() + "/../CLAUDE.md"));
            return;
        }
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or("")));
        const QString path = root() + "/" + folder;
        QCOMPARE(answer.object(), QJsonObject({{"workspaceDir", path}}));
        QVERIFY(QFileInfo(path).isDir());
        // A new workspace holds no files yet, so its guide is the header alone, without a list of
        // attached files.
        QCOMPARE(TestFiles::readText(path + "/CLAUDE.md"), header);
    }

    // A second create answers the same folder and regenerates the guide
    // with the files now there, keeping what the assistant wrote from its
    // "## Progress" line on.
    void createAgainKeepsTheProgressSection()
    {
        const QJsonObject args{{"sessionId", "session/again"}};
        const Answer first = call(*m_claude, "createWorkspace", args);
        const QString path = first.object()["workspaceDir"].toString();
        QCOMPARE(path, root() + "/again");
        // Replaces the generated guide with one that has a section before the progress line. The
        // second create must drop "## Notes" and keep everything from "## Progress" on.
        QVERIFY(writeFile(path + "/CLAUDE.md", (header + "## Notes\nmine\n## Progress\n- read the file\n").toUtf8()));
        QVERIFY(writeFile(path + "/data.csv", "a,b\n"));

        const Answer second = call(*m_claude, "createWorkspace", args);
        QCOMPARE(second.object(), first.object());
        // The four bytes "a,b\n" give the size text "4 B". The guide does not list itself among
        // the attached files.
        QCOMPARE(TestFiles::readText(path + "/CLAUDE.md"),
                 header + "## Attached Files\n\n- `data.csv` (4 B)\n\n## Progress\n- read the file\n");
    }

    // A link in the workspaces root with a session's folder name would put
    // the workspace, and its guide, wherever it points.
    void createRefusesALinkInTheRoot()
    {
        QVERIFY(link(m_outside.path(), root() + "/elsewhere"));
        // The snapshot holds names and contents, so a guide written through the link would show up
        // as one more entry.
        const QStringList outside = snapshot(m_outside.path());

        const Answer answer = call(*m_claude, "createWorkspace", {{"sessionId", "elsewhere"}});
        QVERIFY2(answer.error && answer.error->startsWith("Failed to create workspace: "),
                 qPrintable(answer.error.value_or("none")));
        QCOMPARE(snapshot(m_outside.path()), outside);
    }

    // Which recorded workspace a session has: the stored path inside the
    // root, as written and as its links lead; anything else is none.
    void sessionWorkspace_data()
    {
        QTest::addColumn<QJsonValue>("workspaceDir");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("logged");
        const QString sessions = QStringLiteral("claude.sessions");
        // Qt Test fills the table before init runs for a row, so the row's workspace path is not
        // known yet. "<ws>" and "<root>" hold its place until the test replaces them.
        QTest::newRow("inside") << QJsonValue("<ws>") << sessions << true << false;
        QTest::newRow("the root itself") << QJsonValue("<root>") << sessions << true << false;
        QTest::newRow("climbs out") << QJsonValue("<root>/../outside") << sessions << false << true;
        // Comparing the start of the text alone would let this one in: "<root>-x/a" begins with
        // the root's name but is a different folder beside it.
        QTest::newRow("a sibling with the root's name as prefix") << QJsonValue("<root>-x/a") << sessions << false << true;
        // As text this lies inside the root; only following the link shows that it leads outside.
        QTest::newRow("a link in the root to outside") << QJsonValue("<root>/gone-out") << sessions << false << true;
        QTest::newRow("relative") << QJsonValue("case/ws") << sessions << false << true;
        // Without a usable path there is nothing to refuse, so no line is logged for an empty,
        // missing or non-text value.
        QTest::newRow("empty") << QJsonValue("") << sessions << false << false;
        QTest::newRow("not text") << QJsonValue(5) << sessions << false << false;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << sessions << false << false;
        QTest::newRow("a row the assistant may not read") << QJsonValue("<ws>") << "notes.items" << false << false;
    }
    void sessionWorkspace()
    {
        QFETCH(QJsonValue, workspaceDir);
        QFETCH(QString, channel);
        QFETCH(bool, accepted);
        QFETCH(bool, logged);
        // The root is not cleared between rows, and a link cannot be made over an existing one.
        // The link left by the row before is therefore removed first; remove() takes away the
        // link, not the folder behind it.
        QFile::remove(root() + "/gone-out");
        QVERIFY(link(m_outside.path(), root() + "/gone-out"));
        QJsonValue stored = workspaceDir;
        if (stored.isString())
            stored = stored.toString().replace("<ws>", m_workspace).replace("<root>", root());
        const QString id = session(stored, channel);
        LogMark mark;

        const std::optional<QString> found = ClaudeNamespace::getWorkspaceDir(*m_claude, id);
        // An accepted path comes back exactly as it was stored, not in a resolved form.
        QCOMPARE(found, accepted ? std::optional<QString>(stored.toString()) : std::nullopt);
        const QString line = "[PluginBridge] Refusing workspace outside the workspace root: " + stored.toString();
        // The log line may arrive after the call has returned, so it is waited for.
        if (logged)
            QTRY_VERIFY_WITH_TIMEOUT(mark.messages().contains(line), answerTimeoutMs);
        if (accepted)
            return;
        // Listing treats a refused workspace like an empty one and answers an empty list, while
        // the methods below, which name a file, answer an error.
        const Answer listed = call("listWorkspaceFiles", {{"sessionId", id}});
        QCOMPARE(listed.result, std::optional<QJsonValue>(QJsonArray()));
        for (const char* method : {"readWorkspaceFile", "removeWorkspaceFile"})
            QCOMPARE(call(method, {{"sessionId", id}, {"fileName", "x.txt"}}).error,
                     std::optional<QString>("Session not found"));
        QCOMPARE(call("writeWorkspaceFile", {{"sessionId", id}, {"fileName", "x.txt"}, {"content", "c"}}).error,
                 std::optional<QString>("Session not found"));
        // This bridge has no page, yet the error is about the session and not about a window, so
        // the session is checked first.
        QCOMPARE(call("pickFiles", {{"sessionId", id}}).error,
                 std::optional<QString>("Session not found or no workspace"));
        QVERIFY(!logged || !mark.messages().isEmpty());
        // The link planted above leads to this folder; a guide here would mean that a refused
        // workspace had been written to.
        QVERIFY(!QFile::exists(m_outside.filePath("CLAUDE.md")));
    }

    // Every file name against the workspace's links: what each method
    // answers and what is left at the name. Nothing outside the workspace
    // is ever read, written or removed.
    void linksNeverLeadOutside_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("answer");  // an error (or its start before "…") or the JSON of the result
        QTest::addColumn<QString>("left");    // what is at the name afterwards

        const QString invalid = QStringLiteral("Invalid file path");
        const QString failed = QStringLiteral("Failed: …");
        // Builds the compact JSON of a successful text read. The opening brace is what tells the
        // test to compare a result and not an error.
        const auto text = [](const char* content) {
            return QString::fromUtf8(QJsonDocument(QJsonObject{{"content", content}, {"isText", true}}).toJson(QJsonDocument::Compact));
        };
        // read
        QTest::newRow("read a file") << "readWorkspaceFile" << "x.txt" << text("inside x") << "file";
        QTest::newRow("read through a subfolder") << "readWorkspaceFile" << "sub/y.txt" << text("inside y") << "file";
        QTest::newRow("read: .. inside") << "readWorkspaceFile" << "sub/../x.txt" << text("inside x") << "file";
        // The ".." is worked out on the text, which gives "x.txt". Following the link first would
        // lead to the outside folder and then look for an x.txt there, which does not exist.
        QTest::newRow("read: .. after a link, lexically") << "readWorkspaceFile" << "out/../x.txt" << text("inside x") << "file";
        QTest::newRow("read: absolute name is inside") << "readWorkspaceFile" << "/x.txt" << text("inside x") << "file";
        // A leading slash does not leave the workspace: the name means etc/hostname below it. That
        // file is missing, so the read fails and the system's own file is never opened.
        QTest::newRow("read: absolute name elsewhere") << "readWorkspaceFile" << "/etc/hostname" << failed << "none";
        QTest::newRow("read: climbs out") << "readWorkspaceFile" << "../case-0/x.txt" << invalid << "file";
        QTest::newRow("read: through a folder link") << "readWorkspaceFile" << "out/kept.txt" << invalid << "file";
        QTest::newRow("read: a link to a file outside") << "readWorkspaceFile" << "secret" << invalid << "link";
        QTest::newRow("read: a link inside") << "readWorkspaceFile" << "inner" << text("inside x") << "link";
        // A link that points at itself cannot be resolved, so the read fails as for a missing
        // file; it is not refused as an invalid path.
        QTest::newRow("read: a link loop") << "readWorkspaceFile" << "loop/x" << failed << "none";
        QTest::newRow("read: the workspace") << "readWorkspaceFile" << "." << invalid << "folder";
        QTest::newRow("read: empty name") << "readWorkspaceFile" << "" << invalid << "folder";
        QTest::newRow("read: back to the workspace") << "readWorkspaceFile" << "sub/.." << invalid << "folder";
        QTest::newRow("read: a folder") << "readWorkspaceFile" << "sub" << failed << "folder";
        QTest::newRow("read: missing") << "readWorkspaceFile" << "nothing.txt" << failed << "none";
        // A name with a NUL is refused outright. File system calls would stop at the NUL and act
        // on "x.txt".
        QTest::newRow("read: NUL") << "readWorkspaceFile" << QString("x.txt") + QChar(0) + "y" << invalid << "none";
        // write
        QTest::newRow("write a file") << "writeWorkspaceFile" << "x.txt" << "true" << "file";
        QTest::newRow("write: through a folder link") << "writeWorkspaceFile" << "out/new.txt" << invalid << "none";
        // Writing replaces the link itself with a regular file, so the name ends up as "file" and
        // the secret behind it keeps its content.
        QTest::newRow("write: a link to outside is replaced") << "writeWorkspaceFile" << "secret" << "true" << "file";
        QTest::newRow("write: a link inside is replaced") << "writeWorkspaceFile" << "inner" << "true" << "file";
        // Writing does not create missing folders: "new/a.txt" fails and leaves nothing behind.
        QTest::newRow("write: missing folder") << "writeWorkspaceFile" << "new/a.txt" << failed << "none";
        QTest::newRow("write: onto a folder") << "writeWorkspaceFile" << "sub" << failed << "folder";
        QTest::newRow("write: the workspace") << "writeWorkspaceFile" << "." << invalid << "folder";
        QTest::newRow("write: climbs out") << "writeWorkspaceFile" << "../escaped.txt" << invalid << "none";
        // remove
        QTest::newRow("remove a file") << "removeWorkspaceFile" << "x.txt" << "true" << "none";
        QTest::newRow("remove a folder") << "removeWorkspaceFile" << "sub" << "true" << "none";
        // Removing a link takes away only the link. A path that goes on through the link, as in
        // "out/kept.txt" below, is refused, because the item it names lies outside.
        QTest::newRow("remove: a folder link is unlinked") << "removeWorkspaceFile" << "out" << "true" << "none";
        QTest::newRow("remove: a file link is unlinked") << "removeWorkspaceFile" << "secret" << "true" << "none";
        QTest::newRow("remove: through a folder link") << "removeWorkspaceFile" << "out/kept.txt" << invalid << "file";
        // The wanted state is already there, so removing a missing file succeeds.
        QTest::newRow("remove: missing") << "removeWorkspaceFile" << "nothing.txt" << "true" << "none";
        QTest::newRow("remove: the workspace") << "removeWorkspaceFile" << "." << invalid << "folder";
        // With the ".." worked out this names the workspace itself, which must not be removed; the
        // trailing slash makes no difference.
        QTest::newRow("remove: back to the workspace") << "removeWorkspaceFile" << "sub/../" << invalid << "folder";
        QTest::newRow("remove: climbs out") << "removeWorkspaceFile" << "../case-0" << invalid << "folder";
    }
    void linksNeverLeadOutside()
    {
        QFETCH(QString, method);
        QFETCH(QString, fileName);
        QFETCH(QString, answer);
        QFETCH(QString, left);
        // A folder beside the workspace whose name starts the same.
        QVERIFY(writeFile(root() + "/case-0/x.txt", "neighbour"));
        // Both snapshots are taken after the neighbour's file is written and before the call, so
        // any difference afterwards comes from the call.
        const QStringList outside = snapshot(m_outside.path());
        const QStringList neighbour = snapshot(root() + "/case-0");

        // The content goes along with every method, so one call serves all rows; the expected
        // answers of read and remove do not depend on it.
        const Answer reply = call(method, {{"fileName", fileName}, {"content", "written"}});
        QCOMPARE(reply.replies, 1);
        if (answer.endsWith(u'…')) {
            // "Failed: …" without its last character is the prefix "Failed: " of 8 characters. The
            // error must be longer than the 9 of the table text, so some reason has to follow the
            // prefix.
            QVERIFY2(reply.error && reply.error->startsWith(answer.chopped(1)) && reply.error->size() > answer.size(),
                     qPrintable(reply.error.value_or("none")));
        } else if (answer == u"true" || answer.startsWith(u'{')) {
            QVERIFY2(!reply.error, qPrintable(reply.error.value_or("")));
            QCOMPARE(reply.result, std::optional<QJsonValue>(answer == u"true" ? QJsonValue(true)
                                                                        : QJsonDocument::fromJson(answer.toUtf8()).object()));
        } else {
            // An answer that is neither an open prefix nor a result has to match the error text
            // exactly.
            QCOMPARE(reply.error, std::optional<QString>(answer));
        }

        QCOMPARE(snapshot(m_outside.path()), outside);
        QCOMPARE(snapshot(root() + "/case-0"), neighbour);
        QVERIFY(QFileInfo(m_workspace).isDir());
        // The place to look at is worked out on the text too, so "out/../x.txt" is checked at
        // x.txt in the workspace.
        const QString at = QDir::cleanPath(m_workspace + "/" + fileName);
        const QFileInfo item(at);
        // The name with a NUL is settled without asking the file system. Links are tested before
        // folders and files because isDir() and isFile() follow them and would hide a link that
        // was left in place.
        const QString found = fileName.contains(QChar(0)) ? "none"
            : item.isSymLink()                           ? "link"
            : item.isDir()                               ? "folder"
            : item.isFile()                              ? "file"
                                                         : "none";
        QCOMPARE(found, left);
        // For the rows that replace a link, this shows that the new file holds the text, while the
        // snapshots show that the target did not get it.
        if (method == u"writeWorkspaceFile" && answer == u"true")
            QCOMPARE(TestFiles::readText(at), QStringLiteral("written"));
    }

    // The guide follows every write and remove, and reads leave it alone.
    void guideFollowsWritesAndRemoves()
    {
        const QString guide = m_workspace + "/CLAUDE.md";
        QVERIFY(call("readWorkspaceFile", {{"fileName", "x.txt"}}).result);
        QVERIFY(call("listWorkspaceFiles").result);
        // init makes no guide, so one standing here would have been made by the read or the
        // listing.
        QVERIFY(!QFile::exists(guide));

        // Nothing is removed, yet the call succeeds and writes the guide. Other cases use the same
        // call to have the guide regenerated.
        QCOMPARE(call("removeWorkspaceFile", {{"fileName", "not-there"}}).result, std::optional<QJsonValue>(true));
        QVERIFY(TestFiles::readText(guide).startsWith(header + "## Attached Files\n\n"));
        // "inside x" is 8 bytes long.
        QVERIFY(TestFiles::readText(guide).contains("- `x.txt` (8 B)\n"));

        // Written through the namespace, the guide keeps only its progress.
        QCOMPARE(call("writeWorkspaceFile", {{"fileName", "CLAUDE.md"}, {"content", "scribble\n## Progress\n- step one\n"}})
                     .result,
                 std::optional<QJsonValue>(true));
        QVERIFY(TestFiles::readText(guide).endsWith("\n\n## Progress\n- step one\n"));
        QVERIFY(!TestFiles::readText(guide).contains("scribble"));

        QCOMPARE(call("removeWorkspaceFile", {{"fileName", "x.txt"}}).result, std::optional<QJsonValue>(true));
        QVERIFY(!TestFiles::readText(guide).contains("x.txt"));
        // The progress section has to survive a regeneration that was set off by another file, not
        // just the one after writing the guide itself.
        QVERIFY(TestFiles::readText(guide).endsWith("## Progress\n- step one\n"));
    }

    // A link or a pipe in the guide's place is replaced, never read or
    // written through.
    void guideReplacesWhatStandsInItsPlace()
    {
        const QString guide = m_workspace + "/CLAUDE.md";
        // The file outside gets a progress section of its own. If the earlier guide were read
        // through the link, "outside" would turn up in the new one.
        QVERIFY(writeFile(m_secret, "## Progress\n- outside\n"));
        QVERIFY(link(m_secret, guide));
        QCOMPARE(call("removeWorkspaceFile", {{"fileName", "x.txt"}}).result, std::optional<QJsonValue>(true));
        QVERIFY(!isLink(guide));
        QVERIFY(!TestFiles::readText(guide).contains("outside"));
        // The new guide must take the place of the link; writing through it would have changed
        // this file.
        QCOMPARE(TestFiles::readText(m_secret), QStringLiteral("## Progress\n- outside\n"));

        QVERIFY(QFile::remove(guide));
        // Opening a pipe for reading blocks until somebody opens it for writing. Nobody does here,
        // so code that read the earlier guide without looking at its type would hang, and the call
        // would get no reply in time.
        QCOMPARE(::mkfifo(QFile::encodeName(guide).constData(), 0600), 0);
        QCOMPARE(call("removeWorkspaceFile", {{"fileName", "sub"}}).result, std::optional<QJsonValue>(true));
        QVERIFY(QFileInfo(guide).isFile());
    }

    // The CLAUDE.md the assistant reads: the header, the attached files
    // with their size texts, and the progress section of the earlier one.
    void guideMatchesTheGoldenFile()
    {
        // This folder has a fixed name, so it is emptied first; any extra file would appear in the
        // guide and break the comparison.
        const QString workspace = root() + "/golden";
        QDir(workspace).removeRecursively();
        // The sizes sit on and just past the unit steps: 1024 and 1025, 1048576 (1024 × 1024) and
        // 1048577. 5767168 is 5.5 times 1048576, a size with a fraction. An empty file and a
        // hidden one complete the set.
        const QList<std::pair<QString, qint64>> files{{"empty.txt", 0},           {"kilo.bin", 1024},
                                                      {"kilo-plus.bin", 1025},    {"mega.bin", 1048576},
                                                      {"mega-plus.bin", 1048577}, {"big.bin", 5767168},
                                                      {".hidden", 10}};
        for (const auto& [name, size] : files) {
            QVERIFY(writeFile(workspace + "/" + name, {}));
            // resize() extends the empty file to its size without the test having to build
            // megabytes of content.
            QVERIFY(QFile::resize(workspace + "/" + name, size));
        }
        // "## Progressive" only begins like the progress heading, and that heading itself stands
        // twice, so the golden file also settles where the kept section starts.
        QVERIFY(writeFile(workspace + "/CLAUDE.md", "# Old\n## Progressive\n## Progress\n- did a\n## Progress\n- did b\n"));
        const QString id = session(workspace);

        QCOMPARE(call("removeWorkspaceFile", {{"sessionId", id}, {"fileName", "gone.txt"}}).result,
                 std::optional<QJsonValue>(true));
        const QString golden = TestFiles::readText(BuildTree::source(QStringLiteral("tests/Bridge/fixtures/CLAUDE.md.golden")));
        // Without this, an unreadable golden file would only show up as a confusing difference in
        // the comparison below.
        QVERIFY(!golden.isEmpty());
        // Only the generated guide is sorted, so the golden file has to keep its items in this
        // order by character code. There "-" comes before ".", which puts kilo-plus.bin ahead of
        // kilo.bin.
        QCOMPARE(withItemsSorted(TestFiles::readText(workspace + "/CLAUDE.md")), golden);
    }

    // Images come as data URLs by their extension in any case; other files
    // as text, empty when they are no UTF-8.
    void readAnswers_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("isText");
        // The length 10 is given because the bytes contain a NUL; without it the array would end
        // there and lose the last two. The final 0xff also makes the bytes invalid as UTF-8, so
        // reading them as text could not give the expected answer.
        const QByteArray pixel("\x89PNG\r\n\x1a\n\0\xff", 10);
        const QString base64 = QString::fromLatin1(pixel.toBase64());
        QTest::newRow("png in capitals") << "photo.PNG" << pixel << "data:image/png;base64," + base64 << false;
        // Image extensions without a type of their own here, such as tiff and ico, are labelled as
        // JPEG; the bytes are passed on unchanged.
        QTest::newRow("tiff as jpeg") << "scan.tiff" << pixel << "data:image/jpeg;base64," + base64 << false;
        QTest::newRow("svg") << "d.svg" << QByteArray("<svg/>") << "data:image/svg+xml;base64,PHN2Zy8+" << false;
        QTest::newRow("webp") << "w.webp" << pixel << "data:image/webp;base64," + base64 << false;
        QTest::newRow("gif") << "g.gif" << pixel << "data:image/gif;base64," + base64 << false;
        QTest::newRow("ico") << "i.ico" << pixel << "data:image/jpeg;base64," + base64 << false;
        // An empty image is no error: the data URL simply ends after its prefix.
        QTest::newRow("empty image") << "e.jpg" << QByteArray() << "data:image/jpeg;base64," << false;
        QTest::newRow("heic is no image") << "h.heic" << QByteArray("ok") << "ok" << true;
        QTest::newRow("text") << "notes.md" << QByteArray("ä\r\n'\\") << "ä\r\n'\\" << true;
        // The readable start "ok " is not kept: one invalid byte empties the whole content, and
        // the file still counts as text.
        QTest::newRow("invalid UTF-8") << "notes.md" << QByteArray("ok \xff\xfe") << "" << true;
        // The leading dot marks a hidden file, so ".png" has no extension and is read as text.
        QTest::newRow("a hidden name is no extension") << ".png" << QByteArray("dot") << "dot" << true;
    }
    void readAnswers()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, content);
        QFETCH(bool, isText);
        QVERIFY(writeFile(m_workspace + "/" + fileName, bytes));
        const Answer answer = call("readWorkspaceFile", {{"fileName", fileName}});
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or("")));
        QCOMPARE(answer.object(), QJsonObject({{"content", content}, {"isText", isText}}));
    }

    // Files over 64 MiB are neither read nor written, and a pipe is not
    // waited on.
    void oversizeAndSpecialFilesFail()
    {
        const QString big = m_workspace + "/big.log";
        QVERIFY(writeFile(big, {}));
        // One byte over the limit, the smallest size that must fail. The test sets the size
        // without writing any content.
        QVERIFY(QFile::resize(big, AssistantWorkspace::maxFileBytes + 1));
        QVERIFY(call("readWorkspaceFile", {{"fileName", "big.log"}}).error.value_or("").startsWith("Failed: "));

        // Each "a" is one byte in UTF-8, so the number of characters is also the number of bytes:
        // 67108865 for a limit of 64 MiB.
        const QString content(int(AssistantWorkspace::maxFileBytes) + 1, u'a');
        const Answer written = call("writeWorkspaceFile", {{"fileName", "huge.txt"}, {"content", content}});
        QVERIFY(written.error.value_or("").startsWith("Failed: "));
        // A refused write must not leave an empty or shortened file behind.
        QVERIFY(!QFile::exists(m_workspace + "/huge.txt"));

        // Nobody writes to this pipe, so an attempt to open and read it would wait without end.
        // The call has to fail with an error, not run into the timeout.
        QCOMPARE(::mkfifo(QFile::encodeName(m_workspace + "/pipe").constData(), 0600), 0);
        QVERIFY(call("readWorkspaceFile", {{"fileName", "pipe"}}).error.value_or("").startsWith("Failed: "));
    }

    // Calls on one workspace run in the order they came: a read asked
    // right after a write sees it.
    void callsRunInOrder()
    {
        auto results = std::make_shared<QList<QJsonValue>>();
        // An error is kept as its text, in its place in the list, so the positions still match the
        // rounds and the comparison shows what went wrong.
        const auto keep = [results](std::optional<QString> error, std::optional<QJsonValue> result) {
            results->append(error ? QJsonValue(*error) : result.value_or(QJsonValue()));
        };
        for (int round = 0; round < 20; ++round) {
            const QString content = QString::number(round);
            // None of these calls is waited for, so all forty are handed over before the first
            // reply is looked at. Every round writes another number, so a read that overtook its
            // write would find the number of the round before.
            m_claude->handleRPC("claude", "writeWorkspaceFile",
                                {{"sessionId", m_sessionId}, {"fileName", "n.txt"}, {"content", content}}, keep);
            m_claude->handleRPC("claude", "readWorkspaceFile", {{"sessionId", m_sessionId}, {"fileName", "n.txt"}},
                                keep);
        }
        QTRY_COMPARE_WITH_TIMEOUT(results->size(), 40, answerTimeoutMs);
        for (int round = 0; round < 20; ++round) {
            // Each round adds two replies, the write and then the read: round 3 has its own at 6
            // and 7.
            QCOMPARE(results->at(2 * round), QJsonValue(true));
            QCOMPARE(results->at(2 * round + 1)["content"].toString(), QString::number(round));
        }
    }

    // The direct contents: folders and the guide too, hidden items not;
    // sizes of the items themselves.
    void listing()
    {
        QVERIFY(writeFile(m_workspace + "/.hidden", "h"));
        QVERIFY(writeFile(m_workspace + "/CLAUDE.md", "guide"));
        // Recorded with a trailing slash, the same folder gives the same paths.
        for (const QString& recorded : {m_sessionId, session(m_workspace + "/")}) {
            const Answer answer = call("listWorkspaceFiles", {{"sessionId", recorded}});
            QVERIFY(!answer.error);
            const QJsonArray entries = answer.array();
            // The loop link is listed although it cannot be resolved, and of the names created
            // here only .hidden is left out.
            QCOMPARE(names(entries), QStringList({"CLAUDE.md", "inner", "loop", "out", "secret", "sub", "x.txt"}));
            for (const QJsonValue& entry : entries) {
                const QString name = entry["name"].toString();
                // For the session recorded with a trailing slash this also shows that the path
                // does not get a second one.
                QCOMPARE(entry["path"].toString(), m_workspace + "/" + name);
                QCOMPARE(entry.toObject().keys(), QStringList({"name", "path", "size"}));
                if (name == u"x.txt")
                    QCOMPARE(entry["size"].toInteger(), 8);
                // The file system gives a symbolic link the byte length of its target path as its
                // size. The 14 bytes of "outside secret" would mean that the link had been
                // followed.
                if (name == u"secret") // the link, not the secret
                    QCOMPARE(entry["size"].toInteger(), m_secret.toUtf8().size());
            }
        }

        // A workspace that has disappeared from the disk lists as empty and is not an error.
        QDir(m_workspace).removeRecursively();
        QCOMPARE(call("listWorkspaceFiles").result, std::optional<QJsonValue>(QJsonArray()));
    }

    // Missing arguments, unknown methods and the access check, which comes
    // first: a plug-in needs a grant on "claude" itself, the assistant and
    // the device proxy pass.
    void argumentsAndAccess_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("grant");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        // The %1 takes the kind of access the method asked for, "read" or "write".
        const QString denied = QStringLiteral("Permission denied: 'weather' has no %1 access to 'claude'. It is granted "
                                              "from the plugin's manifest when it is installed.");
        // No session has this id. Rows that get past the access check end in "Session not found"
        // or an argument error, which shows how far the call came.
        const QJsonObject session{{"sessionId", "s"}};
        QTest::newRow("missing session") << "claude" << "" << "listWorkspaceFiles" << QJsonObject() << "Missing sessionId";
        QTest::newRow("session not text") << "claude" << "" << "pickFiles" << QJsonObject{{"sessionId", 1}} << "Missing sessionId";
        QTest::newRow("missing name") << "claude" << "" << "readWorkspaceFile" << session << "Missing sessionId or fileName";
        QTest::newRow("missing name to remove") << "claude" << "" << "removeWorkspaceFile" << session
                                                << "Missing sessionId or fileName";
        QTest::newRow("missing content") << "claude" << "" << "writeWorkspaceFile"
                                         << QJsonObject{{"sessionId", "s"}, {"fileName", "f"}}
                                         << "Missing sessionId, fileName, or content";
        QTest::newRow("content not text") << "claude" << "" << "writeWorkspaceFile"
                                          << QJsonObject{{"sessionId", "s"}, {"fileName", "f"}, {"content", 1}}
                                          << "Missing sessionId, fileName, or content";
        QTest::newRow("unknown session") << "claude" << "" << "readWorkspaceFile"
                                         << QJsonObject{{"sessionId", "s"}, {"fileName", "f"}} << "Session not found";
        QTest::newRow("empty text to share") << "claude" << "" << "share" << QJsonObject{{"text", ""}} << "Missing text";
        QTest::newRow("no text to share") << "claude" << "" << "share" << QJsonObject{{"text", 3}} << "Missing text";
        QTest::newRow("unknown method") << "claude" << "" << "nosuch" << session << "Unknown method: claude.nosuch";
        QTest::newRow("case matters") << "claude" << "" << "ListWorkspaceFiles" << session
                                      << "Unknown method: claude.ListWorkspaceFiles";
        QTest::newRow("device proxy") << "_device" << "" << "nosuch" << session << "Unknown method: claude.nosuch";
        // A plug-in without a grant does not learn whether a method exists: an unknown one is
        // refused as if it needed write access.
        QTest::newRow("no grant, unknown method") << "weather" << "" << "nosuch" << session << denied.arg("write");
        QTest::newRow("no grant, read") << "weather" << "" << "listWorkspaceFiles" << session << denied.arg("read");
        QTest::newRow("no grant, dictation") << "weather" << "" << "stopDictation" << QJsonObject() << denied.arg("write");
        // The read grant is enough for this method, so the call passes the access check and fails
        // only at the session.
        QTest::newRow("read grant reads") << "weather" << "claude|read" << "readWorkspaceFile"
                                          << QJsonObject{{"sessionId", "s"}, {"fileName", "f"}} << "Session not found";
        QTest::newRow("read grant, write") << "weather" << "claude|read" << "writeWorkspaceFile" << session
                                           << denied.arg("write");
        // A grant inside the namespace opens the bridge's gate, not the
        // namespace's own check on "claude".
        QTest::newRow("channel grant only") << "weather" << "claude.sessions|write" << "createWorkspace" << session
                                            << denied.arg("write");
        // The error about the argument shows that the access check has been passed.
        QTest::newRow("write grant") << "weather" << "claude|write" << "createWorkspace" << QJsonObject()
                                     << "Missing sessionId";
    }
    void argumentsAndAccess()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, grant);
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        if (!grant.isEmpty()) {
            // A grant is written as the scope and the mode with a bar between them: "claude|read"
            // gives the scope "claude" and the mode "read". The mode is dereferenced without a
            // check, so the table may only use texts that modeFromText knows.
            const QStringList parts = grant.split(u'|');
            ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), parts[0], *ScopeStore::modeFromText(parts[1]),
                                       "user");
        }
        const std::shared_ptr<PluginBridge> bridge =
            pluginId == u"_device" ? PluginBridge::deviceProxy() : PluginBridge::create(pluginId, std::nullopt, false);
        // The arguments go out as the table has them; the shorter `call` would add a session id to
        // the rows that test for a missing one.
        const Answer answer = call(*bridge, method, args);
        QCOMPARE(answer.replies, 1);
        QCOMPARE(answer.error, std::optional<QString>(error));
        QVERIFY(!answer.result);
    }

    // The panel is a window-modal sheet of the page's window; the chosen
    // files are copied in under their names, replacing what is there.
    void pickFilesCopiesTheChosenFiles()
    {
        Page page;
        page.window.show();
        QTemporaryDir chosen;
        // x.txt exists in the workspace with other content, so the picked file has to replace it,
        // while report.pdf is new there.
        QVERIFY(writeFile(chosen.filePath("x.txt"), "picked x"));
        QVERIFY(writeFile(chosen.filePath("report.pdf"), "%PDF"));

        const Answer answer = pick(page, [&](QFileDialog* panel) {
            QCOMPARE(panel->windowTitle(), ClaudeNamespace::attachPanelTitle);
            QCOMPARE(panel->windowModality(), Qt::WindowModal);
            QCOMPARE(panel->parentWidget(), &page.window);
            // With Qt's own dialog the panel is made of widgets that the test can reach; the
            // system's dialog could not be filled in from here.
            QVERIFY(panel->testOption(QFileDialog::DontUseNativeDialog));
            QCOMPARE(panel->fileMode(), QFileDialog::ExistingFiles);
            panel->setDirectory(chosen.path());
            // "fileNameEdit" is the object name of the name field inside Qt's file dialog. Several
            // files are entered there as quoted names with spaces between them.
            panel->findChild<QLineEdit*>("fileNameEdit")->setText("\"x.txt\" \"report.pdf\"");
            // QFileDialog declares accept() as protected, while it is public in QDialog. The
            // function is virtual, so the call through the base class still runs the file dialog's
            // version.
            static_cast<QDialog*>(panel)->accept();
        });
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or("")));
        const QJsonArray entries = answer.array();
        QCOMPARE(names(entries), QStringList({"report.pdf", "x.txt"}));
        for (const QJsonValue& entry : entries) {
            const QString name = entry["name"].toString();
            QCOMPARE(entry["path"].toString(), m_workspace + "/" + name);
            QCOMPARE(entry["size"].toInteger(), TestFiles::read(chosen.filePath(name)).size());
            QCOMPARE(TestFiles::read(m_workspace + "/" + name), TestFiles::read(chosen.filePath(name)));
        }
        // Attaching regenerates the guide as well; "%PDF" is 4 bytes long.
        QVERIFY(TestFiles::readText(m_workspace + "/CLAUDE.md").contains("- `report.pdf` (4 B)\n"));
    }

    void pickFilesCancelledAnswersNothingAttached()
    {
        Page page;
        page.window.show();
        const Answer answer = pick(page, [](QFileDialog* panel) { panel->reject(); });
        // Cancelling is no error: the caller gets an empty list, just as if no file had been
        // chosen.
        QCOMPARE(answer.result, std::optional<QJsonValue>(QJsonArray()));
        // Nothing was attached, so the guide is not written either.
        QVERIFY(!QFile::exists(m_workspace + "/CLAUDE.md"));
        // This goes over the bridge without a page; the session is looked up first, so its error
        // comes before the one about the window.
        QCOMPARE(call("pickFiles", {{"sessionId", "no-such-session"}}).error,
                 std::optional<QString>("Session not found or no workspace"));
        // Without a page there is no window to show it on.
        QCOMPARE(call("pickFiles").error, std::optional<QString>("No window"));
    }

    // Copies of the same name: the later one stays and both are answered;
    // a file chosen from the workspace itself stays, and a link in a
    // chosen name's place is replaced, its target untouched.
    void attachingReplacesByName()
    {
        QTemporaryDir first, second;
        QVERIFY(writeFile(first.filePath("a.txt"), "first"));
        QVERIFY(writeFile(second.filePath("a.txt"), "second"));
        // The name matches the link that init puts in the workspace, so copying onto it without
        // replacing it would overwrite the file outside.
        QVERIFY(writeFile(first.filePath("secret"), "not the secret"));
        const QStringList outside = snapshot(m_outside.path());

        const QJsonArray entries = AssistantWorkspace::attachFiles(
            m_workspace, {first.filePath("a.txt"), second.filePath("a.txt"), m_workspace + "/x.txt",
                          first.filePath("secret"), first.filePath("missing.txt")});
        // Five paths go in and four entries come out: the missing file is left out without
        // stopping the others.
        QCOMPARE(entries.size(), 4);
        // Both copies of a.txt are answered with the same path, since the second took the place of
        // the first.
        QCOMPARE(entries[0]["path"], entries[1]["path"]);
        QCOMPARE(TestFiles::readText(m_workspace + "/a.txt"), QStringLiteral("second"));
        // Source and destination are the same file here. Clearing the destination before copying
        // would have destroyed the only copy.
        QCOMPARE(TestFiles::readText(m_workspace + "/x.txt"), QStringLiteral("inside x"));
        QVERIFY(!isLink(m_workspace + "/secret"));
        QCOMPARE(TestFiles::readText(m_workspace + "/secret"), QStringLiteral("not the secret"));
        QCOMPARE(snapshot(m_outside.path()), outside);
    }

    // The transcript goes to a file in the temporary folder and the picker
    // opens on the page's window, lowered meanwhile.
    void shareShowsThePickerWithTheTranscript_data()
    {
        QTest::addColumn<QJsonValue>("sessionId");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("choose");
        // Slashes become dashes, which gives "ab-cd-efgh-ijkl", and the first eight characters,
        // "ab-cd-ef", go into the name.
        QTest::newRow("long id, slashes made dashes") << QJsonValue("ab/cd/efgh-ijkl") << "Claude Chat - ab-cd-ef.md" << true;
        QTest::newRow("short id") << QJsonValue("abc") << "Claude Chat - abc.md" << false;
        // Without a usable id the name falls back to "chat"; the number 7 is treated in the same
        // way.
        QTest::newRow("no id") << QJsonValue(QJsonValue::Undefined) << "Claude Chat - chat.md" << true;
        QTest::newRow("id not text") << QJsonValue(7) << "Claude Chat - chat.md" << false;
        // With its slashes turned into dashes the id cannot lead out of the temporary folder, and
        // "..-..-x" is only an odd file name.
        QTest::newRow("dots stay in the name") << QJsonValue("../../x") << "Claude Chat - ..-..-x.md" << true;
    }
    void shareShowsThePickerWithTheTranscript()
    {
        QFETCH(QJsonValue, sessionId);
        QFETCH(QString, fileName);
        QFETCH(bool, choose);
        // Set up before the page, so it is in place for the level changes that opening the picker
        // brings.
        RecordingWindowLevel levels;
        Page page;
        QJsonObject args{{"text", "# Chat\nuser: hi\n"}};
        if (!sessionId.isUndefined())
            args.insert("sessionId", sessionId);

        const Answer answer = call(*page.bridge, "share", args);
        // The call answers as soon as the file is written and the picker is on its way; it does
        // not wait for a choice.
        QCOMPARE(answer.result, std::optional<QJsonValue>(true));
        const QString path = AppPaths::temporaryDirectory() + fileName;
        QCOMPARE(TestFiles::readText(path), QStringLiteral("# Chat\nuser: hi\n"));
        ShareMenu* menu = nullptr;
        // The picker opens after the answer, so it is looked for until it is visible.
        QTRY_VERIFY_WITH_TIMEOUT((menu = page.window.findChild<ShareMenu*>()) && menu->isVisible(), answerTimeoutMs);
        QCOMPARE(levels.levelsOf(&page.window), QList<int>({WindowLevel::normal}));
        if (choose) {
            // The copy entry is found by the id in its action's data, so the test does not depend
            // on the label or the position in the menu.
            QAction* copy = nullptr;
            for (QAction* action : menu->actions())
                if (action->data() == DefaultShareServiceProvider::copyId)
                    copy = action;
            QVERIFY(copy);
            copy->trigger();
            // Copying puts the file's URL on the clipboard, not the text of the transcript.
            QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(), QList<QUrl>({QUrl::fromLocalFile(path)}));
        } else {
            menu->close();
        }
        // The whole history of levels is compared: lowered once on opening and raised once
        // afterwards, both when an entry was chosen and when the menu was just closed.
        QTRY_COMPARE_WITH_TIMEOUT(levels.levelsOf(&page.window), QList<int>({WindowLevel::normal, WindowLevel::maximum}),
                                  answerTimeoutMs);
    }

    // A later share of the same session replaces the file, also a link
    // put in its place; without a page nothing is shown.
    void shareReplacesTheEarlierFile()
    {
        const QString path = AppPaths::temporaryDirectory() + "Claude Chat - linked.md";
        // The link can only be made if nothing stands at this path. A file left there earlier
        // would make the next line fail.
        QFile::remove(path);
        QVERIFY(link(m_secret, path));
        // The bridge has no page, so the file is written and the answer is true although no picker
        // can open.
        QCOMPARE(call(*m_claude, "share", {{"text", "new"}, {"sessionId", "linked"}}).result,
                 std::optional<QJsonValue>(true));
        QVERIFY(!isLink(path));
        QCOMPARE(TestFiles::readText(path), QStringLiteral("new"));
        // The transcript took the place of the link; had it been written through it, the secret
        // would now read "new".
        QCOMPARE(TestFiles::readText(m_secret), QStringLiteral("outside secret"));
        // Gives a picker that opens late the time to appear, so that finding none below means
        // something.
        TestEnvironment::drainMainQueue(200);
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<ShareMenu*>(widget) || !widget->isVisible());
    }
};

// The generated moc code has to follow the class in this same file, because the class with
// Q_OBJECT is declared in a .cpp file and not in a header.
ZX_TEST_MAIN(TestAssistantWorkspaces)
#include "TestAssistantWorkspaces.moc"
