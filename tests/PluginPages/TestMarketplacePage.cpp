// The "+" tab's marketplace page in a real web engine under Xvfb, driven
// from the keyboard against a loopback catalogue: a good plug-in installs
// with its consent and grants, hostile archives are refused without writing
// outside their staging folder, catalogue markup stays text, and ids that
// are no plug-in ids touch nothing.

#include "BuildTree.h"
#include "FakeService.h"
#include "LogMark.h"
#include "PageEvaluation.h"
#include "Platform/AppPaths.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "PluginPages/NewTabViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "ScriptedAlerts.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QWebEngineView>
#include <memory>

namespace {

constexpr int pageTimeoutMs = 60000;

// Every entry under `folder` (only its own entries unless `recursive`).
QStringList listing(const QString& folder, bool recursive)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext())
        names.append(it.next());
    names.sort();
    return names;
}

QString pluginsDir() { return PluginManager::pluginsDirectory(); }

// What an install may change: the plug-ins folder, the folder beside it
// that holds the staging folders, and the temporary folder.
QStringList snapshot()
{
    return listing(pluginsDir(), true) + listing(QFileInfo(pluginsDir()).absolutePath(), false) +
           listing(QDir::tempPath(), true);
}

QByteArray manifestJson(const QString& id, const QString& name)
{
    return QJsonDocument(QJsonObject{{"id", id},
                                     {"name", name},
                                     {"version", "1.0.0"},
                                     {"description", "d"},
                                     {"author", "a"},
                                     {"entry", "index.html"},
                                     {"permissions", QJsonArray{"clipboard"}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

class TestMarketplacePage : public QObject {
    Q_OBJECT

    FakeService* m_service = nullptr;
    std::unique_ptr<ScriptedAlerts> m_alerts;
    std::unique_ptr<NewTabViewController> m_page;

    QVariant js(const QString& script) { return evaluateInPage(*m_page->webView(), script); }

    // The console's lines, without their time.
    QStringList console()
    {
        return js("(function (c) { return c ? Array.from(c.children).map(function (d) { return d.lastChild.textContent; }) : []; })"
                  "(document.getElementById('console'))")
            .toStringList();
    }

    // The catalogue's row for the archive, served at "/<id>.zip".
    QJsonObject serve(const QString& id, const QByteArray& zip, const QString& name = "Sample",
                      const QString& description = "A plug-in")
    {
        m_service->setResponse("/" + id + ".zip", {.contentType = "application/zip", .body = zip});
        return {{"id", id},
                {"name", name},
                {"version", "1.0.0"},
                {"description", description},
                {"author", "a"},
                {"download_url", m_service->url("/" + id + ".zip").toString()},
                {"checksum", QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex())},
                {"size", zip.size()}};
    }

    // Shows the page, active and focused, once it has fetched `catalogue`.
    void openPage(const QJsonArray& catalogue)
    {
        m_service->setJSON("/api/plugins/", QJsonDocument(QJsonObject{{"results", catalogue}}).toJson());
        m_page = std::make_unique<NewTabViewController>();
        m_page->show();
        m_page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get(), pageTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(m_page->webView()->hasView() && console().contains("remote fetch: OK"), pageTimeoutMs);
        m_page->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(js("document.hasFocus()").toBool(), pageTimeoutMs);
    }

    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = m_page->webView()->view()->focusProxy();
        QTest::keyClick(target ? target : m_page->webView()->view(), key, modifiers);
    }

    QString focused()
    {
        return js("(function (e) { return e ? [e.tagName, e.id, e.dataset ? e.dataset.id : '', e.textContent].join('|') : ''; })"
                  "(document.activeElement)")
            .toString();
    }

    // Presses `key` until the focused element passes `test` (a script over
    // `e`), each press waiting for the focus to move; false after `limit`.
    bool moveFocus(Qt::Key key, const QString& test, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int limit = 25)
    {
        const QString check = "(function (e) { return !!(e && (" + test + ")); })(document.activeElement)";
        for (int i = 0; i < limit; ++i) {
            if (js(check).toBool())
                return true;
            const QString before = focused();
            press(key, modifiers);
            if (!QTest::qWaitFor([&] { return focused() != before; }, pageTimeoutMs))
                return false;
        }
        return js(check).toBool();
    }

    // Opens a list tab with Tab and Enter.
    void openListTab(const QString& button)
    {
        const QString literal = ScriptText::string(button);
        QVERIFY(moveFocus(Qt::Key_Tab, "e.id === " + literal) || moveFocus(Qt::Key_Backtab, "e.id === " + literal));
        press(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(js("document.getElementById(" + literal + ").classList.contains('active')").toBool(),
                                 pageTimeoutMs);
    }

    // From the "Available" list (or another) to the plug-in's row by keys
    // alone; Enter shows its details.
    void selectWithKeys(const QString& id, const QString& listTab = "tabAvailable")
    {
        openListTab(listTab);
        const QString literal = ScriptText::string(id);
        QVERIFY(moveFocus(Qt::Key_Tab, "e.classList.contains('row')"));
        QVERIFY(moveFocus(Qt::Key_Down, "e.dataset.id === " + literal));
        press(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(js("(document.querySelector('#list .row.selected') || {dataset: {}}).dataset.id === " + literal).toBool(),
                                 pageTimeoutMs);
    }

    // On to the selected plug-in's Install button, pressed with Enter; waits
    // for the page's verdict.
    void installWithKeys(const QString& id)
    {
        QVERIFY(moveFocus(Qt::Key_Tab, "e.parentNode.id === 'actions'"));
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Install"));
        press(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(console().contains("install " + id + ": OK") || console().contains("install " + id + ": FAILED"),
                                 pageTimeoutMs);
    }

    void selectAndInstallWithKeys(const QString& id)
    {
        selectWithKeys(id);
        if (!QTest::currentTestFailed())
            installWithKeys(id);
    }

private slots:
    void initTestCase()
    {
        m_service = new FakeService;
        UserDefaults::shared().set("SyncServerURL", m_service->baseURL().toString() + "/");
        // The built-in plug-ins as shipped, which a catalogue copy may replace.
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
    }
    void cleanupTestCase()
    {
        m_page.reset();
        delete m_service;
    }
    void init()
    {
        m_alerts = std::make_unique<ScriptedAlerts>(QList<int>{0});
    }
    void cleanup()
    {
        m_page.reset();
        m_alerts.reset();
    }

    // Progress reaches the page, the files land, the list moves the row to
    // "Installed", and the consent given becomes the plug-in's grants.
    void installsFromTheCatalogue()
    {
        const QByteArray zip = ZipWriter::archive(
            {{"manifest.json", manifestJson("goodone", "Good One")}, {"index.html", "<p>good</p>"}});
        openPage({serve("goodone", zip, "Good One")});
        if (QTest::currentTestFailed())
            return;
        selectAndInstallWithKeys("goodone");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(console().contains("install goodone: OK"), qPrintable(console().join('\n')));
        QCOMPARE(console().filter(QRegularExpression("^progress: ")),
                 (QStringList{"progress: 5%", "progress: 30%", "progress: 50%", "progress: 70%", "progress: 85%",
                              "progress: 100%"}));
        QVERIFY(console().contains("installed Good One v1.0.0"));

        const QString folder = pluginsDir() + "/goodone";
        QCOMPARE(TestFiles::read(folder + "/manifest.json"), manifestJson("goodone", "Good One"));
        QCOMPARE(TestFiles::read(folder + "/index.html"), QByteArray("<p>good</p>"));
        QVERIFY(PluginManager::shared().manifest("goodone").has_value());

        QCOMPARE(m_alerts->titles(), QStringList{"Good One is asking for access"});
        QStringList grants;
        for (const ScopeGrant& grant : ScopeStore::shared().loadIfNeeded().value("plugin:goodone"))
            grants << grant.target + u' ' + grant.mode + u' ' + grant.source;
        QCOMPARE(grants, QStringList{"clipboard read user"});

        // The row has left "Available" and shows in "Installed".
        QTRY_VERIFY_WITH_TIMEOUT(js("document.getElementById('info').textContent").toString().contains("status    installed"),
                                 pageTimeoutMs);
        QVERIFY(!js("!!document.querySelector('#list .row[data-id=\"goodone\"]')").toBool());
        openListTab("tabInstalled");
        QCOMPARE(js("document.querySelector('#list .row[data-id=\"goodone\"] .badge').textContent").toString(),
                 QStringLiteral("Installed"));
    }

    // The catalogue offers an update of a built-in plug-in from another
    // author, asking for nothing. It keeps the folders approved for the
    // built-in one, so the alert names them before anything is installed;
    // declined, the update installs without them. The pressed button reads
    // that an update runs, not a removal.
    void updateOfABuiltInNamesTheFoldersItKeeps_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("Allow") << 0;
        QTest::newRow("Don't Allow") << 1;
    }
    void updateOfABuiltInNamesTheFoldersItKeeps()
    {
        QFETCH(int, answer);
        m_alerts->answers = {answer};
        const QString folder = QDir::tempPath() + "/approved for files";
        QVERIFY(QDir().mkpath(folder));
        PluginManifest builtIn;
        builtIn.id = "files";
        builtIn.name = "Files";
        builtIn.version = "1.0.0";
        builtIn.author = "Zephraxis";
        builtIn.entry = "index.html";
        QVERIFY(QDir().mkpath(pluginsDir() + "/files"));
        QVERIFY(TestFiles::write(pluginsDir() + "/files/index.html", "<p>built in</p>"));
        PluginManager::shared().replaceInstalledManifest(builtIn);
        UserDefaults::shared().set(PluginManager::folderApprovalsKey, QVariantMap{{"files", QVariantList{folder}}});

        const QByteArray manifest = QJsonDocument(QJsonObject{{"id", "files"},
                                                              {"name", "Files"},
                                                              {"version", "9.0.0"},
                                                              {"description", "d"},
                                                              {"author", "someone else"},
                                                              {"entry", "index.html"},
                                                              {"permissions", QJsonArray{}}})
                                        .toJson(QJsonDocument::Compact);
        const QByteArray zip = ZipWriter::archive({{"manifest.json", manifest}, {"index.html", "<p>update</p>"}});
        QJsonObject entry = serve("files", zip, "Files");
        entry["version"] = "9.0.0";
        entry["author"] = "someone else";
        openPage({entry});
        if (QTest::currentTestFailed())
            return;
        selectWithKeys("files", "tabInstalled");
        if (QTest::currentTestFailed())
            return;
        QString installedWhileAsked;
        m_alerts->onAlert = [&](const AlertPresenter::Alert&) {
            installedWhileAsked = QString::fromUtf8(TestFiles::read(pluginsDir() + "/files/index.html"));
        };
        // Every text the first action button takes.
        js("window.texts = []; new MutationObserver(function () {"
           "  var b = document.querySelector('#actions button'); if (b) window.texts.push(b.textContent);"
           "}).observe(document.getElementById('actions'), {subtree: true, childList: true, characterData: true}); 0");
        QVERIFY(moveFocus(Qt::Key_Tab, "e.parentNode.id === 'actions'"));
        QCOMPARE(js("document.activeElement.textContent").toString(), QStringLiteral("Update to v9.0.0"));
        press(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(console().contains("update files: OK") || console().contains("update files: FAILED"),
                                 pageTimeoutMs);
        QVERIFY2(console().contains("update files: OK"), qPrintable(console().join('\n')));
        QCOMPARE(js("window.texts[0]").toString(), QStringLiteral("Removing..."));

        QCOMPARE(m_alerts->titles(), QStringList{"Files is asking for access"});
        // The copy from the catalogue asks for nothing, yet takes the id
        // whose namespace holds the user's file search: the alert names it.
        QCOMPARE(m_alerts->asked.first().informativeText,
                 "Author: someone else\nIt replaces the built-in Files plugin.\n\n"
                 "Read and change: file search\n\nIt keeps access to the folders you approved before this update:\n" +
                     folder + "\nDon't Allow installs it without them.\n\nYou can change this later in Settings.");
        QCOMPARE(installedWhileAsked, QStringLiteral("<p>built in</p>"));
        QCOMPARE(TestFiles::read(pluginsDir() + "/files/index.html"), QByteArray("<p>update</p>"));
        QCOMPARE(PluginManager::shared().manifest("files")->author, QStringLiteral("someone else"));
        const QVariantMap approvals = UserDefaults::shared().dictionary(PluginManager::folderApprovalsKey).value_or(QVariantMap());
        QCOMPARE(approvals.value("files").toStringList(), answer == 0 ? QStringList{folder} : QStringList());
    }

    // One hostile archive each: the page and the debug log carry the
    // refusal, and nothing is written outside the staging folder.
    void hostileArchivesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("zip");
        QTest::addColumn<QString>("error");
        const auto archive = [](const QList<ZipEntry>& extra) {
            return ZipWriter::archive(QList<ZipEntry>{{"manifest.json", manifestJson("evil", "Evil")}} + extra);
        };
        const QByteArray absolute = (QDir::tempPath() + "/zx-evil").toUtf8();
        QTest::newRow("parent") << archive({{"../x", "out"}}) << "Extraction failed: unsafe entry name '../x'";
        QTest::newRow("absolute") << archive({{absolute, "out"}})
                                  << "Extraction failed: unsafe entry name '" + QString::fromUtf8(absolute) + "'";
        QTest::newRow("link") << archive({{"up", "..", ZipEntry::Kind::link}, {"up/x", "out"}})
                              << "Extraction failed: entry 'up' is not a regular file or folder";
    }
    void hostileArchivesAreRefused()
    {
        QFETCH(QByteArray, zip);
        QFETCH(QString, error);
        QVERIFY(!zip.isEmpty());
        openPage({serve("evil", zip, "Evil")});
        if (QTest::currentTestFailed())
            return;
        const QStringList before = snapshot();
        LogMark mark;
        selectAndInstallWithKeys("evil");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(console().contains("install failed: " + error), qPrintable(console().join('\n')));
        QVERIFY(console().contains("install evil: FAILED"));
        QTRY_VERIFY_WITH_TIMEOUT(mark.messages().contains("[Marketplace] Remote install failed: " + error), pageTimeoutMs);
        QCOMPARE(snapshot(), before);
        QVERIFY(m_alerts->asked.isEmpty());
        QVERIFY(!PluginManager::shared().manifest("evil").has_value());
    }

    // Catalogue texts are shown as they are and run nothing, in the list,
    // the details and the console line of their installation.
    void catalogueMarkupIsText()
    {
        const QString name = "<img src=x onerror=\"window.ran='name'\">\"'\\";
        const QString description = "<script>window.ran='desc'</script><b>bold</b>\\\" <img src=y onerror=window.ran=1>";
        const QByteArray zip = ZipWriter::archive({{"manifest.json", manifestJson("marked", name)}, {"index.html", "x"}});
        openPage({serve("marked", zip, name, description)});
        if (QTest::currentTestFailed())
            return;
        selectWithKeys("marked");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(js("document.querySelector('#list .row.selected .name').textContent").toString(), name);
        QCOMPARE(js("document.querySelector('#list .row.selected .desc').textContent").toString(), description);
        QCOMPARE(js("document.getElementById('title').textContent").toString(), name);
        const QString info = js("document.getElementById('info').textContent").toString();
        QVERIFY2(info.contains("name      " + name + "\n") && info.contains("desc      " + description + "\n"), qPrintable(info));
        QCOMPARE(js("document.querySelectorAll('#split img, #split script, #split b').length").toInt(), 0);
        installWithKeys("marked");
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(console().contains("installed " + name + " v1.0.0"), qPrintable(console().join('\n')));
        QCOMPARE(m_alerts->titles(), QStringList{name + " is asking for access"});
        openListTab("tabInstalled");
        QCOMPARE(js("document.querySelector('#list .row[data-id=\"marked\"] .name').textContent").toString(), name);
        QCOMPARE(js("document.querySelectorAll('#split img, #split script, #split b').length").toInt(), 0);
        QCOMPARE(js("String(window.ran)").toString(), QStringLiteral("undefined"));
    }

    // The page looks like the rest of the application: its tabs, search
    // field and buttons in the font of its text, the application's own
    // (the one the settings page and the plug-in pages use), and its icons
    // drawn without any font, so none shows as an empty box where no emoji
    // font is installed.
    void looksLikeTheApplication()
    {
        openPage({serve("lookone", ZipWriter::archive({{"manifest.json", manifestJson("lookone", "Look One")}}))});
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(js("getComputedStyle(document.body).fontFamily").toString(), QStringLiteral("system-ui, sans-serif"));
        selectWithKeys("lookone");
        if (QTest::currentTestFailed())
            return;
        const QStringList controls =
            js("Array.from(document.querySelectorAll('button, input')).map(function (e) {"
               "  return (e.id || e.textContent) + ': ' + getComputedStyle(e).fontFamily; })")
                .toStringList();
        QVERIFY(controls.contains("tabInstalled: system-ui, sans-serif"));
        QVERIFY(controls.contains("query: system-ui, sans-serif"));
        QVERIFY(controls.contains("Install: system-ui, sans-serif"));
        QCOMPARE(controls.filter(QRegularExpression(": system-ui, sans-serif$")), controls);

        // Both icons are there, as drawings; no text of the page needs an
        // emoji or symbol font (shown or hidden, the empty state included).
        QCOMPARE(js("document.querySelectorAll('#search svg, #nothing svg').length").toInt(), 2);
        const QString emoji = QStringLiteral(
            "(function () { var w = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT), found = [], n;"
            "  while ((n = w.nextNode())) if (/[\\u{2600}-\\u{27BF}\\u{2B00}-\\u{2BFF}"
            "\\u{1F000}-\\u{1FAFF}\\u{FE0F}]/u.test(n.data)) found.push(n.data);"
            "  return found; })()");
        QCOMPARE(js(emoji).toStringList(), QStringList());
    }

    // Posts the page could make with an id that names no plug-in: each is
    // answered false and no file is touched, nothing is downloaded.
    void foreignIdsTouchNothing_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("extra");
        for (const char* id : {"../x", "Evil"}) {
            QTest::addRow("remote install %s", id) << id << "action: 'install', source: 'remote', downloadUrl: URL";
            QTest::addRow("bundled install %s", id) << id << "action: 'install'";
            QTest::addRow("update %s", id) << id << "action: 'update', downloadUrl: URL";
            QTest::addRow("uninstall %s", id) << id << "action: 'uninstall'";
        }
    }
    void foreignIdsTouchNothing()
    {
        QFETCH(QString, id);
        QFETCH(QString, extra);
        const QByteArray zip = ZipWriter::archive({{"manifest.json", manifestJson(id, "Foreign")}});
        const QString url = serve("foreign", zip).value("download_url").toString();
        openPage({});
        if (QTest::currentTestFailed())
            return;
        // Files the id would name if it were taken as a path.
        QVERIFY(QDir().mkpath(pluginsDir() + "/../x") && QDir().mkpath(pluginsDir() + "/Evil"));
        QVERIFY(TestFiles::write(pluginsDir() + "/../x/keep", "keep"));
        QVERIFY(TestFiles::write(pluginsDir() + "/Evil/keep", "keep"));
        const QStringList before = snapshot();
        const qsizetype requests = m_service->requests().size();
        LogMark mark;

        extra.replace("URL", ScriptText::string(url));
        js("window._cb.probe = function (r) { window.answer = r; };"
           "window.webkit.messageHandlers.marketplace.postMessage({" + extra + ", pluginId: " + ScriptText::string(id) +
           ", callbackId: 'probe'}); 0");
        QTRY_COMPARE_WITH_TIMEOUT(js("String(window.answer)").toString(), QStringLiteral("false"), pageTimeoutMs);
        QVERIFY(mark.messages().contains("[Marketplace] Refused plugin id: " + id));
        QCOMPARE(snapshot(), before);
        QCOMPARE(TestFiles::read(pluginsDir() + "/../x/keep"), QByteArray("keep"));
        QCOMPARE(TestFiles::read(pluginsDir() + "/Evil/keep"), QByteArray("keep"));
        QCOMPARE(m_service->requests().size(), requests);
        QVERIFY(m_alerts->asked.isEmpty());
    }

    // A selected row's letter tile stays readable against its own ground;
    // a list filter that leaves the selected plug-in out leaves no details
    // of it beside a list that does not show it, and brings the row back
    // unselected.
    void selectionStaysReadableAndFollowsTheFilter()
    {
        openPage({serve("tileone", ZipWriter::archive({{"manifest.json", manifestJson("tileone", "Tile One")}}),
                        "Tile One")});
        if (QTest::currentTestFailed())
            return;
        selectWithKeys("tileone");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(js("document.querySelector('#list .row.selected .tile').textContent").toString(), QStringLiteral("T"));
        // WCAG contrast of the tile's letter on the tile.
        const double contrast =
            js("(function (t) {"
               "  function lum(c) { var v = c.match(/[\\d.]+/g).slice(0, 3).map(function (x) {"
               "    x = Number(x) / 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });"
               "    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; }"
               "  var s = getComputedStyle(t), a = lum(s.color), b = lum(s.backgroundColor);"
               "  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); })"
               "(document.querySelector('#list .row.selected .tile'))")
                .toDouble();
        QVERIFY2(contrast >= 4.5, qPrintable(QString::number(contrast)));
        QCOMPARE(js("document.getElementById('title').textContent").toString(), QStringLiteral("Tile One"));

        const QString detailShown = "getComputedStyle(document.getElementById('detail')).display !== 'none'";
        const QString nothingShown = "getComputedStyle(document.getElementById('nothing')).display !== 'none'";
        const QString title = "document.getElementById('title').textContent";
        // The other list: the plug-in is not in it, nor in the details.
        openListTab("tabInstalled");
        QVERIFY(!js("!!document.querySelector('#list .row[data-id=\"tileone\"]')").toBool());
        QVERIFY(!js(detailShown).toBool());
        QVERIFY(js(nothingShown).toBool());
        QCOMPARE(js(title).toString(), QString());
        // Back: listed again, not selected, still no details.
        openListTab("tabAvailable");
        QVERIFY(js("!!document.querySelector('#list .row[data-id=\"tileone\"]')").toBool());
        QVERIFY(!js("!!document.querySelector('#list .row.selected')").toBool());
        QVERIFY(!js(detailShown).toBool());

        // A search that leaves it out does the same; one that keeps it
        // keeps the details.
        selectWithKeys("tileone");
        if (QTest::currentTestFailed())
            return;
        const QString search = "(function (q, v) { q.value = v; q.dispatchEvent(new Event('input')); })"
                               "(document.getElementById('query'), %1); 0";
        js(search.arg(ScriptText::string("tile")));
        QTRY_VERIFY_WITH_TIMEOUT(js("document.querySelectorAll('#list .row').length === 1").toBool(), pageTimeoutMs);
        QTest::qWait(300); // past the search's 200 ms pause
        QVERIFY(js(detailShown).toBool());
        QCOMPARE(js(title).toString(), QStringLiteral("Tile One"));
        js(search.arg(ScriptText::string("nothing like it")));
        QTRY_COMPARE_WITH_TIMEOUT(js("document.querySelector('#list .empty') ? document.querySelector('#list .empty').textContent : ''")
                                      .toString(),
                                  QStringLiteral("No matches"), pageTimeoutMs);
        QVERIFY(!js(detailShown).toBool());
        QCOMPARE(js(title).toString(), QString());
    }

    // Without a network the Available list says the catalogue could not be
    // reached, rather than that nothing is on offer.
    void anUnreachableCatalogueIsSaidInTheList()
    {
        const std::optional<QString> server = UserDefaults::shared().string("SyncServerURL");
        auto restore = qScopeGuard([server] { UserDefaults::shared().set("SyncServerURL", server.value_or(QString())); });
        // A port that was just free: nobody answers there.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        UserDefaults::shared().set("SyncServerURL", QStringLiteral("http://127.0.0.1:%1/").arg(port));
        UserDefaults::shared().remove("cachedPluginList");

        m_page = std::make_unique<NewTabViewController>();
        m_page->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_page->webView()->hasView() && console().contains("remote fetch: failed"), pageTimeoutMs);
        js("document.getElementById('tabAvailable').click(); 0");
        const QString list = "document.getElementById('list').textContent";
        QTRY_VERIFY_WITH_TIMEOUT(js(list).toString().contains("The catalogue could not be reached"), pageTimeoutMs);
        QVERIFY2(!js(list).toString().contains("No plugins available"), qPrintable(js(list).toString()));
        // The Installed list is not the catalogue's.
        js("document.getElementById('tabInstalled').click(); 0");
        QTRY_VERIFY_WITH_TIMEOUT(!js(list).toString().contains("The catalogue could not be reached"), pageTimeoutMs);
    }
};

ZX_TEST_MAIN(TestMarketplacePage)
#include "TestMarketplacePage.moc"
