// Calls without a page, answered through the headless entry on the test
// process's migrated database with real grants: the gate and the route of
// every namespace, the plug-in list and calls into other plug-ins, and the
// settings calls with the assistant's access dial.

#include "Bridge/CallReply.h"
#include "Bridge/PluginBridge.h"
#include "Bridge/SettingsNamespace.h"
#include "Database/DatabaseManager.h"
#include "HeldMove.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <memory>

namespace {

// An upper bound, not a delay: the waits that use it end as soon as the answer is in, so only a
// call that never answers costs the full time.
constexpr int answerTimeoutMs = 30000;
// Undefined, which QJsonValue tells apart from null. A default-constructed QJsonValue() is null,
// so comparing with it would mix up "no result" and "the result is null".
const QJsonValue nothing(QJsonValue::Undefined);

// With an empty list the exports field is left as a fresh manifest has it, which is how "radio"
// stands for a plug-in that declares none. The plug-in list still expects an empty array for it.
PluginManifest installed(const QString& id, const QStringList& exports)
{
    PluginManifest manifest;
    manifest.id = id;
    manifest.name = id + QStringLiteral(" plug-in");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    if (!exports.isEmpty())
        manifest.exports = exports;
    return manifest;
}

// "target|mode" texts.
void grantAll(const QString& pluginId, const QStringList& grants)
{
    // "notes.items|read" splits into the target "notes.items" and the mode "read". A row must have
    // the bar and a mode that modeFromText knows, since both are used without a check. An empty
    // list grants nothing.
    for (const QString& grant : grants) {
        const QStringList parts = grant.split(u'|');
        ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), parts[0], *ScopeStore::modeFromText(parts[1]),
                                   QStringLiteral("user"));
    }
}

// "_device" stands for the device itself: its rows carry no grants and still get past the gate.
// Any other id gets a bridge of its own without a manifest. The caller has to hold the returned
// pointer while it waits, because call() takes just a reference.
std::shared_ptr<PluginBridge> bridgeFor(const QString& pluginId)
{
    return pluginId == u"_device" ? PluginBridge::deviceProxy() : PluginBridge::create(pluginId, std::nullopt, false);
}

// One headless call, waited for; the answer's result, or undefined for none.
struct Answer {
    // Counted rather than flagged, so that one comparison with 1 catches both a call that never
    // answered (0) and one that answered twice (2).
    int calls = 0;
    QString error;
    QJsonValue result = nothing;
};

// Works whether the bridge answers before handleRPC returns or later from the event loop. A
// timeout is not reported here: it leaves calls at 0, which compareAnswer then fails on.
Answer call(PluginBridge& bridge, const QString& nameSpace, const QString& method, const QJsonObject& args)
{
    // Shared with the callback, which holds its own reference. An answer that arrives after the
    // timeout then still writes to a live object and not to a stack frame that is gone.
    auto answer = std::make_shared<Answer>();
    bridge.handleRPC(nameSpace, method, args,
                     [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                         // A missing error becomes an empty text and a missing result becomes
                         // undefined, so a row can state the whole outcome as two plain values.
                         ++answer->calls;
                         answer->error = error.value_or(QString());
                         answer->result = result.value_or(nothing);
                     });
    (void)QTest::qWaitFor([&] { return answer->calls > 0; }, answerTimeoutMs);
    QTest::qWait(0); // a second answer would be delivered by now
    return *answer;
}

// The mode is "read" or "write" and the target is the one the gate decided on, which need not be
// the namespace called: images calls are refused on "clipboard.items".
QString permissionText(const QString& pluginId, const QString& mode, const QString& target)
{
    return QStringLiteral("Permission denied: '%1' has no %2 access to '%3'. It is granted from the plugin's manifest "
                          "when it is installed.")
        .arg(pluginId, mode, target);
}

// Malformed JSON, or JSON that is not an object, gives an empty object. A typing slip in a row
// therefore shows up as missing arguments and not as a parse error.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// A text that takes `size` bytes as the settings file stores it under the
// plug-in's key.
QString textTaking(qint64 size, const QString& storedKey)
{
    // The size of an empty text under the key is the fixed cost, and each "x" adds one byte. If
    // key and empty text took 30 bytes, a size of 100 would give 70 characters. The key's length
    // counts, so the text fits exactly only under a key as long as the one measured.
    return QString(size - UserDefaults::storedSize(storedKey, QString()), u'x');
}

// The limit is written out as the message shows it, not taken from
// SettingsNamespace::maximumValueSize, so a change of the constant has to be followed here.
QString valueTooLarge(qint64 size)
{
    return QStringLiteral("Value too large: it takes %1 bytes as stored, more than the 1048576 one value may take")
        .arg(size);
}

} // namespace

// The tests share process-wide state: the installed manifests, the settings, the grants and the
// database. The manifests are set once for the whole run, while init() puts settings and grants
// back before each function and each data row, so a row must bring whatever it needs itself.
class TestHeadlessCalls : public QObject {
    Q_OBJECT

    void compareAnswer(const Answer& answer, const QString& error, const QJsonValue& result)
    {
        // The count is compared first, so a call without an answer is reported as 0 calls and not
        // as a puzzling difference in the texts. QCOMPARE returns from this helper alone: after a
        // mismatch the calling test is marked failed but carries on with its next line.
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.error, error);
        QCOMPARE(answer.result, result);
    }

private slots:
    // The three differ on purpose: "weather" exports a method and gets a bridge, "radio" exports
    // nothing, and "sleeper" exports a method but must not get a bridge before pluginsCall has
    // run. pluginList expects them in the order they are installed here.
    void initTestCase()
    {
        PluginManager::shared().replaceInstalledManifest(installed(QStringLiteral("weather"), {"forecast"}));
        PluginManager::shared().replaceInstalledManifest(installed(QStringLiteral("radio"), {}));
        PluginManager::shared().replaceInstalledManifest(
            installed(QStringLiteral("sleeper"), {QStringLiteral("wake")}));
    }

    // Qt Test runs this before each data row too, so no row sees the grants or settings of the one
    // before. Grants are withdrawn just for the ids named here: a test that grants to another
    // plug-in has to add its id.
    void init()
    {
        UserDefaults::shared().resetForTesting();
        for (const QString& id : QStringList{"weather", "radio", "caller", "claude", "notes-sync"})
            ScopeStore::shared().revokeAll(ScopeSubject::plugin(id));
    }

    // The gate runs first, with the call's mode; an accepted call reaches
    // its namespace, whose own unknown-method text shows it got there.
    void routes_data()
    {
        // Each row ends in an error, and the full text tells who answered: the gate, the router or
        // the namespace itself. The rows for "_device" carry no grants and test the route; those
        // for named plug-ins also test what the gate asks of them.
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("error");

        const QString device = QStringLiteral("_device");
        // "weather" is installed, yet a plug-in's id is no namespace. Other plug-ins are reached
        // through plugins.call.
        QTest::newRow("unknown namespace") << device << QStringList() << "weather" << "list"
                                           << "Unknown namespace: weather";
        // A plug-in needs no grant for a namespace that bears its own id. The call gets past the
        // gate and fails only at the router, hence this text and not a refusal.
        QTest::newRow("own namespace passes, is served by nobody")
            << "notes-sync" << QStringList() << "notes-sync" << "list" << "Unknown namespace: notes-sync";
        // The refusal names the whole namespace, although a grant for the narrower "notes.items"
        // is enough to list notes, as callsDuringAMoveAreTakenAfterIt shows.
        QTest::newRow("no grant") << "weather" << QStringList() << "notes" << "list"
                                  << permissionText("weather", "read", "notes");
        // "create" is judged as a write, and a read grant on the same items does not cover it.
        QTest::newRow("a read grant is no write") << "weather" << QStringList{"notes.items|read"} << "notes" << "create"
                                                  << permissionText("weather", "write", "notes");
        // A grant for "images" does not help, since the gate looks for one on "clipboard.items".
        QTest::newRow("images decided on clipboard.items")
            << "weather" << QStringList{"images|read"} << "images" << "count"
            << permissionText("weather", "read", "clipboard.items");
        // "post" sounds like a write, but the refusal asks for read access: the mode is not
        // guessed from the method's name here.
        QTest::newRow("events calls are reads") << "weather" << QStringList() << "events" << "post"
                                                << permissionText("weather", "read", "events");
        // The counterpart of the row above: with the read grant the call gets as far as the
        // namespace, which then does not know the method.
        QTest::newRow("events with a read grant") << "weather" << QStringList{"events|read"} << "events"
                                                  << "nosuch" << "Unknown events method: nosuch";
        // This row and the three after it have no grants at all and still reach their namespaces,
        // so these four are open to a plug-in without a grant.
        QTest::newRow("plugins") << "weather" << QStringList() << "plugins" << "install"
                                 << "Unknown plugins method: install";
        QTest::newRow("settings") << "weather" << QStringList() << "settings" << "clear"
                                  << "Unknown settings method: clear";
        // Some namespaces word the error as "Unknown method: helper.nosuch", others as "Unknown
        // agents method: nosuch". Each wording contains the namespace, so a call sent to the wrong
        // one cannot pass.
        QTest::newRow("helper") << "weather" << QStringList() << "helper" << "nosuch" << "Unknown method: helper.nosuch";
        QTest::newRow("agents") << "weather" << QStringList() << "agents" << "nosuch" << "Unknown agents method: nosuch";
        // From here on the namespaces are called as the device, so that no grant has to be set up
        // and the route alone decides the answer.
        QTest::newRow("clipboard") << device << QStringList() << "clipboard" << "nosuch"
                                   << "Unknown clipboard method: nosuch";
        QTest::newRow("images") << device << QStringList() << "images" << "nosuch" << "Unknown images method: nosuch";
        QTest::newRow("voice") << device << QStringList() << "voice" << "nosuch" << "Unknown voice method: nosuch";
        QTest::newRow("notes") << device << QStringList() << "notes" << "nosuch" << "Unknown method: notes.nosuch";
        QTest::newRow("claude") << device << QStringList() << "claude" << "nosuch" << "Unknown method: claude.nosuch";
        QTest::newRow("files") << device << QStringList() << "files" << "nosuch" << "Unknown method: files.nosuch";
        QTest::newRow("video") << device << QStringList() << "video" << "nosuch" << "Unknown method: video.nosuch";
    }

    // Calls carry no arguments and no row expects a result, so an answer with both an error and a
    // result would fail as well.
    void routes()
    {
        QFETCH(QString, pluginId);
        QFETCH(QStringList, grants);
        QFETCH(QString, nameSpace);
        QFETCH(QString, method);
        QFETCH(QString, error);
        grantAll(pluginId, grants);
        const auto bridge = bridgeFor(pluginId);
        compareAnswer(call(*bridge, nameSpace, method, {}), error, nothing);
    }

    // Calls made while the database moves to another file are taken once the
    // move is over: the check finds the grants there instead of none, the
    // call reads the notes, and later checks are not left without grants.
    void callsDuringAMoveAreTakenAfterIt()
    {
        // Granted before the move starts, so the check can find the grant only if it reads the
        // database once the move is over. A check that ran during the move and took "no grants"
        // for an answer would refuse the call.
        grantAll(QStringLiteral("weather"), {QStringLiteral("notes.items|read")});
        const auto bridge = bridgeFor(QStringLiteral("weather"));
        auto answer = std::make_shared<Answer>();
        {
            // The inner scope ends the move object's life before the test waits for the answer.
            HeldMove move(DatabaseManager::shared().dbPool());
            QVERIFY(move.waitUntilHeld());
            // Sent directly and not through call(), which would wait for an answer while the move
            // is still held and use up the whole timeout.
            bridge->handleRPC(QStringLiteral("notes"), QStringLiteral("list"), {},
                              [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                                  ++answer->calls;
                                  answer->error = error.value_or(QString());
                                  answer->result = result.value_or(nothing);
                              });
            // Neither a result nor a refusal may have been given at this point.
            QCOMPARE(answer->calls, 0);
            move.release();
            // Had the watchdog ended the hold before release() did, the zero above would prove
            // nothing about a call made during a move.
            QVERIFY(!move.releasedByWatchdog());
        }
        // Runs the event loop until the held call has been answered, or fails after the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, answerTimeoutMs);
        QCOMPARE(answer->error, QString());
        // An array, even an empty one, shows that the notes were read. What they hold does not
        // matter here.
        QVERIFY(answer->result.isArray());
        // A second call on the same bridge, made after the move. If the check had remembered "no
        // grants" from the time of the move, this one would be refused.
        const Answer later = call(*bridge, QStringLiteral("notes"), QStringLiteral("list"), {});
        QCOMPARE(later.error, QString());
    }

    // Built-in plug-ins first, in their order, then the installed ones.
    void pluginList()
    {
        // "caller" is neither installed nor granted anything, so the list is open to it, and it
        // does not appear in the list itself.
        const auto bridge = bridgeFor(QStringLiteral("caller"));
        const Answer answer = call(*bridge, QStringLiteral("plugins"), QStringLiteral("list"), {});
        QCOMPARE(answer.error, QString());
        // Compared as a whole, so the order of plug-ins and of their exports both count. The
        // settings entry names just "get" and "getAll", although the namespace also serves getOwn,
        // getAllOwn and setOwn. "sleeper" is listed although it has no bridge.
        const QJsonArray expected = QJsonDocument::fromJson(R"([
            {"id": "clipboard", "name": "Clipboard", "type": "builtin", "exports": ["list", "getContent", "count",
             "search", "add", "addImage", "copy", "toggleFavorite", "delete"]},
            {"id": "images", "name": "Images", "type": "builtin", "exports": ["list", "thumbnail", "getData", "count",
             "save"]},
            {"id": "voice", "name": "Voice", "type": "builtin", "exports": ["list", "get"]},
            {"id": "settings", "name": "Settings", "type": "builtin", "exports": ["get", "getAll"]},
            {"id": "weather", "name": "weather plug-in", "type": "webview", "exports": ["forecast"]},
            {"id": "radio", "name": "radio plug-in", "type": "webview", "exports": []},
            {"id": "sleeper", "name": "sleeper plug-in", "type": "webview", "exports": ["wake"]}
        ])").array();
        QCOMPARE(answer.result, QJsonValue(expected));
    }

    // plugins.call checks the inner call on the plug-in id's own target, then
    // the assistant's dial, then routes it.
    void pluginsCall_data()
    {
        // The caller is the plug-in that makes the call, and the target is the pluginId inside
        // args. A row gives either an error with no result, or an empty error with a result.
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");

        const QString device = QStringLiteral("_device");
        QTest::newRow("no plug-in id") << device << QStringList() << object(R"({"method": "list"})")
                                       << "Missing pluginId or method" << nothing;
        // A number is not turned into the text "5": it counts as missing, and the call ends before
        // any grant is looked at.
        QTest::newRow("method not text") << device << QStringList()
                                         << object(R"({"pluginId": "clipboard", "method": 5})")
                                         << "Missing pluginId or method" << nothing;
        QTest::newRow("clipboard without a grant")
            << "caller" << QStringList() << object(R"({"pluginId": "clipboard", "method": "list"})")
            << permissionText("caller", "read", "clipboard") << nothing;
        // The inner call is judged on the same target as a direct images call, so going through
        // plugins.call is no way round the grant.
        QTest::newRow("images without a grant")
            << "caller" << QStringList() << object(R"({"pluginId": "images", "method": "list"})")
            << permissionText("caller", "read", "clipboard.items") << nothing;
        // Calling an installed plug-in's export counts as a write, whatever the method does, so a
        // read grant on "weather" is not enough.
        QTest::newRow("another plug-in's write method")
            << "caller" << QStringList{"weather|read"} << object(R"({"pluginId": "weather", "method": "forecast"})")
            << permissionText("caller", "write", "weather") << nothing;
        // No grant is needed. Nothing is stored under "fontSize" after init(), so the default of
        // 13 comes back.
        QTest::newRow("settings for every plug-in")
            << "caller" << QStringList()
            << object(R"({"pluginId": "settings", "method": "get", "callArgs": {"key": "fontSize", "default": 13}})")
            << QString() << QJsonValue(13);
        // An array in place of an object is taken as no arguments. The call is still routed, and
        // it is the settings namespace that misses the key.
        QTest::newRow("settings, mistyped call arguments")
            << "caller" << QStringList()
            << object(R"({"pluginId": "settings", "method": "get", "callArgs": ["fontSize"]})") << "Missing key"
            << nothing;
        // The same kind of call that "caller" may make without a grant is refused to the
        // assistant, whose dial for settings is off when it has no grant there.
        QTest::newRow("assistant, dial off") << "claude" << QStringList()
                                             << object(R"({"pluginId": "settings", "method": "get",
                                                           "callArgs": {"key": "theme", "default": "dark"}})")
                                             << "Access to 'settings' is disabled for Claude in Settings." << nothing;
        QTest::newRow("assistant, dial read")
            << "claude" << QStringList{"settings|read"}
            << object(R"({"pluginId": "settings", "method": "get", "callArgs": {"key": "theme", "default": "dark"}})")
            << QString() << QJsonValue("dark");
        // "files" is not in the plug-in list, yet it can be called this way and is answered by its
        // namespace.
        QTest::newRow("files") << device << QStringList() << object(R"({"pluginId": "files", "method": "nosuch"})")
                               << "Unknown method: files.nosuch" << nothing;
        QTest::newRow("not exported") << device << QStringList() << object(R"({"pluginId": "weather", "method": "rain"})")
                                      << "Method 'rain' not exported by weather" << nothing;
        // "radio" has no bridge in this test either, and the answer is still about the export:
        // exports are checked before a bridge is looked for.
        QTest::newRow("a manifest without exports")
            << device << QStringList() << object(R"({"pluginId": "radio", "method": "play"})")
            << "Method 'play' not exported by radio" << nothing;
        // "helper" is served when called directly as a namespace. As a pluginId it is treated like
        // an installed plug-in that exports nothing, unlike "files" above.
        QTest::newRow("a namespace id is a plug-in id here")
            << device << QStringList() << object(R"({"pluginId": "helper", "method": "send"})")
            << "Method 'send' not exported by helper" << nothing;
        // The bridge made in pluginsCall is found, but it has no page that could run the exported
        // method.
        QTest::newRow("exported, only a headless bridge")
            << device << QStringList() << object(R"({"pluginId": "weather", "method": "forecast"})")
            << "Plugin WebView not available: weather" << nothing;
        // The export is declared, so the search for a bridge is reached, and it is this search
        // that fails.
        QTest::newRow("exported, no bridge at all")
            << device << QStringList() << object(R"({"pluginId": "sleeper", "method": "wake"})")
            << "Plugin not found or not loaded: sleeper" << nothing;
    }

    void pluginsCall()
    {
        QFETCH(QString, caller);
        QFETCH(QStringList, grants);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        // Kept in a local until the end of the row: the row "exported, only a headless bridge"
        // needs a bridge for "weather" to exist while the call looks for one.
        const auto headless =
            PluginBridge::create(QStringLiteral("weather"), PluginManager::shared().manifest("weather"), false);
        // The last row relies on this. A bridge left behind for "sleeper" by another test would
        // change its answer.
        QVERIFY(!PluginBridge::registeredBridge(QStringLiteral("sleeper")));
        grantAll(caller, grants);
        const auto bridge = bridgeFor(caller);
        // Set just before the call, so that a routing line logged by an earlier row is not taken
        // for this one's.
        LogMark mark;
        compareAnswer(call(*bridge, QStringLiteral("plugins"), QStringLiteral("call"), args), error, result);
        // Only a call past both checks is routed.
        const bool checked = !error.startsWith(QStringLiteral("Permission denied"))
                             && !error.startsWith(QStringLiteral("Access to")) && error != u"Missing pluginId or method";
        const QString routed = QStringLiteral("[PluginBridge] RPC routing to: ") + args.value("pluginId").toString()
                               + u'.' + args.value("method").toString();
        // Holds in both directions: a refused call must leave no routing line, and an accepted one
        // must leave it even if it fails later. "weather.rain", for instance, is logged as routed
        // and then turned down as not exported.
        QCOMPARE(mark.messages().contains(routed), checked);
    }

    void settings_data()
    {
        // "stored" holds full keys as the settings keep them, while the keys in "args" are those
        // the plug-in sends.
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");

        const QVariantMap none;
        // The neighbours matter as much as the values asked for. "lineHeight" is stored but not
        // public, "plugin.weatherx.city" begins like the keys of "weather" and belongs to another
        // plug-in, and "plugin.radio.city" shares the short name "city".
        const QVariantMap some{{"fontSize", 15},
                               {"theme", "dark"},
                               {"lineHeight", 2},
                               {"plugin.weather.city", "Oslo"},
                               {"plugin.weather.units", QVariantMap{{"wind", "m/s"}, {"scale", QVariantList{1, 2}}}},
                               {"plugin.weatherx.city", "Bergen"},
                               {"plugin.radio.city", "Tromsø"}};
        // The stored 15 wins over the default 9.
        QTest::newRow("get stored") << "weather" << some << "get" << object(R"({"key": "fontSize", "default": 9})")
                                    << QString() << QJsonValue(15);
        QTest::newRow("get default") << "weather" << none << "get" << object(R"({"key": "fontSize", "default": 13})")
                                     << QString() << QJsonValue(13);
        QTest::newRow("get nothing") << "weather" << none << "get" << object(R"({"key": "fontSize"})") << QString()
                                     << nothing;
        // A null default is treated like none: the answer is undefined and there is no error.
        QTest::newRow("get null default") << "weather" << none << "get"
                                          << object(R"({"key": "fontSize", "default": null})") << QString() << nothing;
        // Refused although a value is stored, so the error does not depend on what the settings
        // hold.
        QTest::newRow("get not public") << "weather" << some << "get" << object(R"({"key": "lineHeight"})")
                                        << "Access denied: 'lineHeight' is not a public setting" << nothing;
        QTest::newRow("get another plug-in's value")
            << "weather" << some << "get" << object(R"({"key": "plugin.radio.city"})")
            << "Access denied: 'plugin.radio.city' is not a public setting" << nothing;
        QTest::newRow("get key mistyped") << "weather" << some << "get" << object(R"({"key": 5})") << "Missing key"
                                          << nothing;
        // Unlike get, getAll does not fail on a key it may not give: "lineHeight" is simply left
        // out, and so is "fontFamily", which has no value. Just "theme" remains.
        QTest::newRow("getAll") << "weather" << some << "getAll"
                                << object(R"({"keys": ["theme", "lineHeight", "fontFamily"]})") << QString()
                                << QJsonValue(object(R"({"theme": "dark"})"));
        QTest::newRow("getAll not an array") << "weather" << some << "getAll" << object(R"({"keys": "theme"})")
                                             << "Missing keys array" << nothing;
        // One entry that is not a text refuses the whole list, even though "theme" alone could
        // have been answered.
        QTest::newRow("getAll not texts") << "weather" << some << "getAll" << object(R"({"keys": ["theme", 3]})")
                                          << "Missing keys array" << nothing;
        // The short key "city" stands for "plugin.weather.city", so neither Bergen nor Tromsø can
        // come back.
        QTest::newRow("getOwn") << "weather" << some << "getOwn" << object(R"({"key": "city"})") << QString()
                                << QJsonValue("Oslo");
        // "wind" exists only inside the stored "units" value, not as a key of its own, so the
        // default is given back, nested parts included.
        QTest::newRow("getOwn default") << "weather" << some << "getOwn"
                                        << object(R"({"key": "wind", "default": {"a": [1]}})") << QString()
                                        << QJsonValue(object(R"({"a": [1]})"));
        QTest::newRow("getOwn missing key") << "weather" << some << "getOwn" << QJsonObject() << "Missing key" << nothing;
        // Keys come back without the "plugin.weather." prefix. The dot at its end is what keeps
        // "plugin.weatherx.city" out.
        QTest::newRow("getAllOwn") << "weather" << some << "getAllOwn" << QJsonObject() << QString()
                                   << QJsonValue(object(R"({"city": "Oslo", "units": {"wind": "m/s", "scale": [1, 2]}})"));
        // Nothing stored gives an empty object, not undefined, so a plug-in can go through the
        // answer without a special case.
        QTest::newRow("getAllOwn, nothing stored") << "radio" << none << "getAllOwn" << QJsonObject() << QString()
                                                   << QJsonValue(QJsonObject());
        QTest::newRow("setOwn missing key") << "weather" << none << "setOwn" << object(R"({"value": 1})")
                                            << "Missing key" << nothing;
    }

    // Values are put straight into the store and not through setOwn, since several of them belong
    // to other plug-ins or to the app and could not be set by the caller.
    void settings()
    {
        QFETCH(QString, pluginId);
        QFETCH(QVariantMap, stored);
        QFETCH(QString, method);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        for (auto it = stored.begin(); it != stored.end(); ++it)
            UserDefaults::shared().set(it.key(), it.value());
        const auto bridge = bridgeFor(pluginId);
        compareAnswer(call(*bridge, QStringLiteral("settings"), method, args), error, result);
    }

    // What a plug-in stores comes back unchanged, nested values and the
    // largest one too; null or no value clears it; a null inside a value is
    // refused, since the store could not give it back, and so is a value
    // over the cap, with nothing written.
    void ownValuesRoundTrip_data()
    {
        // "readBack" is what getOwn gives afterwards. The test stores "before" first, so a refused
        // value reads back as "before" and a cleared one as nothing.
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("readBack");

        // Covers nesting several levels deep, mixed types in one array, a fraction, and a text
        // with both kinds of quote, a backslash and a line break, which the settings file must
        // bring back exactly.
        const QJsonValue nested = QJsonObject{
            {"a", QJsonObject{{"b", QJsonArray{1, "x", true, QJsonObject{{"c", 2.5}}}}}},
            {"quote", QStringLiteral("it's \"\\\n")}};
        QTest::newRow("text") << QJsonValue("Oslo") << QString() << QJsonValue("Oslo");
        QTest::newRow("nested") << nested << QString() << nested;
        const QString key = QStringLiteral("plugin.weather.city");
        // Measured with the full stored key, since the key's bytes count towards the limit as
        // well.
        const QString largest = textTaking(SettingsNamespace::maximumValueSize, key);
        QTest::newRow("largest value") << QJsonValue(largest) << QString() << QJsonValue(largest);
        // Measured as stored: one byte more, or fewer characters that the
        // file writes as six bytes each ("\u0001"), is too much.
        QTest::newRow("one byte over") << QJsonValue(largest + u'x')
                                       << valueTooLarge(SettingsNamespace::maximumValueSize + 1) << QJsonValue("before");
        // 200 * 1024 is 204800 characters, far below the limit when counted as such. At six bytes
        // each they take 1228800 bytes, more than 1048576, so a check on the text's length would
        // let them through.
        const QString control(200 * 1024, QChar(1));
        QTest::newRow("control characters")
            << QJsonValue(control) << valueTooLarge(UserDefaults::storedSize(key, control)) << QJsonValue("before");
        // Null is sent as "value": null, whereas the next row sends no "value" at all. Both remove
        // what was stored.
        QTest::newRow("null clears") << QJsonValue() << QString() << nothing;
        QTest::newRow("absent clears") << nothing << QString() << nothing;
        QTest::newRow("null inside") << QJsonValue(object(R"({"a": [1, null]})")) << "A stored value cannot hold null"
                                     << QJsonValue("before");
    }

    // Writes through setOwn and reads back in two ways, through getOwn and getAllOwn, so that the
    // single value and the whole set cannot disagree.
    void ownValuesRoundTrip()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        QFETCH(QJsonValue, readBack);
        // Without a value already in place, "cleared", "refused" and "never stored" would all read
        // back the same.
        UserDefaults::shared().set(QStringLiteral("plugin.weather.city"), QStringLiteral("before"));
        const auto bridge = bridgeFor(QStringLiteral("weather"));
        QJsonObject args{{"key", "city"}};
        if (!value.isUndefined())
            args.insert(QStringLiteral("value"), value);
        // Taken after "before" is set and compared byte for byte later, so a refused value that
        // left a trace anywhere in the file would show.
        const QByteArray fileBefore = TestFiles::read(UserDefaults::shared().filePath());
        LogMark mark;
        // Success is answered with true, also when the call clears the value.
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"), args), error,
                      error.isEmpty() ? QJsonValue(true) : nothing);
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("getOwn"), {{"key", "city"}}), QString(),
                      readBack);
        // A refused value is not written either.
        if (!error.isEmpty())
            QVERIFY(TestFiles::read(UserDefaults::shared().filePath()) == fileBefore);
        // For a cleared value the key must be gone from the object: looking up an absent key gives
        // undefined, which equals the expected nothing.
        const Answer all = call(*bridge, QStringLiteral("settings"), QStringLiteral("getAllOwn"), {});
        QCOMPARE(all.result.toObject().value(QStringLiteral("city")), readBack);
        // The log tells what was stored, never the value itself.
        if (error.isEmpty() && value.isString())
            QVERIFY(mark.messages().contains(QStringLiteral("[PluginBridge:weather] setOwn city = <text of %1 characters>")
                                                 .arg(value.toString().size())));
        if (value.isNull() || value.isUndefined())
            QVERIFY(mark.messages().contains(QStringLiteral("[PluginBridge:weather] setOwn city = nil")));
    }

    // A page's largest use of its own values: it stores until refused, and
    // the next launch still reads every setting back. Each plug-in keeps
    // what it has within its cap; replacing a value by one no larger, and
    // removing one, stay possible at the cap.
    void pluginAtItsCapStaysReadable()
    {
        // "radio" stays unused until the end, where it shows that the space taken by "weather" is
        // not charged to it.
        const auto bridge = bridgeFor(QStringLiteral("weather"));
        const auto other = bridgeFor(QStringLiteral("radio"));
        // A setting outside the plug-in's own values, which has to survive the plug-in filling its
        // storage.
        UserDefaults::shared().set(QStringLiteral("HistorySize"), 1000);
        // Three digits with leading zeros keep the keys equally long: 0 gives "k000" and 7 gives
        // "k007". The value is sized for "k000", so it takes exactly the maximum under each of
        // these keys only because their lengths match.
        const auto keyOf = [](int n) { return QStringLiteral("k%1").arg(n, 3, 10, QChar(u'0')); };
        const QString value = textTaking(SettingsNamespace::maximumValueSize, QStringLiteral("plugin.weather.k000"));
        // Far more calls than the settings file could hold without a cap.
        const int attempts = int(UserDefaults::maximumFileSize / SettingsNamespace::maximumValueSize) + 2;
        int stored = 0;
        Answer refused;
        LogMark mark;
        // Stops at the first refusal. If none came, "refused" would stay empty with 0 calls and
        // the comparison below would fail.
        for (int n = 0; n < attempts; ++n) {
            const Answer answer = call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"),
                                       {{"key", keyOf(n)}, {"value", value}});
            if (!answer.error.isEmpty()) {
                refused = answer;
                break;
            }
            ++stored;
        }

        // A relaunch reads the file: nothing kept aside, every value back.
        UserDefaults::shared().reloadForTesting();
        // No unreadable file was set aside, so the reload took the settings file as it was.
        QCOMPARE(UserDefaults::shared().takeKeptUnreadableFile(), std::nullopt);
        QCOMPARE(UserDefaults::shared().integer(QStringLiteral("HistorySize")), 1000);
        const QJsonObject own =
            call(*bridge, QStringLiteral("settings"), QStringLiteral("getAllOwn"), {}).result.toObject();
        // Keys are counted as well as compared: the loop below checks what is there and would not
        // notice a value that went missing.
        QCOMPARE(own.size(), stored);
        for (auto it = own.begin(); it != own.end(); ++it)
            QVERIFY(it.value() == QJsonValue(value));

        // With the limits the messages name, 8388608 / 1048576 = 8: "k000" to "k007" are stored
        // and "k008" is refused.
        const int atCap = int(SettingsNamespace::maximumPluginSize / SettingsNamespace::maximumValueSize);
        QCOMPARE(stored, atCap);
        const QString full = QStringLiteral("Storage full: this plug-in's values would take %1 bytes as stored, more "
                                            "than the 8388608 one plug-in may keep");
        // The text gives the total the plug-in would have reached, 8388608 + 1048576 = 9437184,
        // and not the size of the refused value.
        compareAnswer(refused, full.arg(SettingsNamespace::maximumPluginSize + SettingsNamespace::maximumValueSize),
                      nothing);
        QVERIFY(mark.messages().contains(QStringLiteral("[PluginBridge:weather] setOwn %1 refused: ").arg(keyOf(atCap))
                                         + refused.error));
        // Asked of the store itself, under the full key, after the reload.
        QVERIFY(!UserDefaults::shared().contains(QStringLiteral("plugin.weather.") + keyOf(atCap)));

        // Even a small value finds no room; the same size in place of a
        // value does, and so does anything once a value is removed.
        const QJsonObject small{{"key", "small"}, {"value", 1}};
        // The storage is filled to the last byte, so the expected total is the cap plus just what
        // this key and the number 1 take.
        const qint64 smallSize = UserDefaults::storedSize(QStringLiteral("plugin.weather.small"), 1);
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"), small),
                      full.arg(SettingsNamespace::maximumPluginSize + smallSize), nothing);
        // Swapping "x" for "y" keeps the size. It is accepted since the value being replaced no
        // longer counts; adding the new size to the full total would refuse it.
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"),
                           {{"key", keyOf(0)}, {"value", QString(value).replace(u'x', u'y')}}),
                      QString(), QJsonValue(true));
        // No "value" removes the key and frees its 1048576 bytes, which lets the small value
        // refused above go in next.
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"), {{"key", keyOf(1)}}),
                      QString(), QJsonValue(true));
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"), small), QString(),
                      QJsonValue(true));
        // The cap is each plug-in's own.
        compareAnswer(call(*other, QStringLiteral("settings"), QStringLiteral("setOwn"),
                           {{"key", keyOf(0)}, {"value", value}}),
                      QString(), QJsonValue(true));
    }

    // The assistant's own "access.<namespace>" values move its dial; any
    // value is stored, but only a valid target and level change grants.
    void assistantDial_data()
    {
        // "level" is the dial for "clipboard" after the call. Each row starts from "full", so a
        // row that expects "full" says the call did not move it.
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("level");

        QTest::newRow("read") << "claude" << "access.clipboard" << QJsonValue("read") << QString() << "read";
        QTest::newRow("full") << "claude" << "access.clipboard" << QJsonValue("full") << QString() << "full";
        QTest::newRow("off") << "claude" << "access.clipboard" << QJsonValue("off") << QString() << "off";
        // The target must be a plain namespace. "clipboard.items" is a valid target for a grant,
        // but not for the dial.
        QTest::newRow("dotted target") << "claude" << "access.clipboard.items" << QJsonValue("read")
                                       << "Invalid access setting" << "full";
        QTest::newRow("unknown level") << "claude" << "access.clipboard" << QJsonValue("most") << "Invalid access setting"
                                       << "full";
        QTest::newRow("empty target") << "claude" << "access." << QJsonValue("read") << "Invalid access setting"
                                      << "full";
        // A number is stored like any other value and answered with true. It is not read as a
        // level, so there is no error either.
        QTest::newRow("not a text") << "claude" << "access.clipboard" << QJsonValue(1) << QString() << "full";
        // The key has a meaning for the assistant alone. For "weather" it is an ordinary value of
        // its own and leaves the assistant's grants as they were.
        QTest::newRow("another plug-in") << "weather" << "access.clipboard" << QJsonValue("off") << QString() << "full";
    }

    void assistantDial()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        QFETCH(QString, level);
        // A write grant reads as the level "full". Starting there makes a wrong move visible in
        // either direction, to "read" or to "off".
        grantAll(QStringLiteral("claude"), {QStringLiteral("clipboard|write")});
        const auto bridge = bridgeFor(pluginId);
        LogMark mark;
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"),
                           {{"key", key}, {"value", value}}),
                      error, error.isEmpty() ? QJsonValue(true) : nothing);
        QCOMPARE(PluginBridge::claudeAccessLevel(QStringLiteral("clipboard")), level);
        // Holds for the refused rows too: an invalid dial setting is answered with an error, yet
        // its value is kept under the plug-in's key.
        QCOMPARE(QJsonValue::fromVariant(
                     UserDefaults::shared().object(QStringLiteral("plugin.") + pluginId + u'.' + key).value_or(QVariant())),
                 value);
        // "access." is 7 characters long, so the log names what follows it: "clipboard.items" for
        // the dotted target and an empty text for "access." alone.
        if (!error.isEmpty())
            QVERIFY(mark.messages().contains(QStringLiteral("[PluginBridge] Ignoring access dial for '%1' = '%2'")
                                                 .arg(key.mid(7), value.toString())));
    }

    // The dial's levels are grants to the user's data: a copy of the
    // assistant from the catalogue moves them only when the user allowed it
    // to change its settings; its own conversations are closed to it too.
    void catalogueAssistantMovesNoDial_data()
    {
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("level");
        // init() has withdrawn the assistant's grants, so the level is "off", and the refused call
        // must leave it there.
        QTest::newRow("nothing allowed") << QStringList{}
            << "Permission denied: 'claude' may not change its own access levels. Change them in Settings, Claude."
            << "off";
        QTest::newRow("settings allowed") << QStringList{"settings|write"} << QString() << "full";
    }
    void catalogueAssistantMovesNoDial()
    {
        QFETCH(QStringList, grants);
        QFETCH(QString, error);
        QFETCH(QString, level);
        // Recorded before the bridge is made and the call sent, so that the assistant counts as a
        // catalogue copy when its right to move the dial is checked.
        QVERIFY(PluginManager::recordCatalogueCopy(QStringLiteral("claude"), true));
        grantAll(QStringLiteral("claude"), grants);
        const auto bridge = bridgeFor(QStringLiteral("claude"));
        compareAnswer(call(*bridge, QStringLiteral("settings"), QStringLiteral("setOwn"),
                           {{"key", "access.notes"}, {"value", "full"}}),
                      error, error.isEmpty() ? QJsonValue(true) : nothing);
        QCOMPARE(PluginBridge::claudeAccessLevel(QStringLiteral("notes")), level);
        // Checked in both rows: leave to change settings does not open the conversations. The text
        // ends differently from permissionText, since this access is changed in Settings and does
        // not come from a manifest.
        compareAnswer(call(*bridge, QStringLiteral("claude"), QStringLiteral("list"), {}),
                      QStringLiteral("Permission denied: 'claude' has no read access to 'claude'. Change it in Settings, "
                                     "Claude."),
                      nothing);
    }
};

// The class with Q_OBJECT is declared in this .cpp, so the code moc generates for it has to be
// included below, after the class is complete.
ZX_TEST_MAIN(TestHeadlessCalls)
#include "TestHeadlessCalls.moc"
