#include "../Shell/LaunchedApp.h"
#include "FakeService.h"
#include "LogMark.h"
#include "OpenboxSession.h"
#include "DevToolsPage.h"
#include "TestMain.h"
#include "XdoTool.h"
#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

using XdoTool::run;

// The plug-in platform of the real binary on an X11 desktop with a window
// manager and a fresh home, used as a person would: the built-in Notes tab
// loads its page from the installed plug-in folder and gets its call
// answered; the "+" tab's marketplace installs from a catalogue whose
// archive tries to write outside its folder, and is refused without a
// file landing anywhere.
class TestPluginsDesktop : public QObject {
    Q_OBJECT

    // Under `ctest -j8` the web engine starts slowly; these bound only the
    // waits, the test goes on as soon as each thing shows (a failed QTRY
    // waits three times as long before it gives up).
    static constexpr int launchMs = 60000;
    static constexpr int pageMs = 30000;
    static constexpr int stripTabWidth = 120;

    OpenboxSession m_windowManager;
    FakeService m_service;
    std::unique_ptr<LaunchedApp> m_app;
    std::unique_ptr<DevToolsPage> m_pages;
    QByteArray m_hostileZip;
    QString m_absoluteTarget;

    QStringList logMessages() const { return m_app->logMessages(); }
    bool logged(const QString& message) const { return logMessages().contains(message); }

    QString pluginsFolder() const { return m_app->appFolder() + "/plugins"; }

    // Every name under the folder (or only its own entries), sorted.
    static QStringList names(const QString& folder, bool recursive)
    {
        QStringList found;
        QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
        while (it.hasNext())
            found << it.next();
        found.sort();
        return found;
    }

    // What an archive escaping its folder could have touched: the plug-ins
    // folder, the folder holding it and the staging folders, and the
    // temporary folder.
    QStringList surroundings() const
    {
        return names(pluginsFolder(), true) + names(m_app->appFolder(), false) + names(m_app->home.path() + "/tmp", true);
    }

    QRect mainWindow() const { return XdoTool::windowGeometry(m_app->process.processId()); }

    void showLogTail()
    {
        const QStringList lines = TestFiles::readText(m_app->logPath()).split('\n');
        qInfo("%s", qPrintable(lines.mid(qMax(0, int(lines.size()) - 40)).join('\n')));
    }

private slots:
    void initTestCase()
    {
        ZX_START_OPENBOX(m_windowManager);

        // The catalogue offers one plug-in whose archive holds an entry
        // climbing out of its folder, one with an absolute path and a link
        // out of it.
        m_app = std::make_unique<LaunchedApp>();
        m_absoluteTarget = m_app->home.path() + "/absolute-x";
        m_hostileZip = ZipWriter::archive({{"manifest.json", ZipWriter::manifest("evil", "1.0.0", "Evil")},
                                           {"index.html", "<p>evil</p>"},
                                           {"../x", "out"},
                                           {m_absoluteTarget.toUtf8(), "out"},
                                           {"up", "..", ZipEntry::Kind::link},
                                           {"up/x", "out"}});
        QVERIFY(!m_hostileZip.isEmpty());
        m_service.setResponse("/evil.zip", {.status = 200, .contentType = "application/zip", .body = m_hostileZip});
        const QJsonObject entry{
            {"id", "evil"},
            {"name", "Evil"},
            {"version", "1.0.0"},
            {"description", "Writes where it should not"},
            {"author", "Someone"},
            {"download_url", m_service.url("/evil.zip").toString()},
            {"checksum", QString::fromLatin1(QCryptographicHash::hash(m_hostileZip, QCryptographicHash::Sha256).toHex())},
            {"size", m_hostileZip.size()}};
        m_service.setJSON("/api/plugins/", QJsonDocument(QJsonObject{{"results", QJsonArray{entry}}}).toJson());

        // Notes is the only plug-in tab: Clipboard, Screenshots, Voice,
        // Notes and "+".
        m_app->writeDefaults({{"SetupComplete", boolSetting(true)},
                              {"WindowWidth", doubleSetting(1000)},
                              {"WindowHeight", doubleSetting(600)},
                              {"SyncServerURL", stringSetting(m_service.baseURL().toString())},
                              {"plugin.claude.enabled", boolSetting(false)},
                              {"plugin.spanish.enabled", boolSetting(false)},
                              {"plugin.files.enabled", boolSetting(false)},
                              {"plugin.video.enabled", boolSetting(false)}});
        const quint16 debugPort = DevToolsPage::freePort();
        m_pages = std::make_unique<DevToolsPage>(debugPort);
        m_app->start(QStringLiteral("xcb"), {DevToolsPage::environment(debugPort)});
        QVERIFY(m_app->process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_app->launched(), launchMs);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), m_app->process.processId(), launchMs);
        QVERIFY(logged("Added plugin tab: Notes at index 3"));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_app)
            showLogTail();
    }

    void cleanupTestCase()
    {
        // Ended in every path; the process object kills what is left.
        if (m_app && m_app->process.state() != QProcess::NotRunning)
            m_app->stop();
        m_app.reset();
    }

    // Ctrl+4 selects Notes: its page comes from the installed plug-in
    // folder, says it is ready on the console, and its call for the notes
    // reaches the notes namespace, whose empty list the page shows in its
    // status line.
    void notesTabLoadsItsPageAndGetsAnAnswer()
    {
        const QString folder = pluginsFolder() + "/notes";
        QVERIFY(QFileInfo::exists(folder + "/index.html"));
        QVERIFY(!logged("[PluginHostViewController] viewDidLoad() called for plugin: notes"));

        run("xdotool", {"key", "ctrl+4"});
        QTRY_VERIFY_WITH_TIMEOUT(logged("[PluginHostViewController] viewDidLoad() called for plugin: notes"), pageMs);
        QTRY_VERIFY_WITH_TIMEOUT(logged("[PluginHostViewController] Loading plugin Notes from " + folder + "/index.html"),
                                 pageMs);
        QVERIFY(logged("[PluginHostViewController] Plugin dir: " + folder));
        QVERIFY(logged("[PluginHostViewController] Entry file exists: YES"));
        QTRY_VERIFY_WITH_TIMEOUT(logged("[NOTES] [Console] notes page ready"), pageMs);

        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate("Notes", "document.getElementById('status').textContent"),
                                  QStringLiteral("No notes yet."), pageMs);
        QCOMPARE(m_pages->evaluate("Notes", "location.host + location.pathname"), QStringLiteral("notes/index.html"));
    }

    // The "+" tab's marketplace lists the catalogue's plug-in under
    // Available; Install, chosen by the keyboard, downloads the archive and
    // refuses it: the reason is in the log and on the page's console, and
    // not a file was written outside the staging folder, which is gone.
    void hostileCatalogueArchiveIsRefused()
    {
        // A click on "+", after the four tabs, shows its page, which asks
        // the catalogue, and puts the keyboard in it.
        QVERIFY(m_service.requests("/api/plugins/").isEmpty());
        const QRect window = mainWindow();
        QVERIFY(!window.isEmpty());
        run("xdotool", {"mousemove", QString::number(window.x() + 4 * stripTabWidth + 20), QString::number(window.y() + 20),
                        "click", "1"});
        QTRY_VERIFY_WITH_TIMEOUT(logged("[Marketplace] Fetched 1 remote plugins (HTTP 200)"), pageMs);
        QCOMPARE(m_service.requests("/api/plugins/").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate("Plugins", "String(document.hasFocus())"), QStringLiteral("true"), pageMs);

        // Tab through the search field and "Installed" to "Available".
        const auto focused = [this] {
            return m_pages->evaluate("Plugins", "(document.activeElement.id || document.activeElement.dataset.id || "
                                                "document.activeElement.textContent)");
        };
        run("xdotool", {"key", "Tab"});
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("query"), pageMs);
        run("xdotool", {"key", "Tab", "Tab"});
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("tabAvailable"), pageMs);
        run("xdotool", {"key", "space"});
        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate("Plugins", "document.getElementById('status').textContent"),
                                  QStringLiteral("1 plugin"), pageMs);
        // The plug-in's row, Enter for its details, Tab to Install.
        run("xdotool", {"key", "Tab"});
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("evil"), pageMs);
        run("xdotool", {"key", "Return"});
        QTRY_COMPARE_WITH_TIMEOUT(m_pages->evaluate("Plugins", "document.getElementById('title').textContent"),
                                  QStringLiteral("Evil"), pageMs);
        run("xdotool", {"key", "Tab"});
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("Install"), pageMs);

        const QStringList before = surroundings();
        run("xdotool", {"key", "Return"});
        const QString refusal = QStringLiteral("Extraction failed: unsafe entry name '../x'");
        QTRY_VERIFY_WITH_TIMEOUT(logged("[Marketplace] Remote install failed: " + refusal), pageMs);
        QVERIFY(logged(QStringLiteral("[Marketplace] Installing remote plugin: evil (%1 bytes)").arg(m_hostileZip.size())));
        QCOMPARE(m_service.requests("/evil.zip").size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_pages->evaluate("Plugins", "document.getElementById('console').textContent").contains("install failed: " + refusal),
            pageMs);

        // Nothing landed: no staging folder left, no plug-in folder, no "x"
        // beside the plug-ins folder or above it, nothing at the absolute
        // path, and the temporary folder as it was.
        QCOMPARE(surroundings(), before);
        for (const QString& place : {pluginsFolder() + "/evil", m_app->appFolder() + "/x", m_app->home.path() + "/data/x",
                                     m_app->home.path() + "/x", m_absoluteTarget})
            QVERIFY2(!QFileInfo(place).exists() && !QFileInfo(place).isSymLink(), qPrintable(place));
        QVERIFY(names(m_app->appFolder(), false).filter("plugin_extract_").isEmpty());
        // It stays available for another try.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_pages->evaluate("Plugins", "document.getElementById('console').textContent").contains("install evil: FAILED"),
            pageMs);
    }
};

ZX_TEST_MAIN(TestPluginsDesktop)
#include "TestPluginsDesktop.moc"
