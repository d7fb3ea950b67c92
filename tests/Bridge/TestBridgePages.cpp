// Bridges of real plug-in pages in the web engine under Xvfb, where only a
// page shows the behaviour: replies settling the page's promises with their
// values unchanged, settings changes with the font variables, bus messages
// reaching the page's bus object, and a new clipboard item announced only to
// pages that may read the clipboard.

#include "Bridge/PluginBridge.h"
#include "BuildTree.h"
#include "Platform/AppPaths.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeSubject.h"
#include "Service/BusClient.h"
#include "LogMark.h"
#include "PageEvaluation.h"
#include "PluginPageTab.h"
#include "StoredEvents.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRect>
#include <QScopeGuard>
#include <QSignalSpy>
#include <cmath>
#include <memory>
#include <thread>

namespace {

constexpr int pageTimeoutMs = 60000;

// Records what the page hears: named events, the assistant's and the file
// index's pushes, bus messages of its own plug-in, the ids of the replies it gets; `pending(id)` makes a call the
// test answers.
const QByteArray listeningPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.heard = [];
['clipboard:new', 'clipboard:deleted', 'settings:changed'].forEach(function(name) {
    quarvelline.on(name, function(data) { window.heard.push(name + ' ' + JSON.stringify(data)); });
});
window.synced = [];
window.onClaudeSync = function(action, sessionId) { window.synced.push(action + ' ' + sessionId); };
window.onFilesChanged = function() { window.synced.push('files changed'); };
window.bus = [];
KorvintaBus.subscribe(location.hostname, null, function(env) { window.bus.push(JSON.stringify(env.payload)); });
window.receivedIds = [];
var receive = quarvelline._receive;
quarvelline._receive = function(id, error, result) { window.receivedIds.push(id); receive(id, error, result); };
window.settled = {};
window.pending = function(id) {
    new Promise(function(resolve, reject) { quarvelline._callbacks[id] = {resolve: resolve, reject: reject}; })
        .then(function(value) { window.settled[id] = {type: typeof value, value: value}; },
              function(error) { window.settled[id] = {error: error.message}; });
};
window.ready = true;
</script></head><body>listening</body></html>)";

// A copy from the catalogue in the notes' place: it posts the recovery
// page's message, then asks for the notes and plants one.
const QByteArray reinstallingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.answers = {};
window.webkit.messageHandlers.pluginRecover.postMessage('reinstall');
function keep(name, call) {
    call.then(function(r) { window.answers[name] = 'answered ' + JSON.stringify(r); },
              function(e) { window.answers[name] = e.message; });
}
keep('list', quarvelline.notes.list());
keep('create', quarvelline.notes.create('planted', 'by another author'));
window.ready = true;
</script></head><body>not the notes</body></html>)";

QString notesDenied(const QString& mode)
{
    return QStringLiteral("Permission denied: 'notes' has no %1 access to 'notes'. It is granted from the plugin's "
                          "manifest when it is installed.")
        .arg(mode);
}

QStringList storedNoteContents()
{
    return StoredEvents::pool().read([](Database& db) {
        QStringList contents;
        for (const Row& row : db.fetchAll(QStringLiteral("SELECT content FROM event WHERE channel = ? ORDER BY rowid"),
                                          {EventRecord::notesChannel}))
            contents << row.value(QStringLiteral("content")).toString();
        return contents;
    });
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestBridgePages : public QObject {
    Q_OBJECT

    static std::unique_ptr<PluginHostViewController> openTab(const QString& id)
    {
        return PluginPageTab::open(id, listeningPage, pageTimeoutMs);
    }

    static QString inPage(PluginHostViewController& tab, const QString& script)
    {
        return PluginPageTab::evaluate(tab, script);
    }

private slots:
    // Answers given from a worker thread settle the page's calls with the
    // value as given: quotes, backslashes, CR and LF unchanged, NUL gone, a
    // Boolean as a Boolean, an object as an object, nothing as null; a
    // page's call id with quotes in it comes back whole.
    void repliesSettlePromisesUnchanged()
    {
        auto tab = openTab(QStringLiteral("replies"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const auto bridge = tab->bridge();
        const QString awkward = QStringLiteral("it's \\ \"quoted\" \r\n\tend ') + alert(1) + ('") + QChar(0) + u'x';
        const QString awkwardSeen = QString(awkward).remove(QChar(0));
        const QJsonObject object{{"a", QJsonArray{1, "x'\\"}}, {"b", QJsonValue::Null}, {"c", "\u2028"}};
        struct Case {
            QString id;
            std::optional<QString> error;
            std::optional<QJsonValue> result;
            QJsonObject settled;
        };
        const QList<Case> cases{
            {"text", std::nullopt, QJsonValue(awkward), {{"type", "string"}, {"value", awkwardSeen}}},
            {"error", awkward, QJsonValue(true), {{"error", awkwardSeen}}},
            {"bool", std::nullopt, QJsonValue(false), {{"type", "boolean"}, {"value", false}}},
            {"object", std::nullopt, QJsonValue(object), {{"type", "object"}, {"value", object}}},
            {"number", std::nullopt, QJsonValue(2.5), {{"type", "number"}, {"value", 2.5}}},
            {"nothing", std::nullopt, std::nullopt, {{"type", "object"}, {"value", QJsonValue::Null}}},
            {"q'\")\\\n", std::nullopt, QJsonValue("ok"), {{"type", "string"}, {"value", "ok"}}},
        };
        for (const Case& call : cases)
            inPage(*tab, QStringLiteral("pending(") + ScriptText::string(call.id) + QStringLiteral("); 0"));
        std::thread([&] {
            for (const Case& call : cases)
                bridge->sendResponse(call.id, call.error, call.result);
        }).join();
        for (const Case& call : cases) {
            QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("JSON.stringify(settled[") + ScriptText::string(call.id) +
                                                        QStringLiteral("] || null)")),
                                      compact(call.settled), pageTimeoutMs);
        }
    }

    // A headless caller's answer never reaches the page, neither a second
    // answer to an id already answered nor the answer to a held call.
    void headlessAnswersStayOutOfThePage()
    {
        auto tab = openTab(QStringLiteral("headless"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const auto bridge = tab->bridge();
        int answers = 0;
        bridge->handleRPC(QStringLiteral("weather"), QStringLiteral("list"), {},
                          [&](std::optional<QString>, std::optional<QJsonValue>) { ++answers; });
        QTRY_COMPARE(answers, 1);
        bridge->sendResponse(QStringLiteral("_rpc_1"), std::nullopt, QJsonValue("again"));
        inPage(*tab, QStringLiteral("pending('after'); 0"));
        bridge->sendResponse(QStringLiteral("after"), std::nullopt, QJsonValue("page"));
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("receivedIds.join()")), QStringLiteral("after"),
                                  pageTimeoutMs);
        QCOMPARE(answers, 1);
    }

    // A settings change updates the font variables (a size below 1 counts
    // as 14) and tells the page what changed; a change the page cannot be
    // told as JSON still updates the fonts and tells it {}.
    void settingsChangeReachesThePage()
    {
        UserDefaults::shared().set(QStringLiteral("listFontSize"), 0);
        UserDefaults::shared().set(QStringLiteral("previewFontSize"), 19);
        auto tab = openTab(QStringLiteral("settings-page"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const QString fonts = QStringLiteral(
            "['list', 'preview'].map(function(n) { return getComputedStyle(document.documentElement)"
            ".getPropertyValue('--qvl-font-size-' + n).trim(); }).join()");
        QCOMPARE(inPage(*tab, fonts), QStringLiteral("14px,19px"));

        UserDefaults::shared().set(QStringLiteral("listFontSize"), 16);
        UserDefaults::shared().set(QStringLiteral("previewFontSize"), -3);
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"),
                                          {{QStringLiteral("theme"), QStringLiteral("dark'\"")}, {QStringLiteral("size"), 3}});
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("heard.join('|')")),
                                  QStringLiteral("settings:changed {\"size\":3,\"theme\":\"dark'\\\"\"}"), pageTimeoutMs);
        QCOMPARE(inPage(*tab, fonts), QStringLiteral("16px,14px"));

        UserDefaults::shared().set(QStringLiteral("previewFontSize"), 21);
        inPage(*tab, QStringLiteral("heard = []; 0"));
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"),
                                          {{QStringLiteral("frame"), QVariant::fromValue(QRect(1, 2, 3, 4))}});
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"),
                                          {{QStringLiteral("ratio"), std::nan("")}});
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("heard.join('|')")),
                                  QStringLiteral("settings:changed {}|settings:changed {}"), pageTimeoutMs);
        QCOMPARE(inPage(*tab, fonts), QStringLiteral("16px,21px"));
    }

    // A bus message of the page's plug-in reaches its bus object with its
    // payload unchanged.
    void busMessageReachesThePage()
    {
        auto tab = openTab(QStringLiteral("bus-page"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const QJsonObject payload{{"text", "a'b\"c\\\r\n</script>"}};
        BusClient::shared().handleIncoming({{"plugin", "bus-page"}, {"topic", "items"}, {"to", "broadcast"},
                                            {"id", "m1"}, {"payload", payload}});
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("bus.join('|')")), compact(payload), pageTimeoutMs);
    }

    // The assistant's and the file index's pushes, and the bus messages of
    // their ids, reach the bundled page; a copy from the catalogue that took
    // the id, answered Don't Allow, hears none of them. A bus message on a
    // channel it was granted still reaches it, after the others: once it is
    // there, they would have been too.
    void builtInPushesOnlyWhereReadable_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("catalogueCopy");
        QTest::addColumn<QString>("push");
        QTest::newRow("bundled assistant") << "claude" << false << "message_added s1";
        QTest::newRow("catalogue assistant") << "claude" << true << "";
        QTest::newRow("bundled files") << "files" << false << "files changed";
        QTest::newRow("catalogue files") << "files" << true << "";
    }
    void builtInPushesOnlyWhereReadable()
    {
        QFETCH(QString, id);
        QFETCH(bool, catalogueCopy);
        QFETCH(QString, push);
        const ScopeSubject subject = ScopeSubject::plugin(id);
        ScopeStore::shared().revokeAll(subject);
        ScopeStore::shared().grant(subject, id + QStringLiteral(".marker"), ScopeMode::read, QStringLiteral("user"));
        QVERIFY(PluginManager::recordCatalogueCopy(id, catalogueCopy));
        const auto restore = qScopeGuard([id, subject] {
            PluginManager::recordCatalogueCopy(id, false);
            ScopeStore::shared().revokeAll(subject);
        });
        auto tab = openTab(id);
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());

        NotificationCenter::shared().post(QStringLiteral("ClaudeDataDidChange"),
                                          {{QStringLiteral("action"), QStringLiteral("message_added")},
                                           {QStringLiteral("sessionId"), QStringLiteral("s1")}});
        NotificationCenter::shared().post(QStringLiteral("FilesDataDidChange"));
        const QJsonObject payload{{"text", "a private conversation"}};
        BusClient::shared().handleIncoming({{"plugin", id}, {"topic", "sessions"}, {"to", "broadcast"},
                                            {"id", "b1"}, {"payload", payload}});
        const QJsonObject marker{{"marker", true}};
        BusClient::shared().handleIncoming({{"plugin", id}, {"topic", "marker"}, {"to", "broadcast"},
                                            {"id", "b2"}, {"payload", marker}});
        QTRY_VERIFY_WITH_TIMEOUT(inPage(*tab, QStringLiteral("bus.join('|')")).endsWith(compact(marker)), pageTimeoutMs);
        QCOMPARE(inPage(*tab, QStringLiteral("synced.join('|')")), push);
        QCOMPARE(inPage(*tab, QStringLiteral("bus.join('|')")),
                 catalogueCopy ? compact(marker) : compact(payload) + u'|' + compact(marker));
    }

    // "clipboard:new" carries the item's text: only the page allowed to
    // read the clipboard's items hears it; other broadcasts reach every page.
    void newClipboardItemOnlyForReaders()
    {
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("granted")), QStringLiteral("clipboard.items"),
                                   ScopeMode::read, QStringLiteral("user"));
        auto granted = openTab(QStringLiteral("granted"));
        auto plain = openTab(QStringLiteral("plain"));
        QVERIFY(granted && granted->webView() && granted->webView()->hasView());
        QVERIFY(plain && plain->webView() && plain->webView()->hasView());
        PluginBridge::broadcastEvent(QStringLiteral("clipboard:new"),
                                     QJsonObject{{"id", "c1"}, {"content", "secret"}});
        PluginBridge::broadcastToPages(QStringLiteral("clipboard:deleted"), QJsonObject{{"id", "c1"}});
        const QString deleted = QStringLiteral("clipboard:deleted {\"id\":\"c1\"}");
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*granted, QStringLiteral("heard.join('|')")),
                                  QStringLiteral("clipboard:new {\"content\":\"secret\",\"id\":\"c1\"}|") + deleted,
                                  pageTimeoutMs);
        // Each page's scripts run in the order queued: once the deletion is
        // there, a new-item event would have been too.
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*plain, QStringLiteral("heard.join('|')")), deleted, pageTimeoutMs);
    }

    // A copy from the catalogue that took the notes' id, answered Don't
    // Allow, posts the recovery page's message and at once asks for the
    // user's notes and plants one: nothing is reinstalled, it stays the
    // catalogue's, and neither call reaches a note. When the user does put
    // the bundled copy back (from the catalogue page), the tab's page and
    // bridge are made anew for it first.
    void pageCannotReinstallItself()
    {
        const QString id = QStringLiteral("notes");
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
        const auto restore = qScopeGuard([id] {
            PluginManager::shared().uninstallPlugin(id);
            AppPaths::setResourcesDirectory(QString());
        });
        QVERIFY(PluginManager::shared().installBundledPlugin(id));
        StoredEvents::clearEvents();
        {
            const auto bundled = PluginBridge::create(id, PluginManager::shared().manifest(id), false);
            QString answer;
            bundled->handleRPC(id, QStringLiteral("create"), {{"title", "mine"}, {"content", "my private note"}},
                               [&answer](std::optional<QString> error, std::optional<QJsonValue>) {
                                   answer = error.value_or(QStringLiteral("created"));
                               });
            QTRY_COMPARE_WITH_TIMEOUT(answer, QStringLiteral("created"), pageTimeoutMs);
        }
        QCOMPARE(storedNoteContents(), QStringList{"my private note"});
        // The update from the catalogue, answered Don't Allow.
        ScopeStore::shared().revokeAll(ScopeSubject::plugin(id));
        QVERIFY(PluginManager::recordCatalogueCopy(id, true));

        LogMark mark;
        auto tab = PluginPageTab::open(id, reinstallingPage, pageTimeoutMs);
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*tab, QStringLiteral("[answers.list, answers.create].join('|')")),
                                  notesDenied("read") + u'|' + notesDenied("write"), pageTimeoutMs);
        QCOMPARE(storedNoteContents(), QStringList{"my private note"});
        QVERIFY(PluginManager::isCatalogueCopy(id));
        QVERIFY(!mark.messages().contains(QStringLiteral("[PluginHost] Reinstall requested for notes")));
        QVERIFY(mark.messages().contains(QStringLiteral("[PluginHost] Ignored a reinstall request from the page of notes")));

        const QPointer<WebHost> oldPage = tab->webView();
        const std::weak_ptr<PluginBridge> oldBridge = tab->bridge();
        QVERIFY(PluginManager::shared().installBundledPlugin(id));
        QVERIFY(!PluginManager::isCatalogueCopy(id));
        QVERIFY(tab->webView() && tab->webView() != oldPage);
        QVERIFY(tab->bridge() && tab->bridge() != oldBridge.lock());
        QCOMPARE(PluginBridge::registeredBridge(id), tab->bridge());
        QTRY_VERIFY_WITH_TIMEOUT(!oldPage, pageTimeoutMs);
    }

    // The Spanish plug-in as it ships, installed as on a first launch: a
    // click on a phrase copies it, and the page says so.
    void shippedSpanishPageCopiesAPhrase()
    {
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
        const bool installed = PluginManager::shared().installBundledPlugin(QStringLiteral("spanish"));
        AppPaths::setResourcesDirectory(QString());
        QVERIFY(installed);
        const std::optional<PluginManifest> manifest = PluginManager::shared().manifest(QStringLiteral("spanish"));
        QVERIFY(manifest);
        PluginHostViewController tab(QStringLiteral("spanish"), *manifest);
        tab.show();
        QTRY_VERIFY_WITH_TIMEOUT(tab.webView() && tab.webView()->hasView() &&
                                     inPage(tab, QStringLiteral("document.querySelectorAll('#phrases button').length")) ==
                                         QStringLiteral("5"),
                                 pageTimeoutMs);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        inPage(tab, QStringLiteral("document.querySelector('#phrases button').click()"));
        QTRY_COMPARE_WITH_TIMEOUT(inPage(tab, QStringLiteral("document.getElementById('status').textContent")),
                                  QStringLiteral("Copied: Buenos días"), pageTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("Buenos días"), pageTimeoutMs);
        PluginManager::shared().uninstallPlugin(QStringLiteral("spanish"));
    }
};

ZX_TEST_MAIN(TestBridgePages)
#include "TestBridgePages.moc"
