// The agents a plug-in can call, asked through the headless entry on the
// test process's migrated database with real grants: everything for a
// plug-in, and for the assistant only what its grants reach, with how far.

#include "Bridge/PluginBridge.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <memory>

namespace {

// Upper bound only: the wait in call() ends as soon as an answer arrives. If the time runs out,
// the count stays 0 and the tests fail on it.
constexpr int answerTimeoutMs = 30000;

// Order matters: the tests compare whole lists, with these four ahead of the installed plug-ins.
const QStringList builtins{"clipboard", "images", "voice", "settings"};

// Texts derive from the id, so "radio" gives "radio plug-in" and "What radio does", which the JSON
// literals further down repeat. Exports, channels and back end keep their defaults.
PluginManifest manifest(const QString& id)
{
    PluginManifest manifest;
    manifest.id = id;
    manifest.name = id + QStringLiteral(" plug-in");
    manifest.version = QStringLiteral("1.2.0");
    manifest.description = QStringLiteral("What ") + id + QStringLiteral(" does");
    manifest.author = QStringLiteral("Ana Example");
    manifest.entry = QStringLiteral("index.html");
    return manifest;
}

// Exports, every channel list and a back end.
PluginManifest weather()
{
    PluginManifest weather = manifest(QStringLiteral("weather"));
    weather.exports = QStringList{"forecast", "alerts"};
    // The lists are own, read and write, in that order. The empty write list is still declared, so
    // it is expected as "write":[] in the entry.
    weather.channels = ChannelPermissions{QStringList{"weather.*"}, QStringList{"notes.items"}, QStringList{}};
    weather.backend = PluginBackend{QStringLiteral("node"), QStringLiteral("server.js"), 4100, std::nullopt};
    return weather;
}

// Channels that declare nothing, no exports, no back end.
PluginManifest radio()
{
    PluginManifest radio = manifest(QStringLiteral("radio"));
    // An empty section is set here, unlike leaving it unset: the entry then carries "channels":{}
    // instead of no key.
    radio.channels = ChannelPermissions{};
    return radio;
}

struct Answer {
    int calls = 0;
    std::optional<QString> error;
    std::optional<QJsonValue> result;
};

// Turns the callback into a plain return value by spinning the event loop until the first reply.
// The bridge is held by this function until it returns.
Answer call(const QString& pluginId, const QString& method)
{
    const std::shared_ptr<PluginBridge> bridge = PluginBridge::create(pluginId, std::nullopt, false);
    // Shared with the callback, so a reply after the timeout still writes to live memory.
    auto answer = std::make_shared<Answer>();
    bridge->handleRPC(QStringLiteral("agents"), method, QJsonObject{{"ignored", true}},
                      [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                          ++answer->calls;
                          answer->error = std::move(error);
                          answer->result = std::move(result);
                      });
    (void)QTest::qWaitFor([&] { return answer->calls > 0; }, answerTimeoutMs);
    QTest::qWait(0); // a second answer would have arrived by now
    return *answer;
}

// "id" for an entry without "claudeAccess", else "id=level".
QStringList summary(const QJsonArray& agents)
{
    QStringList entries;
    for (const QJsonValue& agent : agents) {
        const QJsonObject entry = agent.toObject();
        QString text = entry.value("id").toString();
        // Tests for the key itself, so an entry with an empty level would show as "id=" and not
        // pass for one without a level.
        if (entry.contains("claudeAccess"))
            text += u'=' + entry.value("claudeAccess").toString();
        entries << text;
    }
    return entries;
}

} // namespace

class TestAgentsNamespace : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        PluginManager::shared().replaceInstalledManifest(weather());
        PluginManager::shared().replaceInstalledManifest(radio());
        // Installed like the other two, because the expected lists end with it.
        PluginManager::shared().replaceInstalledManifest(manifest(QStringLiteral("claude")));
    }

    void init()
    {
        // Grants sit in a shared store and this runs before each data row. Without it, the write
        // on "*" from the last row of list() would still hold in the next test, which expects
        // "read".
        for (const QString& id : QStringList{"weather", "radio", "claude"})
            ScopeStore::shared().revokeAll(ScopeSubject::plugin(id));
    }

    // Who asks, with which grants ("target|mode"), and what the list holds.
    void list_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QStringList>("grants");
        QTest::addColumn<QStringList>("agents");

        // Seven bare ids without "=": a plug-in's list must not carry an access level.
        const QStringList everything = builtins + QStringList{"weather", "radio", "claude"};
        QTest::newRow("plug-in without grants sees all") << "radio" << QStringList() << everything;
        QTest::newRow("plug-in's grants change nothing") << "weather" << QStringList{"clipboard.items|read"} << everything;
        QTest::newRow("assistant, all off: only itself") << "claude" << QStringList() << QStringList{"claude=full"};
        // One channel is enough to list its whole namespace: "clipboard.items" brings in
        // "clipboard" at read.
        QTest::newRow("assistant, read on a channel")
            << "claude" << QStringList{"clipboard.items|read"} << QStringList{"clipboard=read", "claude=full"};
        // The answer keeps the list's own order, not that of the grants: weather is granted first
        // but comes after voice. Write shows as "full".
        QTest::newRow("assistant, write on a namespace")
            << "claude" << QStringList{"weather|write", "voice.items|read"}
            << QStringList{"voice=read", "weather=full", "claude=full"};
        // The strongest grant within a namespace decides: read on radio.a and write on radio.b
        // give "full".
        QTest::newRow("assistant, read and write within one namespace")
            << "claude" << QStringList{"radio.a|read", "radio.b|write"} << QStringList{"radio=full", "claude=full"};
        QTest::newRow("assistant, a grant on images is not one on clipboard")
            << "claude" << QStringList{"images|read"} << QStringList{"images=read", "claude=full"};
        // The wildcard reaches the six others, while the assistant's own entry stays "full"
        // although only read was granted.
        QTest::newRow("assistant, read everywhere")
            << "claude" << QStringList{"*|read"}
            << QStringList{"clipboard=read", "images=read", "voice=read", "settings=read", "weather=read", "radio=read",
                           "claude=full"};
        QTest::newRow("assistant, write everywhere")
            << "claude" << QStringList{"*|write"}
            << QStringList{"clipboard=full", "images=full", "voice=full", "settings=full", "weather=full", "radio=full",
                           "claude=full"};
    }
    void list()
    {
        QFETCH(QString, pluginId);
        QFETCH(QStringList, grants);
        QFETCH(QStringList, agents);
        for (const QString& grant : grants) {
            // "weather|write" splits into the target "weather" and the mode "write". Each row must
            // give both halves and a known mode, since both are used unchecked.
            const QStringList parts = grant.split(u'|');
            ScopeStore::shared().grant(ScopeSubject::plugin(pluginId), parts[0], *ScopeStore::modeFromText(parts[1]),
                                       QStringLiteral("user"));
        }

        const Answer answer = call(pluginId, QStringLiteral("list"));
        // Checked first: 0 means the wait timed out, and more than 1 means a repeated reply. The
        // error check after it returns on failure, before the result is dereferenced.
        QCOMPARE(answer.calls, 1);
        QVERIFY2(!answer.error, qPrintable(answer.error.value_or(QString())));
        QCOMPARE(summary(answer.result->toArray()), agents);
    }

    // The entries themselves: built-ins as the plug-in list has them, an
    // installed plug-in with what its manifest declares and nothing more.
    void entriesCarryWhatTheManifestDeclares()
    {
        // Without this grant the assistant would see only itself, and the fixed positions below
        // would not exist.
        ScopeStore::shared().grant(ScopeSubject::plugin("claude"), "*", ScopeMode::read, "user");
        for (const QString& asker : {QStringLiteral("radio"), QStringLiteral("claude")}) {
            const QJsonArray agents = call(asker, QStringLiteral("list")).result->toArray();
            // Four built-ins and three plug-ins. The size guards the indexes: 2 is voice, 4
            // weather and 5 radio.
            QCOMPARE(agents.size(), 7);
            QJsonObject voice = agents[2].toObject();
            QJsonObject weatherEntry = agents[4].toObject();
            QJsonObject radioEntry = agents[5].toObject();
            if (asker == u"claude") {
                // take() checks the level and removes it, so one set of literals serves both
                // askers. For radio nothing is removed, so a stray level would fail the exact
                // comparisons.
                for (QJsonObject* entry : {&voice, &weatherEntry, &radioEntry})
                    QCOMPARE(entry->take("claudeAccess"), QJsonValue("read"));
            }
            QCOMPARE(voice, QJsonDocument::fromJson(R"({"id":"voice","name":"Voice","type":"builtin",
                                                        "exports":["list","get"]})").object());
            // Of the back end only its presence shows: the command, script and port given in
            // weather() must not appear, as any extra key breaks the equality.
            QCOMPARE(weatherEntry, QJsonDocument::fromJson(R"({"id":"weather","name":"weather plug-in",
                "version":"1.2.0","description":"What weather does","author":"Ana Example",
                "exports":["forecast","alerts"],
                "channels":{"own":["weather.*"],"read":["notes.items"],"write":[]},
                "hasBackend":true})").object());
            // No back end means no "hasBackend" key, not a false one, while the undeclared exports
            // still appear as an empty list.
            QCOMPARE(radioEntry, QJsonDocument::fromJson(R"({"id":"radio","name":"radio plug-in",
                "version":"1.2.0","description":"What radio does","author":"Ana Example",
                "exports":[],"channels":{}})").object());
        }
        // Without a channels section there is no "channels" key at all.
        const QJsonObject claude = PluginBridge::agentInfo(manifest(QStringLiteral("claude")));
        QVERIFY(!claude.contains("channels"));
        QVERIFY(!claude.contains("hasBackend"));
    }

    void otherMethodsAreUnknown_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<QString>("method");
        // Method names match by exact case, so "List" is not "list".
        QTest::newRow("letter case") << "radio" << "List";
        QTest::newRow("another method") << "claude" << "call";
        QTest::newRow("empty") << "radio" << "";
    }
    void otherMethodsAreUnknown()
    {
        QFETCH(QString, pluginId);
        QFETCH(QString, method);
        const Answer answer = call(pluginId, method);
        QCOMPARE(answer.calls, 1);
        // The method is repeated verbatim, so the empty name leaves the text ending in a space
        // after the colon.
        QCOMPARE(answer.error, std::optional<QString>("Unknown agents method: " + method));
        // The result must be unset; a JSON null would count as a value and fail here.
        QVERIFY(!answer.result);
    }
};

ZX_TEST_MAIN(TestAgentsNamespace)
#include "TestAgentsNamespace.moc"
