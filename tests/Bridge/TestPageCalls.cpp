// Calls of real plug-in pages under Xvfb, from window.quarvelline through
// the page bridge and back into the page: the access gate before the
// namespace, "events" always a read, answers settling the page's promise
// unchanged, the page's ids kept apart from headless calls on the same
// bridge, reused ids, bursts, oversized posts, a page that loops forever,
// and the bus object's envelopes going out under the page's own id.

#include "Bridge/PageCall.h"
#include "Bridge/PluginBridge.h"
#include "LogMark.h"
#include "PluginPageTab.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeSubject.h"
#include "Service/BusClient.h"
#include "TestMain.h"
#include "UnpausedWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <memory>
#include <signal.h>

namespace {

constexpr int pageTimeoutMs = 60000;
const QJsonValue nothing(QJsonValue::Undefined);

// The page of every test plug-in: `call(key, ns, method, args)` keeps how
// the call settled under `key`; `post(body)` posts a raw message;
// `pending(id)` holds a call under an id the test posts itself; every reply
// the page gets is counted by id. Its exports answer the page's own
// plugins.call, so a call travels page -> bridge -> page -> bridge -> page.
// Quotes in its texts are written \x22 and \x27: moc misreads a backslash
// before a quote in a raw string and then finds no test class.
const QByteArray fixturePage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.answers = {};
function keep(key) {
    return [function(v) { answers[key] = {type: typeof v, value: v === undefined ? 'undefined' : v}; },
            function(e) { answers[key] = {error: e.message}; }];
}
window.call = function(key, ns, method, args) {
    var k = keep(key);
    quarvelline._send(ns, method, args).then(k[0], k[1]);
};
window.pending = function(id) {
    var k = keep(id);
    new Promise(function(resolve, reject) { quarvelline._callbacks[id] = {resolve: resolve, reject: reject}; })
        .then(k[0], k[1]);
};
window.post = function(body) { window.webkit.messageHandlers.quarvelline.postMessage(body); };
window.replies = {};
var receive = quarvelline._receive;
quarvelline._receive = function(id, error, result) {
    replies[id] = (replies[id] || 0) + 1;
    receive(id, error, result);
};
quarvelline.export('yes', function() { return true; });
quarvelline.export('text', function() { return "it\x27s \\ \x22text\x22\r\n"; });
quarvelline.export('object', function() { return {a: [1, 'x'], b: null}; });
quarvelline.export('nothing', function() {});
quarvelline.export('fails', function() { throw new Error("it\x27s \\ \x22failed\x22\r\n\u0000end"); });
quarvelline.export('which', function() { return window.which; });
window.release = null;
quarvelline.export('hold', function() {
    return new Promise(function(resolve) { window.release = resolve; });
});
window.ready = true;
</script></head><body>page calls</body></html>)";

const QStringList fixtureExports{"yes", "text", "object", "nothing", "fails", "which", "hold"};

QString compact(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QJsonObject rejected(const QString& text)
{
    return {{"error", text}};
}

QJsonObject resolved(const QString& type, const QJsonValue& value)
{
    return {{"type", type}, {"value", value}};
}

} // namespace

class TestPageCalls : public QObject {
    Q_OBJECT

    // A tab of the plug-in with the fixture page, installed with its
    // exports so that its own plugins.call reaches them.
    static std::unique_ptr<PluginHostViewController> openTab(const QString& id)
    {
        PluginManifest manifest = PluginPageTab::manifestFor(id);
        manifest.exports = fixtureExports;
        PluginManager::shared().replaceInstalledManifest(manifest);
        return PluginPageTab::open(id, fixturePage, pageTimeoutMs);
    }

    static QString inPage(PluginHostViewController& tab, const QString& script)
    {
        return PluginPageTab::evaluate(tab, script);
    }

    // How the page's call under `key` settled, as compact JSON; "null"
    // while it has not.
    static QString answer(PluginHostViewController& tab, const QString& key)
    {
        return inPage(tab, QStringLiteral("JSON.stringify(answers[") + ScriptText::string(key) +
                               QStringLiteral("] || null)"));
    }

    static void call(PluginHostViewController& tab, const QString& key, const QString& nameSpace,
                     const QString& method, const QJsonValue& args)
    {
        inPage(tab, QStringLiteral("call(%1, %2, %3, %4); 0")
                        .arg(ScriptText::string(key), ScriptText::string(nameSpace), ScriptText::string(method),
                             ScriptText::value(args)));
    }

    // The answer a headless caller gets for the same call on the bridge.
    static QJsonObject headlessAnswer(PluginBridge& bridge, const QString& nameSpace, const QString& method,
                                      const QJsonObject& args)
    {
        std::optional<QJsonObject> answer;
        bridge.handleRPC(nameSpace, method, args, [&](std::optional<QString> error, std::optional<QJsonValue> result) {
            if (error)
                answer = rejected(*error);
            else
                answer = QJsonObject{{"result", result.value_or(QJsonValue::Null)}};
        });
        (void)QTest::qWaitFor([&] { return answer.has_value(); }, pageTimeoutMs);
        return answer.value_or(QJsonObject{{"timed out", true}});
    }

    std::unique_ptr<PluginHostViewController> m_tab;

private slots:
    void initTestCase()
    {
        m_tab = openTab(QStringLiteral("caller"));
        QVERIFY(m_tab && m_tab->webView() && m_tab->webView()->hasView());
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("caller")), QStringLiteral("granted"),
                                   ScopeMode::write, QStringLiteral("user"));
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("caller")), QStringLiteral("voice"),
                                   ScopeMode::read, QStringLiteral("user"));
    }

    void cleanupTestCase()
    {
        m_tab.reset();
    }

    // The gate answers before the namespace is looked at: a namespace nobody
    // serves gets the permission text unless the plug-in may reach it
    // (its own id, a grant); the data namespaces pages reach only through
    // "plugins" are never routed from a page. Args that are no object are
    // taken as {}.
    void gateBeforeNamespace_data()
    {
        const QString denied = QStringLiteral("Permission denied: 'caller' has no %1 access to '%2'. It is granted "
                                              "from the plugin's manifest when it is installed.");
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonValue>("args");
        QTest::addColumn<QJsonObject>("settled");
        QTest::newRow("unserved, read") << "nope" << "list" << QJsonValue(QJsonObject()) << rejected(denied.arg("read", "nope"));
        QTest::newRow("unserved, write") << "nope" << "save" << QJsonValue(QJsonObject()) << rejected(denied.arg("write", "nope"));
        QTest::newRow("own id") << "caller" << "save" << QJsonValue(QJsonObject()) << rejected("Unknown namespace: caller");
        QTest::newRow("granted, unserved") << "granted" << "save" << QJsonValue(QJsonObject())
                                           << rejected("Unknown namespace: granted");
        QTest::newRow("clipboard, no grant") << "clipboard" << "list" << QJsonValue(QJsonObject())
                                             << rejected(denied.arg("read", "clipboard"));
        QTest::newRow("images, its target") << "images" << "list" << QJsonValue(QJsonObject())
                                            << rejected(denied.arg("read", "clipboard.items"));
        QTest::newRow("voice, granted, not routed") << "voice" << "list" << QJsonValue(QJsonObject())
                                                    << rejected("Unknown namespace: voice");
        QTest::newRow("args no object") << "plugins" << "call" << QJsonValue(5)
                                        << rejected("Missing pluginId or method");
    }

    void gateBeforeNamespace()
    {
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QJsonValue, args);
        QFETCH(QJsonObject, settled);
        const QString key = QString::fromUtf8(QTest::currentDataTag());
        inPage(*m_tab, QStringLiteral("post({id: %1, namespace: %2, method: %3, args: %4}); pending(%1); 0")
                           .arg(ScriptText::string(key), ScriptText::string(nameSpace), ScriptText::string(method),
                                ScriptText::value(args)));
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, key), compact(settled), pageTimeoutMs);
    }

    // Every events call passes the gate as a read, writes too: without a
    // grant the page hears the read refusal, with a read grant on "events"
    // the call reaches the events namespace, which answers the page as it
    // answers a headless caller on the same bridge.
    void eventsPassAsRead_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("post") << "post" << QJsonObject{{"channel", "elsewhere.items"}, {"content", "x"}};
        QTest::newRow("update") << "update" << QJsonObject{{"eventId", "missing"}, {"content", "x"}};
        QTest::newRow("delete") << "delete" << QJsonObject{{"eventId", "missing"}};
        QTest::newRow("get") << "get" << QJsonObject{{"eventId", "missing"}};
    }

    void eventsPassAsRead()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        const ScopeSubject caller = ScopeSubject::plugin(QStringLiteral("caller"));
        const QString refused = QStringLiteral("events-refused-") + method;
        call(*m_tab, refused, QStringLiteral("events"), method, args);
        QTRY_COMPARE_WITH_TIMEOUT(
            answer(*m_tab, refused),
            compact(rejected(m_tab->bridge()->permissionDeniedMessage(QStringLiteral("events"), ScopeMode::read))),
            pageTimeoutMs);

        ScopeStore::shared().grant(caller, QStringLiteral("events"), ScopeMode::read, QStringLiteral("user"));
        const QString passed = QStringLiteral("events-") + method;
        call(*m_tab, passed, QStringLiteral("events"), method, args);
        QTRY_VERIFY_WITH_TIMEOUT(answer(*m_tab, passed) != u"null", pageTimeoutMs);
        const QJsonObject page = QJsonDocument::fromJson(answer(*m_tab, passed).toUtf8()).object();
        const QJsonObject headless = headlessAnswer(*m_tab->bridge(), QStringLiteral("events"), method, args);
        ScopeStore::shared().revoke(caller, QStringLiteral("events"));
        QVERIFY(page != rejected(m_tab->bridge()->permissionDeniedMessage(QStringLiteral("events"), ScopeMode::read)));
        if (headless.contains(QStringLiteral("error")))
            QCOMPARE(page, headless);
        else
            QCOMPARE(page.value(QStringLiteral("error")), QJsonValue(QJsonValue::Undefined));
    }

    // What the page's own export gives reaches the page's call unchanged
    // through the bridge twice: true, text, an object, nothing as null, and
    // an error text with quotes, backslashes, CR and LF (a NUL is lost).
    void answersReachThePageUnchanged_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("settled");
        QTest::newRow("true") << "yes" << resolved("boolean", true);
        QTest::newRow("text") << "text" << resolved("string", "it's \\ \"text\"\r\n");
        QTest::newRow("object") << "object"
                                << resolved("object", QJsonObject{{"a", QJsonArray{1, "x"}}, {"b", QJsonValue::Null}});
        QTest::newRow("nothing") << "nothing" << resolved("object", QJsonValue::Null);
        QTest::newRow("error") << "fails" << rejected("it's \\ \"failed\"\r\nend");
    }

    void answersReachThePageUnchanged()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, settled);
        const QString key = QStringLiteral("export-") + method;
        call(*m_tab, key, QStringLiteral("plugins"), QStringLiteral("call"),
             QJsonObject{{"pluginId", "caller"}, {"method", method}});
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, key), compact(settled), pageTimeoutMs);
    }

    // Texts the page chose come back whole: a call id and a namespace with
    // quotes, backslashes, CR and LF, in the gate's text and in "Unknown
    // namespace: " (a NUL in the namespace is lost in the text).
    void awkwardTextsComeBackWhole()
    {
        const QString awkward = QStringLiteral("it's \\ \"q\"\r\n') + alert(1) + ('");
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("caller")), awkward + QStringLiteral("ok"),
                                   ScopeMode::write, QStringLiteral("user"));
        const QString withNul = awkward + QChar(0) + QStringLiteral("ok");
        inPage(*m_tab, QStringLiteral("post({id: %1, namespace: %2, method: 'save'}); pending(%1);"
                                      "call('granted awkward', %3, 'save', {}); 0")
                           .arg(ScriptText::string(awkward), ScriptText::string(withNul),
                                ScriptText::string(awkward + QStringLiteral("ok"))));
        QTRY_COMPARE_WITH_TIMEOUT(
            answer(*m_tab, awkward),
            compact(rejected(QStringLiteral("Permission denied: 'caller' has no write access to '") + awkward +
                             QStringLiteral("ok'. It is granted from the plugin's manifest when it is installed."))),
            pageTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, QStringLiteral("granted awkward")),
                                  compact(rejected(QStringLiteral("Unknown namespace: ") + awkward + QStringLiteral("ok"))),
                                  pageTimeoutMs);
    }

    // A page may pick an id a headless call on its bridge is waiting under:
    // the page's call is answered in the page, the headless call gets its
    // own answer at its completion, each exactly once.
    void pageIdEqualToAHeldHeadlessId()
    {
        auto tab = openTab(QStringLiteral("shared-id"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const auto bridge = tab->bridge();
        int completions = 0;
        QJsonObject headless;
        // Held: the page's export settles only when the test releases it.
        bridge->handleRPC(QStringLiteral("plugins"), QStringLiteral("call"),
                          {{"pluginId", "shared-id"}, {"method", "hold"}},
                          [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                              ++completions;
                              headless = error ? rejected(*error) : QJsonObject{{"result", result.value_or(nothing)}};
                          });
        QTRY_VERIFY_WITH_TIMEOUT(inPage(*tab, QStringLiteral("typeof release")) == u"function", pageTimeoutMs);
        inPage(*tab, QStringLiteral("pending('_rpc_1'); post({id: '_rpc_1', namespace: 'shared-id', method: 'm'}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(answer(*tab, QStringLiteral("_rpc_1")),
                                  compact(rejected("Unknown namespace: shared-id")), pageTimeoutMs);
        QCOMPARE(completions, 0);

        inPage(*tab, QStringLiteral("release('held answer'); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(completions, 1, pageTimeoutMs);
        QCOMPARE(headless, (QJsonObject{{"result", "held answer"}}));
        QCOMPARE(inPage(*tab, QStringLiteral("JSON.stringify(replies)")), QStringLiteral("{\"_rpc_1\":1}"));
    }

    // Two posts under one id are both answered; the page settles its call
    // with the first answer and ignores the second.
    void reusedIdSettlesOnce()
    {
        inPage(*m_tab, QStringLiteral("pending('dup'); post({id: 'dup', namespace: 'nope', method: 'list'});"
                                      "post({id: 'dup', namespace: 'caller', method: 'list'}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(inPage(*m_tab, QStringLiteral("String(replies.dup)")), QStringLiteral("2"),
                                  pageTimeoutMs);
        QCOMPARE(answer(*m_tab, QStringLiteral("dup")),
                 compact(rejected(m_tab->bridge()->permissionDeniedMessage(QStringLiteral("nope"), ScopeMode::read))));
    }

    // 10,000 calls posted at once are each answered exactly once.
    void burstIsAnsweredOnce()
    {
        constexpr int calls = 10000;
        // Settles once every call has; each call counts what it heard.
        const QString burst = QStringLiteral(
            "(function() {"
            "  window.burst = {settled: 0, wrong: 0};"
            "  var calls = [];"
            "  for (var i = 0; i < %1; i++) calls.push(quarvelline._send('caller', 'm' + i, {}).then(null, function(e) {"
            "    burst.settled++; if (e.message !== 'Unknown namespace: caller') burst.wrong++; }));"
            "  return Promise.all(calls).then(function() { return burst; });"
            "})()")
                                  .arg(calls);
        std::optional<QJsonValue> settled;
        m_tab->webView()->evaluateSettled(burst, [&](const QJsonValue& value, const std::optional<QString>& failure) {
            settled = failure ? QJsonValue(*failure) : value;
        });
        QVERIFY(waitUnpaused([&] { return settled.has_value(); }, pageTimeoutMs));
        QCOMPARE(*settled, QJsonValue(QJsonObject{{"settled", calls}, {"wrong", 0}}));
        QCOMPARE(inPage(*m_tab,
                        QStringLiteral("String(Object.keys(replies).filter(function(id) { return replies[id] !== 1"
                                       " && id !== 'dup'; }).length)")),
                 QStringLiteral("0"));
        QCOMPARE(inPage(*m_tab, QStringLiteral("String(Object.keys(quarvelline._callbacks).length)")),
                 QStringLiteral("0"));
    }

    // A post whose JSON is over the limit is dropped with one log line and
    // no answer; the page's next call is answered.
    void oversizedPostIsDropped()
    {
        LogMark mark;
        inPage(*m_tab, QStringLiteral("pending('big'); post({id: 'big', namespace: 'caller', method: 'm',"
                                      " args: {blob: 'x'.repeat(%1)}});"
                                      "call('after big', 'caller', 'm', {}); 0")
                           .arg(PageCall::maximumPostBytes));
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, QStringLiteral("after big")),
                                  compact(rejected("Unknown namespace: caller")), pageTimeoutMs);
        QCOMPARE(answer(*m_tab, QStringLiteral("big")), QStringLiteral("null"));
        QCOMPARE(mark.messages().filter(QStringLiteral("Dropped a post")),
                 QStringList{QStringLiteral("[PluginBridge] Dropped a post over 64 MiB to quarvelline (caller)")});
    }

    // The size is that of the JSON text the page wrote: escapes count, a
    // post exactly at the limit passes.
    void postSizeCountsTheJsonText()
    {
        constexpr qint64 limit = PageCall::maximumPostBytes;
        // {"a":"…"} is 8 bytes around the text.
        const QString atLimit(limit - 8, u'x');
        QVERIFY(!PageCall::isOversized(QJsonObject{{"a", atLimit}}));
        QVERIFY(PageCall::isOversized(QJsonObject{{"a", atLimit + u'x'}}));
        // A quote is written as two bytes, a control character as six, a
        // non-ASCII letter as its UTF-8 bytes.
        QVERIFY(PageCall::isOversized(QJsonObject{{"a", QString(limit / 2, u'"')}}));
        QVERIFY(PageCall::isOversized(QJsonArray{QString(limit / 6 + 1, QChar(1))}));
        QVERIFY(!PageCall::isOversized(QJsonArray{QString(limit / 6 - 1, QChar(1))}));
        QVERIFY(PageCall::isOversized(QJsonArray{QString(limit / 3 + 1, QChar(0x2713))}));
        QVERIFY(!PageCall::isOversized(QJsonArray{QString(limit / 2 - 2, QChar(0xe9))}));
        // A surrogate pair is four bytes, a lone surrogate is written \uXXXX.
        const QString pair = QString::fromUcs4(U"\U0001F600");
        QVERIFY(!PageCall::isOversized(QJsonObject{{"a", pair.repeated((limit - 8) / 4)}}));
        QVERIFY(PageCall::isOversized(QJsonObject{{"a", pair.repeated((limit - 8) / 4) + u'x'}}));
        QVERIFY(PageCall::isOversized(QJsonArray{QString(limit / 6 + 1, QChar(0xd800))}));
    }

    // A page that loops forever holds up nothing else: another page's call
    // is answered and the GUI thread keeps running, also while answers and
    // events for the looping page queue up.
    void loopingPageHoldsUpNoOtherPage()
    {
        auto looping = openTab(QStringLiteral("looping"));
        QVERIFY(looping && looping->webView() && looping->webView()->hasView());
        LogMark mark;
        inPage(*looping, QStringLiteral("setTimeout(function() { quarvelline.plugins.call('looping', 'hold');"
                                        " while (true) {} }, 0); 0"));
        // Its call reached the bridge, which now runs the export in the
        // looping page and waits for nothing.
        QTRY_VERIFY_WITH_TIMEOUT(
            mark.messages().contains(QStringLiteral("[PluginBridge] RPC routing to: looping.hold")), pageTimeoutMs);
        PluginBridge::broadcastEvent(QStringLiteral("clipboard:deleted"), QJsonObject{{"id", "x"}});
        call(*m_tab, QStringLiteral("while another loops"), QStringLiteral("caller"), QStringLiteral("m"), QJsonObject());
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, QStringLiteral("while another loops")),
                                  compact(rejected("Unknown namespace: caller")), pageTimeoutMs);
        // The hung renderer is ended rather than waited for at close.
        const qint64 pid = looping->webView()->view()->page()->renderProcessPid();
        if (pid > 0 && pid != m_tab->webView()->view()->page()->renderProcessPid())
            ::kill(pid_t(pid), SIGKILL);
    }

    // The bus object fills the envelope's defaults; the bridge publishes it
    // under the page's own plug-in id whatever the page put in "plugin".
    void busEnvelopeGoesOutUnderThePagesId()
    {
        const qsizetype before = BusClient::shared().outbox().size();
        inPage(*m_tab, QStringLiteral("KorvintaBus.send({plugin: 'other', topic: 'news', persist: 'yes', payload: {a: 1}});"
                                      "window.webkit.messageHandlers.korvintaBus.postMessage({plugin: 'forged', x: 1});"
                                      "window.webkit.messageHandlers.korvintaBus.postMessage(5); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(BusClient::shared().outbox().size(), before + 2, pageTimeoutMs);
        const QJsonObject sent = BusClient::shared().outbox().at(before);
        QCOMPARE(sent.value("plugin"), QJsonValue("caller"));
        QCOMPARE(sent.value("topic"), QJsonValue("news"));
        QCOMPARE(sent.value("persist"), QJsonValue(false));
        QCOMPARE(sent.value("kind"), QJsonValue("data"));
        QCOMPARE(sent.value("to"), QJsonValue("broadcast"));
        QCOMPARE(sent.value("payload"), QJsonValue(QJsonObject{{"a", 1}}));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(sent.value("id").toString())
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(sent.value("ts").toString())
                    .hasMatch());
        // Posted raw, no defaults: only "plugin" is set.
        QCOMPARE(BusClient::shared().outbox().at(before + 1), (QJsonObject{{"plugin", "caller"}, {"x", 1}}));
    }

    // A plug-in that may not write its bus channel sends nothing; the
    // refusal is logged with the channel of the topic, "message" without one.
    void busEnvelopeRefused()
    {
        auto reserved = openTab(QStringLiteral("clipboard"));
        QVERIFY(reserved && reserved->webView() && reserved->webView()->hasView());
        LogMark mark;
        const qsizetype before = BusClient::shared().outbox().size();
        inPage(*reserved, QStringLiteral("KorvintaBus.send({payload: 1}); KorvintaBus.send({topic: 'a', plugin: 'caller'});"
                                         "KorvintaBus.send({topic: ''}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(mark.messages().filter(QStringLiteral("Bus send denied")),
                                  (QStringList{QStringLiteral("[Bridge] Bus send denied for clipboard to clipboard.message"),
                                               QStringLiteral("[Bridge] Bus send denied for clipboard to clipboard.a"),
                                               QStringLiteral("[Bridge] Bus send denied for clipboard to clipboard.message")}),
                                  pageTimeoutMs);
        QCOMPARE(BusClient::shared().outbox().size(), before);
    }

    // A later tab of a plug-in takes its registry entry, so exports run in
    // that page; once it is closed its bridge, still registered, answers
    // that the plug-in has no page, though the first tab is still open.
    void laterTabTakesTheEntry()
    {
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("caller")), QStringLiteral("exporter"),
                                   ScopeMode::write, QStringLiteral("user"));
        auto first = openTab(QStringLiteral("exporter"));
        auto second = openTab(QStringLiteral("exporter"));
        QVERIFY(first && first->webView() && first->webView()->hasView());
        QVERIFY(second && second->webView() && second->webView()->hasView());
        inPage(*first, QStringLiteral("window.which = 'first'; 0"));
        inPage(*second, QStringLiteral("window.which = 'second'; 0"));
        QCOMPARE(PluginBridge::registeredBridge(QStringLiteral("exporter")), second->bridge());

        const QJsonObject which{{"pluginId", "exporter"}, {"method", "which"}};
        call(*m_tab, QStringLiteral("which open"), QStringLiteral("plugins"), QStringLiteral("call"), which);
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, QStringLiteral("which open")), compact(resolved("string", "second")),
                                  pageTimeoutMs);
        second.reset();
        call(*m_tab, QStringLiteral("which closed"), QStringLiteral("plugins"), QStringLiteral("call"), which);
        QTRY_COMPARE_WITH_TIMEOUT(answer(*m_tab, QStringLiteral("which closed")),
                                  compact(rejected("Plugin WebView not available: exporter")), pageTimeoutMs);
    }
};

ZX_TEST_MAIN(TestPageCalls)
#include "TestPageCalls.moc"
