// The settings page's action table without a page: what each message reads,
// writes, grants, announces and answers, on real user defaults and a real
// scope store, and the malformed messages that must do nothing at all.

#include "Database/Database.h"
#include "Database/DatabasePool.h"
#include "FullSettings.h"
#include "LogMark.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/PageReplyScript.h"
#include "SettingsPages/SettingsActions.h"
#include "SettingsPages/SettingsMessage.h"
#include "Kit/HotKeyNames.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

namespace {

// QJsonDocument takes only an array or an object at the top level, so the text is wrapped in
// brackets and element 0 taken: "1" is parsed as "[1]" and gives the number 1. Text that does not
// parse gives an undefined value, not a failure here, so a typing slip in a test body shows up
// only as a message that did nothing.
QJsonValue json(const QByteArray& text)
{
    return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// Flattens one subject's grants into a single comparable line such as "notes.items=write
// notes.tags=write". A subject without grants gives an empty string.
QString grantsText(ScopeStore& store, const ScopeSubject& subject)
{
    QStringList grants;
    for (const ScopeGrant& grant : store.loadIfNeeded().value(subject.key()))
        grants << grant.target + u'=' + grant.mode;
    // Sorted so that the store's own order does not matter. Expected texts must therefore list
    // their grants in code-point order, "*" before letters and Latin before Cyrillic.
    grants.sort();
    return grants.join(u' ');
}

} // namespace

// Qt Test runs each private slot as a test, once for every row of the slot's "_data" partner, with
// init() before each run. The hooks and the observer only append to the lists below, so a test
// sends a message and then compares the lists, the defaults, the grants and the log.
class TestSettingsMessages : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;
    // Built on a reference to the pool, as the access levels are on the store and the actions on
    // the access levels. Members are destroyed in reverse order of declaration, so this order
    // keeps each one alive for its users.
    std::unique_ptr<ScopeStore> m_store;
    // Read again through a callback when the access levels ask for it, so a test may fill it after
    // init().
    QList<PluginManifest> m_manifests;
    std::unique_ptr<AccessLevels> m_access;
    std::unique_ptr<SettingsActions> m_actions;
    // The scripts meant for the page, in the order they were handed over. Tests compare the whole
    // list, so an extra or reordered reply fails.
    QStringList m_scripts;
    QList<QVariantMap> m_changes;
    QList<SettingsMessage> m_panels;
    QList<SettingsMessage> m_recordings;
    NotificationCenter::Token m_observer = 0;

    // Nothing is queued between the message and its effects in these tests: the checks follow
    // directly, without running an event loop.
    void send(const QByteArray& body) { m_actions->handle(json(body)); }

private slots:
    // One observer serves the whole run. It appends to a list that init() empties, so each row
    // sees just its own announcements.
    void initTestCase()
    {
        m_observer = NotificationCenter::shared().addObserver(SettingsActions::settingsChanged,
                                                              [this](const QVariantMap& info) { m_changes << info; });
    }

    // The observer's callback captures this object, so it has to go before the object does.
    void cleanupTestCase() { NotificationCenter::shared().removeObserver(m_observer); }

    void init()
    {
        // The defaults are shared by the whole process. Without this, the text stored by one row
        // of typedWrites() could still be found by the next, which expects nothing under the same
        // key.
        UserDefaults::shared().resetForTesting();
        // Torn down from the user to the used, before the pool is replaced below: the store refers
        // to the old pool and must not outlive it. On the first run all three are null and the
        // resets do nothing.
        m_actions.reset();
        m_access.reset();
        m_store.reset();
        m_pool = TestDatabase::migratedPool(QStringLiteral("messages"));
        m_store = std::make_unique<ScopeStore>(*m_pool);
        m_manifests.clear();
        m_access = std::make_unique<AccessLevels>(*m_store, [this] { return m_manifests; });
        SettingsActions::Hooks hooks;
        // These three hooks stand where the page, the file panel and the hot-key recorder would
        // be. They only note what they are given, so no window is needed.
        hooks.evaluate = [this](const QString& script) { m_scripts << script; };
        hooks.openFile = [this](const SettingsMessage& message) { m_panels << message; };
        hooks.recordHotkey = [this](const SettingsMessage& message) { m_recordings << message; };
        m_actions = std::make_unique<SettingsActions>(*m_access, hooks);
        // Emptied last, so anything noted during the set-up above is not counted against the test.
        m_scripts.clear();
        m_changes.clear();
        m_panels.clear();
        m_recordings.clear();
    }

    // Bodies of another shape, actions of another name or case, required
    // fields missing or of another type: nothing read, written, logged,
    // announced or answered.
    void ignored_data()
    {
        QTest::addColumn<QByteArray>("body");
        // The object inside is a valid "get", so the array around it is the only thing wrong.
        QTest::newRow("array") << QByteArray(R"([{"action":"get","key":"a"}])");
        QTest::newRow("text") << QByteArray(R"("get")");
        QTest::newRow("number") << QByteArray("1");
        QTest::newRow("null") << QByteArray("null");
        // From here on the body is an object but its action is missing, is not text, or is not a
        // known name. Names are matched by exact case, so "Get" and "SET" are unknown.
        QTest::newRow("no action") << QByteArray(R"({"key":"a","value":1})");
        QTest::newRow("action not text") << QByteArray(R"({"action":["set"],"key":"a","value":1})");
        QTest::newRow("Get") << QByteArray(R"({"action":"Get","key":"a"})");
        QTest::newRow("SET") << QByteArray(R"({"action":"SET","key":"a","value":1})");
        QTest::newRow("unknown action") << QByteArray(R"({"action":"delete","key":"a"})");
        // From here on the action is known and a required field is missing or of the wrong type. A
        // number is not turned into text: key 5 does not become "5".
        QTest::newRow("get without key") << QByteArray(R"({"action":"get"})");
        QTest::newRow("set key number") << QByteArray(R"({"action":"set","key":5,"value":1})");
        QTest::newRow("set key null") << QByteArray(R"({"action":"set","key":null,"value":1})");
        QTest::newRow("record without modifiers") << QByteArray(R"({"action":"recordHotkey","hotkeyKey":"voiceHotkey"})");
        QTest::newRow("record key object") << QByteArray(R"({"action":"recordHotkey","hotkeyKey":{},"modifiersKey":"m"})");
        QTest::newRow("plugin action without actionKey") << QByteArray(R"({"action":"pluginAction","pluginId":"x"})");
        QTest::newRow("plugin id number") << QByteArray(R"({"action":"pluginAction","pluginId":1,"actionKey":"a"})");
        QTest::newRow("open without key") << QByteArray(R"({"action":"openFile","folder":true})");
    }

    void ignored()
    {
        QFETCH(QByteArray, body);
        // Gives the file known content under the key most of the bodies name, so a "get" that was
        // answered or a "set" that was written would be noticed.
        UserDefaults::shared().set(QStringLiteral("a"), QStringLiteral("kept"));
        const QByteArray before = [] {
            QFile file(UserDefaults::shared().filePath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        // Made after the write above and just before the message, so the list compared below
        // covers the message alone.
        LogMark log;
        send(body);
        QVERIFY(m_scripts.isEmpty());
        QVERIFY(m_changes.isEmpty());
        QVERIFY(m_panels.isEmpty());
        QVERIFY(m_recordings.isEmpty());
        QCOMPARE(log.messages(), QStringList());
        QFile file(UserDefaults::shared().filePath());
        // Checked, so that a file that has gone missing fails the test instead of reading as
        // empty.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // "set" keeps the type the page sent: a boolean, any number as a double,
    // a text; null, lists, objects and a missing value store nothing, yet
    // every one is logged and announced, unknown keys too.
    void typedWrites_data()
    {
        QTest::addColumn<QByteArray>("value"); // empty: no "value" member
        QTest::addColumn<QVariant>("stored");  // invalid: nothing stored
        QTest::addColumn<QString>("logged");

        QTest::newRow("false") << QByteArray("false") << QVariant(false) << "false";
        QTest::newRow("true") << QByteArray("true") << QVariant(true) << "true";
        // A JSON number carries no integer type, so a whole number too is expected as a double,
        // though the log shows it without a fraction.
        QTest::newRow("5000") << QByteArray("5000") << QVariant(5000.0) << "5000";
        QTest::newRow("0.5") << QByteArray("0.5") << QVariant(0.5) << "0.5";
        QTest::newRow("1e308") << QByteArray("1e308") << QVariant(1e308) << "1e+308";
        QTest::newRow("text") << QByteArray(R"("it\u0027s \\ \n \u2028 </script>")")
                              << QVariant(QStringLiteral("it's \\ \n \u2028 </script>"))
                              << "it's \\ "; // the log's reader stops at the line break
        QTest::newRow("null") << QByteArray("null") << QVariant() << "null";
        QTest::newRow("list") << QByteArray("[1,2]") << QVariant() << "[1,2]";
        QTest::newRow("object") << QByteArray(R"({"a":1})") << QVariant() << R"({"a":1})";
        // A missing member is logged as "nil", which keeps it apart from an explicit null, logged
        // as "null".
        QTest::newRow("missing") << QByteArray() << QVariant() << "nil";
    }

    void typedWrites()
    {
        QFETCH(QByteArray, value);
        QFETCH(QVariant, stored);
        QFETCH(QString, logged);

        LogMark log;
        // Joined by hand so the value goes in exactly as written: "false" gives a body ending in
        // ,"value":false} while an empty value leaves the member out.
        send(R"({"action":"set","key":"some.unknown key")" + (value.isEmpty() ? QByteArray() : ",\"value\":" + value) + "}");
        const std::optional<QVariant> read = UserDefaults::shared().object(QStringLiteral("some.unknown key"));
        QCOMPARE(read.has_value(), stored.isValid());
        if (read) {
            // The type is compared on its own because QVariant treats equal numbers of different
            // types as equal: an integer 5000 would pass for the double 5000.0.
            QCOMPARE(read->metaType(), stored.metaType());
            QCOMPARE(*read, stored);
        }
        // One announcement, carrying the key but not the value, so a listener has to read the new
        // value from the defaults itself.
        QCOMPARE(m_changes, QList<QVariantMap>({{{"key", "some.unknown key"}}}));
        // The page is told "saved" even for the rows that store nothing: a null is an accepted
        // message, not a failed write.
        QCOMPARE(m_scripts, QStringList(PageReplyScript::call("settingSaved", {"some.unknown key", true})));
        QCOMPARE(log.messages(), QStringList("[Settings] Set some.unknown key = " + logged));
    }

    // The stored file keeps the types across a reload, and a double beyond
    // 64 bits reads as no integer (no undefined conversion), one within as
    // its whole part.
    void hugeValues()
    {
        // 10,485,760 characters, to show that a long text passes through "set", the defaults and
        // "get" without being cut.
        const QString tenMegabytes(10 * 1024 * 1024, u'x');
        send(QJsonDocument(QJsonObject{{"action", "set"}, {"key", "big"}, {"value", tenMegabytes}}).toJson());
        send(R"({"action":"set","key":"far","value":1e308})");
        send(R"({"action":"set","key":"below","value":-1e19})");
        send(R"({"action":"set","key":"near","value":-9.2e18})");
        QCOMPARE(UserDefaults::shared().string("big"), tenMegabytes);
        QCOMPARE(UserDefaults::shared().optionalDouble("far"), 1e308);
        // A signed 64-bit integer ends near 9.22e18. 1e308 and -1e19 lie outside, so the caller's
        // fallback (42, then 7) comes back; -9.2e18 lies inside and is converted.
        QCOMPARE(UserDefaults::shared().integer("far", 42), qint64(42));
        QCOMPARE(UserDefaults::shared().integer("below", 7), qint64(7));
        QCOMPARE(UserDefaults::shared().integer("near", 7), qint64(-9200000000000000000));
        // Written directly because JSON has no NaN. Every ordered comparison with NaN is false, so
        // a range check written the wrong way round would let it through to the conversion.
        UserDefaults::shared().set("nan", std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(UserDefaults::shared().integer("nan", 3), qint64(3));

        // Drops the replies to the writes above, leaving the answer to the "get" as the only
        // script.
        m_scripts.clear();
        send(R"({"action":"get","key":"big"})");
        QCOMPARE(m_scripts, QStringList(PageReplyScript::call("settingValueReceived", {"big", tenMegabytes})));
    }

    // "get": the stored value, else the page's default, else null; a value
    // of a type the page does not take is null; texts travel as JSON.
    void reads_data()
    {
        QTest::addColumn<QVariant>("stored");
        // Raw JSON text with its own leading comma, added before the closing brace of the body.
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QJsonValue>("answer");

        QTest::newRow("nothing") << QVariant() << QByteArray() << QJsonValue(QJsonValue::Null);
        QTest::newRow("default") << QVariant() << QByteArray(R"(,"defaultValue":"Я")") << QJsonValue("Я");
        // The page's default is held to the same types as a stored value, so an object is answered
        // as null.
        QTest::newRow("default object") << QVariant() << QByteArray(R"(,"defaultValue":{"a":1})") << QJsonValue(QJsonValue::Null);
        // What counts is that a value is stored, not that it is true: a stored false beats a
        // default of true.
        QTest::newRow("stored wins") << QVariant(false) << QByteArray(R"(,"defaultValue":true)") << QJsonValue(false);
        QTest::newRow("double") << QVariant(5000.0) << QByteArray() << QJsonValue(5000);
        QTest::newRow("integer") << QVariant(qint64(7)) << QByteArray() << QJsonValue(7);
        QTest::newRow("quote") << QVariant(QStringLiteral("it's")) << QByteArray() << QJsonValue("it's");
        QTest::newRow("awkward") << QVariant(QStringLiteral("a\\b\nc\u2028</script><b>x</b>")) << QByteArray()
                                 << QJsonValue("a\\b\nc\u2028</script><b>x</b>");
        QTest::newRow("bytes") << QVariant(QByteArray("xy")) << QByteArray() << QJsonValue(QJsonValue::Null);
        QTest::newRow("list") << QVariant(QVariantList{1}) << QByteArray() << QJsonValue(QJsonValue::Null);
    }

    void reads()
    {
        QFETCH(QVariant, stored);
        QFETCH(QByteArray, extra);
        QFETCH(QJsonValue, answer);
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("k'\"\\"), stored);
        // The key holds both kinds of quote and a backslash, so its escaping is tested on the way
        // in and out. The compact form matters: it ends in the brace that chop() removes, while
        // the indented form ends in a line break.
        QByteArray body = QJsonDocument(QJsonObject{{"action", "get"}, {"key", "k'\"\\"}}).toJson(QJsonDocument::Compact);
        body.chop(1);
        send(body + extra + "}");
        QCOMPARE(m_scripts, QStringList(PageReplyScript::call("settingValueReceived", {"k'\"\\", answer})));
        QVERIFY(m_changes.isEmpty());
    }

    // A hot-key row reads as the display text of the hot key registered for
    // it when either stored integer is not 0 (a word without modifiers
    // stands for the default's), else as the stored value or the page's
    // default.
    void hotkeyReads_data()
    {
        // Variants, so a row can store an integer, a double or, when invalid, nothing.
        QTest::addColumn<QVariant>("code");
        QTest::addColumn<QVariant>("modifiers");
        QTest::addColumn<QJsonValue>("answer");

        QTest::newRow("nothing stored") << QVariant() << QVariant() << QJsonValue("Ctrl+Shift+§");
        // Two stored zeros mean no hot key, yet a value is stored, so the answer is the number 0
        // and not the page's default.
        QTest::newRow("both 0") << QVariant(qint64(0)) << QVariant(qint64(0)) << QJsonValue(0);
        QTest::newRow("code and word") << QVariant(qint64(10)) << QVariant(qint64(1048576 + 131072))
                                       << QJsonValue(hotkeyDisplayString(10, 1048576 + 131072));
        // Key code 0 is a real key, A. It counts as long as the modifiers are not 0, which is why
        // both integers have to be looked at.
        QTest::newRow("A with Ctrl") << QVariant(qint64(0)) << QVariant(qint64(1048576))
                                     << QJsonValue(hotkeyDisplayString(0, 1048576));
        // A modifiers word of 0 is replaced by the default's, 1048576 + 131072 = 1179648, so the
        // text shown is not that of the bare key.
        QTest::newRow("Escape alone") << QVariant(qint64(53)) << QVariant(qint64(0))
                                      << QJsonValue(hotkeyDisplayString(53, 1048576 + 131072));
        // Numbers set by the page are stored as doubles, so 122.0 must serve as code 122. Missing
        // modifiers are treated like 0.
        QTest::newRow("code as double") << QVariant(122.0) << QVariant()
                                        << QJsonValue(hotkeyDisplayString(122, 1048576 + 131072));
        // 1e300 fits no 64-bit integer, so no hot key is made of it and the stored number itself
        // is answered.
        QTest::newRow("code beyond the table") << QVariant(1e300) << QVariant(qint64(0)) << QJsonValue(1e300);
    }

    void hotkeyReads()
    {
        QFETCH(QVariant, code);
        QFETCH(QVariant, modifiers);
        QFETCH(QJsonValue, answer);
        if (code.isValid())
            UserDefaults::shared().set(QStringLiteral("voiceHotkey"), code);
        if (modifiers.isValid())
            UserDefaults::shared().set(QStringLiteral("voiceModifiers"), modifiers);
        send(R"({"action":"get","key":"voiceHotkey","defaultValue":"Ctrl+Shift+§","type":"hotkey","modifiersKey":"voiceModifiers"})");
        QCOMPARE(m_scripts, QStringList(PageReplyScript::call("settingValueReceived", {"voiceHotkey", answer})));
    }

    // Access rows: a level both stored as text and turned into grants, read
    // back from the grants; "*" survives "off"; other values are plain.
    void accessLevels()
    {
        // A grant in the same namespace that the new level does not include. It is gone after the
        // first "set", which shows that a level replaces the namespace's grants and does not add
        // to them.
        m_store->grant(ScopeSubject::mcp(), "voice.old", ScopeMode::read, "user");
        LogMark log;
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"full"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QStringLiteral("voice.items=write"));
        QCOMPARE(UserDefaults::shared().string("scope.mcp-local.voice"), QStringLiteral("full"));
        // A level has its own log form, naming subject, namespace and level; a plain setting is
        // logged as "Set key = value".
        QCOMPARE(log.messages(), QStringList("[Settings] mcp:local voice -> full"));
        QCOMPARE(m_changes, QList<QVariantMap>({{{"key", "scope.mcp-local.voice"}}}));

        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"read"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QStringLiteral("voice.items=read"));
        send(R"({"action":"get","key":"scope.mcp-local.voice","defaultValue":"off"})");
        QCOMPARE(m_scripts.last(), PageReplyScript::call("settingValueReceived", {"scope.mcp-local.voice", "read"}));

        // The wildcard covers voice too. After "off" it is still there, so the "get" below answers
        // "full" although "off" was the last choice: the answer comes from the grants, not from
        // the stored text.
        m_store->grant(ScopeSubject::mcp(), "*", ScopeMode::write, "user");
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"off"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QStringLiteral("*=write"));
        send(R"({"action":"get","key":"scope.mcp-local.voice"})");
        QCOMPARE(m_scripts.last(), PageReplyScript::call("settingValueReceived", {"scope.mcp-local.voice", "full"}));

        // Not a level: a plain setting, grants untouched.
        log.mark();
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"everything"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QStringLiteral("*=write"));
        QCOMPARE(log.messages(), QStringList("[Settings] Set scope.mcp-local.voice = everything"));
    }

    // The grants cannot be written (another connection holds the write
    // lock): the page is shown the level still in force and told the change
    // was not saved, the log says what happened instead of claiming the
    // change, and no one hears of one. The assistant's row alike, whose
    // stored text goes back to the level in force.
    void levelsNotStored()
    {
        // Gives the assistant's row a level other than "off" to fall back to, so the second half
        // can tell the level in force from a mere default.
        m_store->grant(ScopeSubject::plugin("claude"), "notes", ScopeMode::read, "user");
        Database other(m_pool->path(), Database::Mode::ReadWrite);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write,
        // and holds it until the ROLLBACK below.
        other.execute(QStringLiteral("BEGIN IMMEDIATE"));
        LogMark log;
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"full"})");
        // The order matters: the row is first put back to the level in force, then told that the
        // change was not saved.
        QCOMPARE(m_scripts, QStringList({PageReplyScript::call("settingValueReceived", {"scope.mcp-local.voice", "off"}),
                                         PageReplyScript::call("settingSaved", {"scope.mcp-local.voice", false})}));
        // Filtered because other parts may log the failed write in lines of their own.
        QCOMPARE(log.messages().filter("[Settings]"), QStringList("[Settings] mcp:local voice not set to full: off in force"));
        QVERIFY(m_changes.isEmpty());

        m_scripts.clear();
        log.mark();
        const QString key = ScopeStore::claudeAccessPrefix + "notes";
        send(QJsonDocument(QJsonObject{{"action", "set"}, {"key", key}, {"value", "full"}}).toJson());
        QCOMPARE(m_scripts, QStringList({PageReplyScript::call("settingValueReceived", {key, "read"}),
                                         PageReplyScript::call("settingSaved", {key, false})}));
        QCOMPARE(UserDefaults::shared().string(key), QStringLiteral("read"));
        QCOMPARE(log.messages().filter("[Settings]"), QStringList("[Settings] Not stored: " + key));
        QVERIFY(m_changes.isEmpty());
        other.execute(QStringLiteral("ROLLBACK"));

        m_scripts.clear();
        // The same message as before, now with the lock released. Its success shows that the lock
        // alone stood in the way and that the failure left nothing behind that blocks a retry.
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"full"})");
        QCOMPARE(m_scripts.last(), PageReplyScript::call("settingSaved", {"scope.mcp-local.voice", true}));
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QStringLiteral("voice.items=write"));
    }

    // A plug-in's level grants what its manifest asks for within the
    // namespace; a dashed id round-trips; a device has nothing grantable.
    void pluginLevels()
    {
        PluginManifest tool;
        tool.id = QStringLiteral("my-tool");
        tool.name = QStringLiteral("My Tool");
        tool.permissions = {QStringLiteral("clipboard")};
        tool.channels = ChannelPermissions{std::nullopt, std::nullopt, QStringList{"notes.items", "notes.tags"}};
        m_manifests = {tool};
        // The id has a dash of its own, so the key has to be split into "plugin", "my-tool" and
        // "notes", not at every dash.
        send(R"({"action":"set","key":"scope.plugin-my-tool.notes","value":"full"})");
        send(R"({"action":"set","key":"scope.plugin-my-tool.clipboard","value":"full"})");
        // "full" gives write on both notes channels but only read on the clipboard: the level
        // cannot exceed what the manifest asks for.
        QCOMPARE(grantsText(*m_store, ScopeSubject::plugin("my-tool")),
                 QStringLiteral("clipboard=read notes.items=write notes.tags=write"));
        QVERIFY(ScopeStore::seededTargets("my-tool").contains("notes.items|write"));

        // The device starts with a grant so that the effect shows: "full" clears the namespace and
        // finds nothing to grant in its place, leaving the device with none.
        m_store->grant(ScopeSubject::device("D1"), "notes.items", ScopeMode::write, "user");
        send(R"({"action":"set","key":"scope.device-D1.notes","value":"full"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::device("D1")), QString());
    }

    void claudeLevels_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("level");
        // Each row starts from notes=write, so an unchanged "notes=write" means that the message
        // touched no grant.
        QTest::addColumn<QString>("grants");

        QTest::newRow("read") << "clipboard" << "read" << "clipboard=read notes=write";
        QTest::newRow("full") << "clipboard" << "full" << "clipboard=write notes=write";
        QTest::newRow("off") << "notes" << "off" << "";
        // Letters of any script, digits, "_" and "-" make a valid target. A space, a dot or an
        // empty name does not, and "off" in those rows leaves the grant on notes alone.
        QTest::newRow("unicode letters") << "заметки_2-x" << "read" << "notes=write заметки_2-x=read";
        QTest::newRow("space") << "my notes" << "off" << "notes=write";
        QTest::newRow("dot") << "notes.items" << "off" << "notes=write";
        QTest::newRow("empty") << "" << "off" << "notes=write";
        QTest::newRow("not a level") << "notes" << "none" << "notes=write";
    }

    // The assistant's rows: a well-formed target and level change its grant;
    // anything else is only stored, logged and announced.
    void claudeLevels()
    {
        QFETCH(QString, target);
        QFETCH(QString, level);
        QFETCH(QString, grants);
        const ScopeSubject claude = ScopeSubject::plugin("claude");
        m_store->grant(claude, "notes", ScopeMode::write, "user");
        const QString key = ScopeStore::claudeAccessPrefix + target;
        LogMark log;
        send(QJsonDocument(QJsonObject{{"action", "set"}, {"key", key}, {"value", level}}).toJson());
        QCOMPARE(grantsText(*m_store, claude), grants);
        // The text is stored as sent in every row, also where the target or level is not well
        // formed and the grants stay as they were.
        QCOMPARE(UserDefaults::shared().string(key), level);
        QCOMPARE(log.messages(), QStringList("[Settings] Set " + key + " = " + level));
        QCOMPARE(m_changes, QList<QVariantMap>({{{"key", key}}}));
    }

    void pluginAction()
    {
        LogMark log;
        send(R"({"action":"pluginAction","pluginId":"weather","actionKey":"refresh\u0027now"})");
        // Sent through the same notification as a changed setting, with the fixed key
        // "pluginAction", so listeners tell the two apart by that key.
        QCOMPARE(m_changes, QList<QVariantMap>({{{"key", "pluginAction"}, {"pluginId", "weather"}, {"actionKey", "refresh'now"}}}));
        QCOMPARE(log.messages(), QStringList("[Settings] Plugin action: weather.refresh'now"));
        QVERIFY(m_scripts.isEmpty());
    }

    // "openFile": folder only when a boolean true, the storage key only when
    // a text; the choice is stored under the storage key and told under the
    // page's key, with nothing announced.
    void openFile_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("storageKey");

        QTest::newRow("plain") << QByteArray() << false << "plugin.files.root";
        QTest::newRow("folder") << QByteArray(R"(,"folder":true)") << true << "plugin.files.root";
        QTest::newRow("folder as text") << QByteArray(R"(,"folder":"true")") << false << "plugin.files.root";
        QTest::newRow("storage key") << QByteArray(R"(,"storageKey":"elsewhere")") << false << "elsewhere";
        // A storage key that is not text is passed over, and the page's own key takes its place.
        QTest::newRow("storage key number") << QByteArray(R"(,"storageKey":3)") << false << "plugin.files.root";
    }

    void openFile()
    {
        QFETCH(QByteArray, extra);
        QFETCH(bool, folder);
        QFETCH(QString, storageKey);
        send(R"({"action":"openFile","key":"plugin.files.root")" + extra + "}");
        // QCOMPARE leaves the function when it fails, so the element read below is known to exist.
        QCOMPARE(m_panels.size(), 1);
        QCOMPARE(m_panels[0].folder, folder);
        QCOMPARE(m_panels[0].storageKey, storageKey);
        QVERIFY(m_scripts.isEmpty());

        const QString path = QStringLiteral("/tmp/it's a \\ \"dir\"\n</script>");
        // Plays the part of the file panel reporting a choice, with the two keys it was opened
        // with. In the "storage key" row the path is stored under "elsewhere", yet the page is
        // answered under "plugin.files.root", the only key it knows.
        m_actions->fileChosen(m_panels[0].key, m_panels[0].storageKey, path);
        QCOMPARE(UserDefaults::shared().string(storageKey), path);
        QCOMPARE(m_scripts, QStringList(PageReplyScript::call("fileSelected", {"plugin.files.root", path})));
        QVERIFY(m_changes.isEmpty());
    }

    // With the settings file full, a value or a chosen path it did not keep
    // is not taken as set: a "set" puts the page back to what is kept and
    // announces nothing, a chosen file is answered as a cancelled panel.
    // Access levels still change, since they live in the grants.
    void writesTheFileRefused()
    {
        // Stored while there is still room, so there is an earlier value to go back to.
        send(R"({"action":"set","key":"listFontSize","value":13})");
        m_changes.clear();
        m_scripts.clear();
        // Stays in scope to the end of the test, so every write below meets the full file.
        FullSettings full(16);
        // If the file had not really been filled, the writes would succeed and the checks below
        // would fail for a misleading reason.
        QVERIFY(full.filled);
        LogMark log;
        send(R"({"action":"set","key":"listFontSize","value":"a text longer than the room left in the file"})");
        QCOMPARE(UserDefaults::shared().optionalDouble("listFontSize"), 13.0);
        QCOMPARE(m_scripts, QStringList({PageReplyScript::call("settingValueReceived", {"listFontSize", 13.0}),
                                         PageReplyScript::call("settingSaved", {"listFontSize", false})}));
        QVERIFY(m_changes.isEmpty());
        QVERIFY(log.messages().contains("[Settings] Not stored: listFontSize"));

        m_scripts.clear();
        send(R"({"action":"openFile","key":"plugin.files.root"})");
        m_actions->fileChosen(m_panels[0].key, m_panels[0].storageKey, QStringLiteral("/a/folder/chosen/with/no/room"));
        QVERIFY(!UserDefaults::shared().contains("plugin.files.root"));
        // A cancelled panel is answered with silence, so the row keeps showing what it had.
        QVERIFY(m_scripts.isEmpty());

        m_store->grant(ScopeSubject::mcp(), "voice.items", ScopeMode::write, "user");
        send(R"({"action":"set","key":"scope.mcp-local.voice","value":"off"})");
        QCOMPARE(grantsText(*m_store, ScopeSubject::mcp()), QString());
    }

    void recordHotkeyGoesToTheRecorder()
    {
        send(R"({"action":"recordHotkey","hotkeyKey":"plugin.x.key","modifiersKey":"plugin.x.mods"})");
        QCOMPARE(m_recordings.size(), 1);
        QCOMPARE(m_recordings[0].hotkeyKey, QStringLiteral("plugin.x.key"));
        // The field is optional in the message type. Reading it directly is sound here because a
        // "recordHotkey" without it never reaches the recorder, as ignored() checks.
        QCOMPARE(*m_recordings[0].modifiersKey, QStringLiteral("plugin.x.mods"));
        QVERIFY(m_scripts.isEmpty() && m_changes.isEmpty());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the .moc include below is needed and has to come
// after the class.
ZX_TEST_MAIN(TestSettingsMessages)
#include "TestSettingsMessages.moc"
