#include "../Shell/LaunchedApp.h"
#include "Bridge/DictationSession.h"
#include "FakeHelper.h"
#include "LogMark.h"
#include "OpenboxSession.h"
#include "DevToolsPage.h"
#include "PulseAudioDaemon.h"
#include "RecordingProgress.h"
#include "HelperLink/HelperClient.h"
#include "SpeechFixtures.h"
#include "TestMain.h"
#include "XdoTool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <unistd.h>

using XdoTool::run;

namespace {

// A plug-in of the test's own: a page with nothing but the page scripts the
// host puts in; the test drives window.quarvelline from outside.
QJsonObject fixtureManifest(const QString& id, const QString& name, const QStringList& permissions,
                            const QJsonObject& channels)
{
    return {{"manifestVersion", 1},
            {"id", id},
            {"name", name},
            {"version", "1.0.0"},
            {"description", "A page the desktop test drives"},
            {"author", "Tests"},
            {"entry", "index.html"},
            {"permissions", QJsonArray::fromStringList(permissions)},
            {"channels", channels}};
}

} // namespace

// The plug-in bridge in the real binary on an X11 desktop with a window
// manager, a fresh home, the companion helper (FakeHelper on its port) and
// a private sound server: two plug-in pages of the test's own, installed
// with the grants their manifests ask for, call window.quarvelline and hear
// its answers and events, through the page scripts, the bridge and each
// namespace.
class TestBridgeDesktop : public QObject {
    Q_OBJECT

    // Under `ctest -j8` the web engine starts slowly and the recogniser
    // loads its model on first use; these bound only the waits.
    static constexpr int launchMs = 60000;
    static constexpr int pageMs = 30000;
    static constexpr int transcriptionMs = 150000;
    // How long another run's copy of this test may hold the helper's port.
    static constexpr int portTurnMs = 120000;

    const QString pageA = QStringLiteral("Desk A");
    const QString pageB = QStringLiteral("Desk B");

    OpenboxSession m_windowManager;
    PulseAudioDaemon m_pulse;
    std::unique_ptr<FakeHelper> m_helper;
    std::unique_ptr<LaunchedApp> m_app;
    std::unique_ptr<DevToolsPage> m_pages;
    QTemporaryDir m_elsewhere;
    QString m_sentence;
    // The token of this run's copy: copies started by other tests, or by
    // another run of the suite, say hello on the same port with theirs.
    const QString m_token = QUuid::createUuid().toString(QUuid::WithoutBraces);

    QStringList logMessages() const { return m_app->logMessages(); }
    bool logged(const QString& message) const { return logMessages().contains(message); }
    QString pluginsFolder() const { return m_app->appFolder() + "/plugins"; }
    // A path the application cannot read (it is not there for it); the
    // helper, which reads what the application may not, has its content.
    QString unreadablePath() const { return m_app->home.path() + "/locked/secret.txt"; }
    QString secretSource() const { return m_elsewhere.filePath("secret-source.txt"); }
    // The application's dictation recording in progress, in its private
    // temporary folder; empty while there is none.
    QString dictationFile() const
    {
        const QDir folder(m_app->home.path() + "/tmp/zephraxis-" + QString::number(::getuid()));
        const QStringList found = folder.entryList({DictationSession::recordingPrefix + '*'}, QDir::Files);
        return found.size() == 1 ? folder.filePath(found.first()) : QString();
    }

    void installFixture(const QJsonObject& manifest)
    {
        const QString folder = pluginsFolder() + '/' + manifest.value("id").toString();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestFiles::write(folder + "/manifest.json", QJsonDocument(manifest).toJson()));
        const QByteArray title = manifest.value("name").toString().toUtf8();
        QVERIFY(TestFiles::write(folder + "/index.html", "<!doctype html><title>" + title + "</title><p>desk</p>"));
    }

    // Starts `call`, a JavaScript expression, in the page and returns at
    // once; answer() then gives how it settled.
    void begin(const QString& title, const QString& key, const QString& call)
    {
        const QString script = QStringLiteral(
            "(function () {"
            "  var answers = window.zxAnswers = window.zxAnswers || {};"
            "  delete answers[%1];"
            "  Promise.resolve().then(function () { return %2; }).then("
            "    function (value) { answers[%1] = JSON.stringify({result: value === undefined ? null : value}); },"
            "    function (error) { answers[%1] = JSON.stringify({error: String(error && error.message || error)}); });"
            "  return 'sent';"
            "})()")
                                   .arg(DevToolsPage::quoted(key), call);
        // Not a QTRY: that evaluates its expression again after the wait,
        // which would start the call twice.
        QVERIFY(QTest::qWaitFor([&] { return m_pages->evaluate(title, script) == QLatin1String("sent"); }, pageMs));
    }

    // {"result": …} or {"error": "…"}; empty when the call has not settled
    // within `timeoutMs`.
    QJsonObject answer(const QString& title, const QString& key, int timeoutMs = pageMs)
    {
        QString text;
        const QString read = QStringLiteral("(window.zxAnswers && window.zxAnswers[%1]) || ''").arg(DevToolsPage::quoted(key));
        (void)QTest::qWaitFor([&] { return !(text = m_pages->evaluate(title, read)).isEmpty(); }, timeoutMs);
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }

    QJsonObject callPage(const QString& title, const QString& key, const QString& call, int timeoutMs = pageMs)
    {
        begin(title, key, call);
        return answer(title, key, timeoutMs);
    }

    // Ctrl+<digit> shows the tab; its page is there once its scripts are.
    void openTab(const QString& key, const QString& title)
    {
        run("xdotool", {"key", "ctrl+" + key});
        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate(title, "typeof window.quarvelline"), QStringLiteral("object"),
                                  pageMs);
    }

    void showLogTail()
    {
        const QStringList lines = TestFiles::readText(m_app->logPath()).split('\n');
        qInfo("%s", qPrintable(lines.mid(qMax(0, int(lines.size()) - 40)).join('\n')));
    }

private slots:
    void initTestCase()
    {
        ZX_START_OPENBOX(m_windowManager);
        ZX_START_PULSEAUDIO(m_pulse);
        m_sentence = m_pulse.speech(SpeechFixtures::firstSentence, QStringLiteral("desktop-dictation"));
        QVERIFY(!m_sentence.isEmpty());
        QVERIFY(m_elsewhere.isValid());
        QVERIFY(TestFiles::write(secretSource(), "what only the helper may read\n"));

        // The application always looks for its helper on the one port of
        // the machine. A run of the suite beside this one holds it while its
        // own copy of this test runs: this one waits its turn.
        m_helper = std::make_unique<FakeHelper>(HelperClient::defaultPort);
        QTRY_VERIFY2_WITH_TIMEOUT(m_helper->listen(), "the helper's port stays taken", portTurnMs);
        m_app = std::make_unique<LaunchedApp>();
        QVERIFY(QDir().mkpath(m_app->appFolder()));
        QVERIFY(TestFiles::write(m_app->appFolder() + "/helper_token", m_token.toUtf8() + '\n'));
        m_helper->expectedToken = m_token;
        // The helper copies what it was asked for from where it really is.
        m_helper->filesRead = FakeHelper::FilesRead::silent;
        connect(m_helper.get(), &FakeHelper::frameReceived, this, [this](const QJsonObject& frame) {
            if (frame.value("type") != QJsonValue("files_read") || frame.value("path") != QJsonValue(unreadablePath()))
                return;
            const QString destination = frame.value("destDir").toString();
            QDir().mkpath(destination);
            QFile::remove(destination + "/secret.txt");
            const bool copied = QFile::copy(secretSource(), destination + "/secret.txt");
            m_helper->sendFilesReadResult(frame.value("requestId").toString(), copied, copied ? "secret.txt" : QString(),
                                          copied ? QString() : QStringLiteral("copy failed"));
        });

        // Two plug-ins installed before the first launch, which grants what
        // their manifests ask: A keeps notes, lists folders, previews files,
        // dictates and reads events; B may post to A's channel.
        const QJsonObject manifestA = fixtureManifest(
            "desk-a", pageA, {"notes", "files", "claude", "events"},
            {{"own", QJsonArray{"desk-a", "desk-a.*"}}, {"write", QJsonArray{"notes", "files", "claude"}}});
        const QJsonObject manifestB = fixtureManifest("desk-b", pageB, {"events"},
                                                      {{"own", QJsonArray{"desk-b"}}, {"write", QJsonArray{"desk-a.chat"}}});
        installFixture(manifestA);
        installFixture(manifestB);
        QVERIFY(TestFiles::write(pluginsFolder() + "/installed.json",
                                 QJsonDocument(QJsonArray{manifestA, manifestB}).toJson()));

        // The fixtures are the only plug-in tabs: Clipboard, Screenshots,
        // Voice, Desk A, Desk B and "+".
        m_app->writeDefaults({{"SetupComplete", boolSetting(true)},
                              {"WindowWidth", doubleSetting(1000)},
                              {"WindowHeight", doubleSetting(600)},
                              {"plugin.notes.enabled", boolSetting(false)},
                              {"plugin.claude.enabled", boolSetting(false)},
                              {"plugin.spanish.enabled", boolSetting(false)},
                              {"plugin.files.enabled", boolSetting(false)},
                              {"plugin.video.enabled", boolSetting(false)},
                              // Desk A lists and previews anywhere: the user
                              // approved "/" for it on the folder sheet.
                              {"VideoFolderBookmarks",
                               QJsonObject{{"type", "dictionary"},
                                           {"value", QJsonObject{{"/", QJsonObject{{"type", "bytes"}, {"value", "Lw=="}}}}}}},
                              {"PluginFolderGrants",
                               QJsonObject{{"type", "dictionary"},
                                           {"value", QJsonObject{{"desk-a", QJsonObject{{"type", "array"},
                                                                                       {"value", QJsonArray{stringSetting("/")}}}}}}}}});
        const quint16 debugPort = DevToolsPage::freePort();
        m_pages = std::make_unique<DevToolsPage>(debugPort);
        // PULSE_SERVER, set by the sound server, reaches the binary.
        m_app->start(QStringLiteral("xcb"), {DevToolsPage::environment(debugPort)});
        QVERIFY(m_app->process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_app->launched(), launchMs);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), launchMs);
        QVERIFY(logged("Added plugin tab: Desk A at index 3"));
        QVERIFY(logged("Added plugin tab: Desk B at index 4"));
        // Other copies of the application started by other tests knock on
        // the same port; this one says hello with its own token.
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::any_of(m_helper->framesOfType("hello"),
                                                     [this](const QJsonObject& hello) {
                                                         return hello.value("token") == QJsonValue(m_token);
                                                     }),
                                 launchMs);

        openTab("4", pageA);
        openTab("5", pageB);
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_app)
            showLogTail();
    }

    void cleanupTestCase()
    {
        if (m_app && m_app->process.state() != QProcess::NotRunning)
            m_app->stop();
        m_app.reset();
    }

    // A note made by the page is in the page's list, and gone from it once
    // the page deletes it.
    void noteIsCreatedListedAndDeleted()
    {
        const QJsonObject created =
            callPage(pageA, "create", "quarvelline.notes.create('Desk note', 'Written from the desktop test')");
        const QString id = created.value("result").toObject().value("id").toString();
        QVERIFY2(!id.isEmpty(), QJsonDocument(created).toJson().constData());

        const auto listedIds = [&] {
            const QJsonObject listed = callPage(pageA, "list", "quarvelline.notes.list()");
            QStringList ids;
            for (const QJsonValue& note : listed.value("result").toArray())
                ids << note.toObject().value("id").toString() + '|' + note.toObject().value("title").toString() + '|' +
                           note.toObject().value("content").toString();
            return ids;
        };
        QCOMPARE(listedIds(), QStringList{id + "|Desk note|Written from the desktop test"});

        const QJsonObject deleted =
            callPage(pageA, "delete", QStringLiteral("quarvelline.notes.delete(%1)").arg(DevToolsPage::quoted(id)));
        QVERIFY2(!deleted.contains("error") && deleted.contains("result"), QJsonDocument(deleted).toJson().constData());
        QCOMPARE(listedIds(), QStringList());
    }

    // Page A subscribes to its channel; page B's post to it reaches A's
    // callback, once.
    void postOnOnePageIsHeardOnTheOther()
    {
        QCOMPARE(m_pages->evaluate(pageA,
                                   "window.heard = []; window.subscription = quarvelline.events.subscribe('desk-a.chat', "
                                   "function (data) { window.heard.push(data); }); typeof window.subscription"),
                 QStringLiteral("string"));
        // The subscription has its answer, so the bridge holds it.
        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate(pageA, "String(Object.keys(quarvelline._callbacks).length)"),
                                  QStringLiteral("0"), pageMs);

        const QJsonObject posted =
            callPage(pageB, "post", "quarvelline.events.post('desk-a.chat', {content: 'Hello from B', type: 'message'})");
        QVERIFY2(posted.value("result").isObject(), QJsonDocument(posted).toJson().constData());

        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate(pageA, "String(window.heard.length)"), QStringLiteral("1"), pageMs);
        const QJsonObject heard =
            QJsonDocument::fromJson(m_pages->evaluate(pageA, "JSON.stringify(window.heard[0])").toUtf8()).object();
        QCOMPARE(heard.value("channel").toString(), QStringLiteral("desk-a.chat"));
        const QJsonObject event = heard.value("event").toObject();
        QCOMPARE(event.value("content").toString(), QStringLiteral("Hello from B"));
        QCOMPARE(event.value("id"), posted.value("result").toObject().value("id"));
        // Nothing more arrives for the one post.
        QTest::qWait(500);
        QCOMPARE(m_pages->evaluate(pageA, "String(window.heard.length)"), QStringLiteral("1"));
    }

    // A temporary folder's entries, folders first, then by name regardless
    // of case.
    void temporaryFolderIsListed()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(TestFiles::write(folder.filePath("b.txt"), "b"));
        QVERIFY(TestFiles::write(folder.filePath("A.txt"), "a"));
        QVERIFY(QDir(folder.path()).mkdir("zeta"));

        const QString call = QStringLiteral("quarvelline._send('files', 'listDir', {path: %1})").arg(DevToolsPage::quoted(folder.path()));
        const QJsonObject listed = callPage(pageA, "listDir", call);
        const QJsonObject listing = listed.value("result").toObject();
        QVERIFY2(!listing.isEmpty(), QJsonDocument(listed).toJson().constData());
        QCOMPARE(listing.value("path").toString(), folder.path());
        QStringList names;
        for (const QJsonValue& entry : listing.value("entries").toArray())
            names << entry.toObject().value("name").toString() +
                         (entry.toObject().value("isDirectory").toBool() ? "/" : "");
        QCOMPARE(names, (QStringList{"zeta/", "A.txt", "b.txt"}));
    }

    // A path the application cannot read is previewed through the helper:
    // it gets the request, copies into the preview folder, and the page
    // gets the copy's place.
    void unreadablePathIsPreviewedThroughTheHelper()
    {
        QVERIFY(!QFileInfo::exists(unreadablePath()));
        m_helper->clearFrames();
        const QString call =
            QStringLiteral("quarvelline._send('files', 'readPreview', {path: %1})").arg(DevToolsPage::quoted(unreadablePath()));
        const QJsonObject previewed = callPage(pageA, "preview", call);
        QCOMPARE(previewed.value("result").toObject(), (QJsonObject{{"file", ".preview/secret.txt"}}));

        QList<QJsonObject> requests = m_helper->framesOfType("files_read");
        requests.removeIf([this](const QJsonObject& frame) { return frame.value("path") != QJsonValue(unreadablePath()); });
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value("path").toString(), unreadablePath());
        const QString previewFolder = pluginsFolder() + "/files/.preview";
        QCOMPARE(requests.first().value("destDir").toString(), previewFolder);
        QCOMPARE(TestFiles::read(previewFolder + "/secret.txt"), QByteArray("what only the helper may read\n"));
    }

    // A sentence said into the microphone while the page dictates comes
    // back to the page as its words.
    void dictatedSentenceComesBackAsItsWords()
    {
        QElapsedTimer sinceStart;
        sinceStart.start();
        const QJsonObject started = callPage(pageA, "start", "quarvelline.claude.startDictation()");
        QCOMPARE(started.value("result").toString(), QStringLiteral("recording"));

        QVERIFY(m_pulse.play(m_sentence, QStringLiteral("zxmic")));
        // The tail of the sentence has left the sound server and is in the
        // recording before the stop.
        QString recording;
        QTRY_VERIFY(!(recording = dictationFile()).isEmpty());
        QVERIFY(RecordingProgress::covers(recording, sinceStart, 300));
        const QJsonObject stopped = callPage(pageA, "stop", "quarvelline.claude.stopDictation()", transcriptionMs);
        const QString text = stopped.value("result").toString();
        QVERIFY2(SpeechFixtures::heard(text, SpeechFixtures::firstWords), QJsonDocument(stopped).toJson().constData());
    }
};

ZX_TEST_MAIN(TestBridgeDesktop)
#include "TestBridgeDesktop.moc"
