// The page scripts every plug-in page gets, run in a real web engine under
// Xvfb with handlers that record what they post: the call messages of every
// page method with their defaults and ids, how replies settle the page's
// promises, listeners, exports, the console capture, and the bus object's
// envelopes and dispatch.

#include "PageEvaluation.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <memory>
#include <optional>

namespace {

constexpr int pageTimeoutMs = 60000;

QString pageScript(const QString& name)
{
    QFile file(QStringLiteral(":/pagescripts/") + name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Expected values are JSON texts; quotes inside their strings are written
// \u0022 and \u0027, since moc misreads a raw string holding a backslash
// before a quote or an apostrophe and then finds no test class.
QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

} // namespace

class TestPageScripts : public QObject {
    Q_OBJECT

    std::unique_ptr<WebHost> m_host;
    // What the page posted, by handler name, in order.
    QHash<QString, QJsonArray> m_posts;

    // What the expression settles to in the page; a failure's text.
    QJsonValue settled(const QString& expression)
    {
        std::optional<QJsonValue> value;
        m_host->evaluateSettled(expression, [&](const QJsonValue& v, const std::optional<QString>& failure) {
            value = failure ? QJsonValue(QStringLiteral("failed: ") + *failure) : v;
        });
        (void)QTest::qWaitFor([&] { return value.has_value(); }, pageTimeoutMs);
        return value.value_or(QJsonValue(QStringLiteral("timed out")));
    }

private slots:
    void initTestCase()
    {
        m_host = std::make_unique<WebHost>(QStringLiteral("PageScripts"));
        m_host->addUserScript(pageScript(QStringLiteral("quarvelline.js")), WebHost::ScriptTime::DocumentStart);
        m_host->addUserScript(pageScript(QStringLiteral("korvintaBus.js"))
                                  .replace(QStringLiteral("%PLUGIN_ID%"), ScriptText::string(QStringLiteral("notes"))),
                              WebHost::ScriptTime::DocumentStart);
        for (const QString& name : {QStringLiteral("quarvelline"), QStringLiteral("korvintaBus"), QStringLiteral("console")})
            m_host->addMessageHandler(name, [this, name](const QJsonValue& body) { m_posts[name].append(body); });
        m_host->resize(400, 300);
        m_host->show();
    }

    // Every case starts on a fresh page: counters at 0, nothing registered.
    void init()
    {
        QSignalSpy loaded(m_host.get(), &WebHost::loadFinished);
        m_host->setHtml(QStringLiteral("<html><body>page scripts</body></html>"));
        QVERIFY(loaded.wait(pageTimeoutMs) || !loaded.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*m_host, QStringLiteral("typeof quarvelline._send")).toString() == u"function",
                                 pageTimeoutMs);
        m_posts.clear();
    }

    void cleanupTestCase()
    {
        m_host.reset();
    }

    // The message each page method posts: one counter for call ids and
    // subscription ids, missing arguments given their defaults, the keys of
    // opts copied over the first argument's.
    void callMessages_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QJsonValue>("posted");
        QTest::newRow("ids and a subscription between calls")
            << "quarvelline.notes.list(); quarvelline.plugins.call('x', 'm');"
               "window.subId = quarvelline.events.subscribe('notes.*', function() {});"
               "quarvelline._send('files', 'home')"
            << json(R"([{"id": "1", "namespace": "notes", "method": "list", "args": {"filter": "all"}},
                        {"id": "2", "namespace": "plugins", "method": "call",
                         "args": {"pluginId": "x", "method": "m", "callArgs": {}}},
                        {"id": "4", "namespace": "events", "method": "subscribe",
                         "args": {"pattern": "notes.*", "subId": "sub_3"}},
                        {"id": "5", "namespace": "files", "method": "home", "args": {}}])");
        QTest::newRow("events: opts win, emit's data")
            << "quarvelline.events.post('a.b', {channel: 'c.d', content: 'x'});"
               "quarvelline.events.update('e1', {eventId: 'e2', title: 't'});"
               "quarvelline.events.emit('a.b'); quarvelline.events.query(); quarvelline.events.delete('e3')"
            << json(R"([{"id": "1", "namespace": "events", "method": "post", "args": {"channel": "c.d", "content": "x"}},
                        {"id": "2", "namespace": "events", "method": "update", "args": {"eventId": "e2", "title": "t"}},
                        {"id": "3", "namespace": "events", "method": "emit", "args": {"channel": "a.b", "data": {}}},
                        {"id": "4", "namespace": "events", "method": "query", "args": {}},
                        {"id": "5", "namespace": "events", "method": "delete", "args": {"eventId": "e3"}}])");
        QTest::newRow("notes defaults")
            << "quarvelline.notes.create(); quarvelline.notes.exportOne('n1'); quarvelline.notes.update('n2');"
               "quarvelline.notes.list('')"
            << json(R"([{"id": "1", "namespace": "notes", "method": "create", "args": {"title": "", "content": ""}},
                        {"id": "2", "namespace": "notes", "method": "exportOne", "args": {"id": "n1", "format": "md"}},
                        {"id": "3", "namespace": "notes", "method": "update", "args": {"id": "n2", "fields": {}}},
                        {"id": "4", "namespace": "notes", "method": "list", "args": {"filter": "all"}}])");
        QTest::newRow("data namespaces go through plugins.call")
            << "quarvelline.clipboard.toggleFavorite({id: 'c'}); quarvelline.images.save();"
               "quarvelline.voice.get({id: 'v'}); quarvelline.settings.getAll()"
            << json(R"([{"id": "1", "namespace": "plugins", "method": "call",
                         "args": {"pluginId": "clipboard", "method": "toggleFavorite", "callArgs": {"id": "c"}}},
                        {"id": "2", "namespace": "plugins", "method": "call",
                         "args": {"pluginId": "images", "method": "save", "callArgs": {}}},
                        {"id": "3", "namespace": "plugins", "method": "call",
                         "args": {"pluginId": "voice", "method": "get", "callArgs": {"id": "v"}}},
                        {"id": "4", "namespace": "plugins", "method": "call",
                         "args": {"pluginId": "settings", "method": "getAll", "callArgs": {}}}])");
        QTest::newRow("claude, helper, agents")
            << "quarvelline.claude.writeWorkspaceFile('s', 'f.md', 'body'); quarvelline.claude.share();"
               "quarvelline.claude.startDictation(); quarvelline.helper.send('hi'); quarvelline.helper.isConnected();"
               "quarvelline.agents.list()"
            << json(R"([{"id": "1", "namespace": "claude", "method": "writeWorkspaceFile",
                         "args": {"sessionId": "s", "fileName": "f.md", "content": "body"}},
                        {"id": "2", "namespace": "claude", "method": "share", "args": {}},
                        {"id": "3", "namespace": "claude", "method": "startDictation", "args": {}},
                        {"id": "4", "namespace": "helper", "method": "send", "args": {"text": "hi"}},
                        {"id": "5", "namespace": "helper", "method": "isConnected", "args": {}},
                        {"id": "6", "namespace": "agents", "method": "list", "args": {}}])");
    }

    void callMessages()
    {
        QFETCH(QString, script);
        QFETCH(QJsonValue, posted);
        evaluateInPage(*m_host, script + QStringLiteral("; 0"));
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.value(QStringLiteral("quarvelline")).size(), posted.toArray().size(),
                                  pageTimeoutMs);
        QCOMPARE(QJsonValue(m_posts.value(QStringLiteral("quarvelline"))), posted);
    }

    // subscribe returns its id, emit returns nothing; the calls return
    // promises.
    void returnValues()
    {
        QCOMPARE(settled(QStringLiteral("[quarvelline.events.subscribe('a', function() {}),"
                                        " typeof quarvelline.events.emit('a'), quarvelline.notes.list() instanceof Promise,"
                                        " quarvelline.helper.onMessage(function() {})]")),
                 json(R"(["sub_1", "undefined", true, null])"));
    }

    // A reply settles its call once: a truthy error rejects with an Error
    // carrying the text, a falsy one (empty, 0, false, null) resolves with
    // the result; a second reply and unknown ids are ignored.
    void replies_data()
    {
        QTest::addColumn<QString>("replies");
        QTest::addColumn<QJsonValue>("outcome");
        QTest::newRow("result") << "_receive('1', null, {a: 1})" << json(R"({"resolved": {"a": 1}})");
        QTest::newRow("error") << "_receive('1', 'it\\'s \"bad\"', 5)" << json(R"({"rejected": "it\u0027s \u0022bad\u0022"})");
        QTest::newRow("empty error") << "_receive('1', '', 'r')" << json(R"({"resolved": "r"})");
        QTest::newRow("zero error") << "_receive('1', 0, 'r')" << json(R"({"resolved": "r"})");
        QTest::newRow("false error") << "_receive('1', false, null)" << json(R"({"resolved": null})");
        QTest::newRow("second reply ignored")
            << "_receive('1', null, 'first'); quarvelline._receive('1', 'second', null)" << json(R"({"resolved": "first"})");
        QTest::newRow("unknown id ignored")
            << "_receive('9', 'other', null); quarvelline._receive('1', null, 'mine')" << json(R"({"resolved": "mine"})");
    }

    void replies()
    {
        QFETCH(QString, replies);
        QFETCH(QJsonValue, outcome);
        QCOMPARE(settled(QStringLiteral("(function() {"
                                        "  var p = quarvelline._send('x', 'm');"
                                        "  quarvelline.") +
                         replies +
                         QStringLiteral(";"
                                        "  return p.then(function(r) { return {resolved: r}; },"
                                        "                function(e) { return {rejected: e instanceof Error && e.message}; });"
                                        "})()")),
                 outcome);
        QCOMPARE(settled(QStringLiteral("Object.keys(quarvelline._callbacks).length")), QJsonValue(0));
    }

    // Listeners run in the order added; one that throws is reported and the
    // rest still run; off removes every registration of the callback. Helper
    // listeners alike.
    void listeners()
    {
        QCOMPARE(settled(QStringLiteral(
                     "(function() {"
                     "  var seen = [], errors = [];"
                     "  console.error = function(text) { errors.push(text); };"
                     "  function a(d) { seen.push('a' + d); }"
                     "  quarvelline.on('e', a);"
                     "  quarvelline.on('e', function() { throw new Error('x'); });"
                     "  quarvelline.on('e', function(d) { seen.push('c' + d); });"
                     "  quarvelline.on('e', a);"
                     "  quarvelline._emit('e', 1);"
                     "  quarvelline.off('e', a);"
                     "  quarvelline._emit('e', 2);"
                     "  quarvelline._emit('nobody', 3);"
                     "  quarvelline.helper.onMessage(function(t) { seen.push('h1 ' + t); });"
                     "  quarvelline.helper.onMessage(function() { throw new Error('y'); });"
                     "  quarvelline.helper.onMessage(function(t) { seen.push('h3 ' + t); });"
                     "  quarvelline._onHelperMessage('{\"type\":\"x\"}');"
                     "  return [seen, errors];"
                     "})()")),
                 json(R"([["a1", "c1", "a1", "c2", "h1 {\u0022type\u0022:\u0022x\u0022}", "h3 {\u0022type\u0022:\u0022x\u0022}"],
                          ["Event callback error:", "Event callback error:", "onMessage callback error:"]])"));
    }

    // Exports: the latest registration answers, its promise awaited; a name
    // nobody exported, an inherited name among them, fails.
    void exports()
    {
        QCOMPARE(settled(QStringLiteral(
                     "(async function() {"
                     "  quarvelline.export('add', function(args) { return args.n; });"
                     "  quarvelline.export('add', function(args) { return Promise.resolve(args.n + 1); });"
                     "  var out = [await quarvelline._handleExport('add', {n: 1})];"
                     "  for (var name of ['missing', 'toString']) {"
                     "    try { await quarvelline._handleExport(name, {}); out.push('no failure'); }"
                     "    catch (e) { out.push(e.message); }"
                     "  }"
                     "  return out;"
                     "})()")),
                 json(R"([2, "Export not found: missing", "Export not found: toString"])"));
    }

    // console.log posts its arguments as one line (objects as JSON, others
    // as text) and still logs; a cyclic object does not make it throw.
    void consoleCapture()
    {
        QCOMPARE(settled(QStringLiteral("(function() {"
                                        "  var cyclic = {}; cyclic.self = cyclic;"
                                        "  console.log('x', {a: 1}, null, undefined, 5, [1, 'b']);"
                                        "  console.log(cyclic);"
                                        "  console.warn('not captured');"
                                        "  return true;"
                                        "})()")),
                 QJsonValue(true));
        QTRY_COMPARE_WITH_TIMEOUT(m_posts.value(QStringLiteral("console")).size(), 2, pageTimeoutMs);
        QCOMPARE(QJsonValue(m_posts.value(QStringLiteral("console"))),
                 json(R"([{"msg": "x {\u0022a\u0022:1} null undefined 5 [1,\u0022b\u0022]", "level": "log"},
                          {"msg": "[object Object]", "level": "log"}])"));
    }

    // send fills what is missing and returns the envelope's id; persist is
    // true only when given exactly true; what the page gave stays.
    void busSend()
    {
        const QJsonValue ids = settled(QStringLiteral(
            "[KorvintaBus.send({topic: 't', persist: 'yes'}),"
            " KorvintaBus.send({id: 'given', plugin: 'other', kind: 'k', to: 'device', persist: true,"
            "                   payload: {a: 1}, ts: 't0', extra: [1]})]"));
        const QJsonArray sent = m_posts.value(QStringLiteral("korvintaBus"));
        QCOMPARE(sent.size(), 2);
        QCOMPARE(ids, QJsonValue(QJsonArray{sent.at(0).toObject().value("id"), "given"}));
        QJsonObject filled = sent.at(0).toObject();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(filled.take("id").toString())
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(filled.take("ts").toString())
                    .hasMatch());
        QCOMPARE(QJsonValue(filled),
                 json(R"({"topic": "t", "persist": false, "plugin": "notes", "kind": "data", "to": "broadcast",
                          "payload": {}})"));
        QCOMPARE(sent.at(1), json(R"({"id": "given", "plugin": "other", "kind": "k", "to": "device", "persist": true,
                                      "payload": {"a": 1}, "ts": "t0", "extra": [1]})"));
        // Ids differ from send to send.
        QCOMPARE(settled(QStringLiteral("KorvintaBus.send({}) !== KorvintaBus.send({})")), QJsonValue(true));
    }

    // _dispatch reaches, in order, the subscriptions of the envelope's
    // plug-in whose topic is unset or equal; a removed one no longer; a
    // throwing handler is reported and the rest still run.
    void busDispatch()
    {
        QCOMPARE(settled(QStringLiteral(
                     "(function() {"
                     "  var seen = [], errors = [];"
                     "  console.error = function(text) { errors.push(text); };"
                     "  function note(name) { return function(env) { seen.push(name + ':' + env.n); }; }"
                     "  KorvintaBus.subscribe('notes', null, note('all'));"
                     "  KorvintaBus.subscribe('notes', 'a', function() { throw new Error('x'); });"
                     "  var dropA = KorvintaBus.subscribe('notes', 'a', note('a'));"
                     "  KorvintaBus.subscribe('notes', 'b', note('b'));"
                     "  KorvintaBus.subscribe('voice', undefined, note('voice'));"
                     "  KorvintaBus._dispatch({plugin: 'notes', topic: 'a', n: 1});"
                     "  dropA();"
                     "  KorvintaBus._dispatch({plugin: 'notes', topic: 'a', n: 2});"
                     "  KorvintaBus._dispatch({plugin: 'voice', n: 3});"
                     "  return [seen, errors];"
                     "})()")),
                 json(R"([["all:1", "a:1", "all:2", "voice:3"], ["Bus handler error:", "Bus handler error:"]])"));
    }
};

ZX_TEST_MAIN(TestPageScripts)
#include "TestPageScripts.moc"
