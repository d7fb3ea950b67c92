// A plug-in's tab in a real web engine under Xvfb: its page gets the page
// scripts and its calls answered, its console lines reach the debug log, a
// missing page shows the recovery page, and the back end's port reaches it.

#include "Bridge/PluginBridge.h"
#include "LogMark.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "PageEvaluation.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QSignalSpy>
#include <memory>

namespace {

constexpr int pageTimeoutMs = 60000;

PluginManifest manifestFor(const QString& id, const QString& entry)
{
    PluginManifest manifest;
    manifest.id = id;
    manifest.name = id + QStringLiteral(" page");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = entry;
    manifest.backend = PluginBackend{QStringLiteral("node"), QStringLiteral("server.js"), 8100, std::nullopt};
    return manifest;
}

// The page of a test plug-in: logs once loaded, calls a namespace nobody
// serves and it has no grant for, and keeps what came back; remembers a
// port handed to it.
const QString deniedNope = QStringLiteral(
    "Permission denied: 'notes' has no read access to 'nope'. It is granted from the plugin's manifest when it is "
    "installed.");

const QByteArray pluginPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.ports = [];
function reconnectWithPort(port) { window.ports.push(port); }
console.log('ready', {a: 1});
quarvelline._send('nope', 'list', {}).then(function(r) { window.answer = 'resolved'; },
                                           function(e) { window.answer = e.message; });
</script></head><body>plugin</body></html>)";

} // namespace

class TestPluginHostView : public QObject {
    Q_OBJECT

    std::unique_ptr<PluginHostViewController> openTab(const QString& id, const QString& entry)
    {
        auto tab = std::make_unique<PluginHostViewController>(id, manifestFor(id, entry));
        tab->show();
        if (!tab->webView())
            return tab;
        QSignalSpy loaded(tab->webView(), &WebHost::loadFinished);
        if (loaded.isEmpty())
            loaded.wait(pageTimeoutMs);
        return tab;
    }

private slots:
    void initTestCase()
    {
        const QString folder = PluginManager::pluginsDirectory() + QStringLiteral("/notes");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestFiles::write(folder + QStringLiteral("/index.html"), pluginPage));
    }

    // The call comes back refused by the access gate, the console line is
    // in the debug log, and the page has its scripts, manifest and style.
    void pageCallAndConsole()
    {
        LogMark mark;
        auto tab = openTab(QStringLiteral("notes"), QStringLiteral("index.html"));
        QVERIFY(tab->webView() && tab->webView()->hasView());
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("window.answer")).toString(),
                                  deniedNope, pageTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(mark.messages().contains(QStringLiteral("[NOTES] [Console] ready {\"a\":1}")),
                                 pageTimeoutMs);
        QVERIFY(mark.messages().contains(QStringLiteral("[PluginHostViewController] viewDidLoad() called for plugin: notes")));
        QCOMPARE(evaluateInPage(*tab->webView(),
                          QStringLiteral("[quarvelline.manifest.id, typeof KorvintaBus.send,"
                                         " !!document.getElementById('qvl-css-vars'),"
                                         " getComputedStyle(document.documentElement).getPropertyValue('--qvl-font-size-list').trim()].join()"))
                     .toString(),
                 QStringLiteral("notes,function,true,14px"));
        QCOMPARE(tab->bridge(), PluginBridge::registeredBridge(QStringLiteral("notes")));
    }

    // Posts the bridge must drop get no answer; the next good one does.
    void malformedCallsAreDropped()
    {
        auto tab = openTab(QStringLiteral("notes"), QStringLiteral("index.html"));
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("window.answer")).toString(),
                                  deniedNope, pageTimeoutMs);
        evaluateInPage(*tab->webView(),
                 QStringLiteral("window.replies = [];"
                                "var original = quarvelline._receive;"
                                "quarvelline._receive = function(id, e, r) { window.replies.push(id); original(id, e, r); };"
                                "var q = window.webkit.messageHandlers.quarvelline;"
                                "[undefined, null, 5, 'text', [], {}, {namespace: 'a', method: 'b'},"
                                " {id: 7, namespace: 'a', method: 'b'}, {id: 'x', namespace: 1, method: 'b'},"
                                " {id: 'x', namespace: 'a'}].forEach(function(b) { q.postMessage(b); });"
                                "q.postMessage({id: \"it's\\\\\", namespace: 'z\\')', method: 'm'}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("window.replies.join('|')")).toString(),
                                  QStringLiteral("it's\\"), pageTimeoutMs);
    }

    // A missing entry file shows the recovery page with both texts escaped;
    // the button's reinstall fails in this build and says so.
    void recoveryPage()
    {
        auto tab = openTab(QStringLiteral("broken"), QStringLiteral("missing<b>&\".html"));
        const QString expectedPath =
            PluginManager::pluginsDirectory() + QStringLiteral("/broken/missing<b>&\".html");
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("document.body ? document.body.innerText : ''"))
                                     .toString()
                                     .contains(QStringLiteral("This plugin did not load")),
                                 pageTimeoutMs);
        const QString text = evaluateInPage(*tab->webView(), QStringLiteral("document.body.innerText")).toString();
        QVERIFY(text.contains(QStringLiteral("Its entry file is missing: missing<b>&\".html")));
        QVERIFY(text.contains(expectedPath));
        QCOMPARE(evaluateInPage(*tab->webView(), QStringLiteral("document.getElementsByTagName('b').length")).toInt(), 2);

        LogMark mark;
        QSignalSpy loaded(tab->webView(), &WebHost::loadFinished);
        evaluateInPage(*tab->webView(), QStringLiteral("document.querySelector('button').click(); 0"));
        QVERIFY(loaded.wait(pageTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("document.body.innerText"))
                                     .toString()
                                     .contains(QStringLiteral("The reinstall did not succeed.")),
                                 pageTimeoutMs);
        QVERIFY(mark.messages().contains(QStringLiteral("[PluginHost] Reinstall requested for broken")));
    }

    // A back end running before the tab opens gives its port shortly after
    // the page is set up; a later start for this plug-in does again, one for
    // another plug-in or without an integer port does not.
    void backendPort()
    {
        PluginHostViewController::backendPortLookup = [](const QString& id) -> std::optional<qint64> {
            return id == u"notes" ? std::optional<qint64>(4100) : std::nullopt;
        };
        auto tab = openTab(QStringLiteral("notes"), QStringLiteral("index.html"));
        // The lookup is asked once the page is set up, which a loaded machine
        // may finish only after the tab is open: it stays until answered.
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(), QStringLiteral("window.ports.join()")).toString(),
                                  QStringLiteral("4100"), pageTimeoutMs);
        PluginHostViewController::backendPortLookup = nullptr;
        NotificationCenter::shared().post(QStringLiteral("PluginBackendStarted"),
                                          {{QStringLiteral("pluginId"), QStringLiteral("other")}, {QStringLiteral("port"), 1}});
        NotificationCenter::shared().post(QStringLiteral("PluginBackendStarted"),
                                          {{QStringLiteral("pluginId"), QStringLiteral("notes")},
                                           {QStringLiteral("port"), QStringLiteral("2")}});
        NotificationCenter::shared().post(QStringLiteral("PluginBackendStarted"),
                                          {{QStringLiteral("pluginId"), QStringLiteral("notes")}, {QStringLiteral("port"), 4200}});
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(),
                                           QStringLiteral("window.ports.join() + '/' + quarvelline.manifest.backend.port"))
                                      .toString(),
                                  QStringLiteral("4100,4200/4200"), pageTimeoutMs);
    }

    // A page still loading when the port's moment comes (a busy machine, a
    // heavy page) gets it once loaded rather than never.
    void backendPortOfASlowPage()
    {
        const QString folder = PluginManager::pluginsDirectory() + QStringLiteral("/slow");
        QVERIFY(QDir().mkpath(folder));
        QByteArray page = pluginPage;
        page.replace("</script></head>", "</script><script>for (var t = Date.now(); Date.now() - t < 3000;) {}</script></head>");
        QVERIFY(TestFiles::write(folder + QStringLiteral("/index.html"), page));
        PluginHostViewController::backendPortLookup = [](const QString& id) -> std::optional<qint64> {
            return id == u"slow" ? std::optional<qint64>(4300) : std::nullopt;
        };
        auto tab = openTab(QStringLiteral("slow"), QStringLiteral("index.html"));
        PluginHostViewController::backendPortLookup = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*tab->webView(),
                                                 QStringLiteral("window.ports.join() + '/' + quarvelline.manifest.backend.port"))
                                      .toString(),
                                  QStringLiteral("4300/4300"), pageTimeoutMs);
    }

    // A tab never shown makes no page at all.
    void unshownTabLoadsNothing()
    {
        LogMark mark;
        PluginHostViewController tab(QStringLiteral("notes"), manifestFor(QStringLiteral("notes"), QStringLiteral("index.html")));
        QTest::qWait(100);
        QVERIFY(!tab.webView());
        QVERIFY(mark.messages().filter(QStringLiteral("[PluginHostViewController]")).isEmpty());
    }
};

ZX_TEST_MAIN(TestPluginHostView)
#include "TestPluginHostView.moc"
