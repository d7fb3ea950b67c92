/*
 * Joins PluginManager and the shared HelperClient to a FakeHelper over a socket and checks both
 * directions: the frames sent on connect, install and uninstall, and the ports, notifications and
 * log lines that come from the helper's reports. install() writes a list and puts a new manager
 * over it, while the helper, the client and the observers last for the run. Traffic is
 * asynchronous, so an exchange is closed with a marker and judged by what came before it. The
 * first two tests use the manager and link set up by initTestCase(), so they have to stay ahead of
 * the tests that call install().
 */
#include "FakeHelper.h"
#include "LogMark.h"
#include "TestFiles.h"
#include "TestMain.h"

#include "HelperLink/HelperClient.h"
#include "Platform/AppPaths.h"
#include "Platform/NotificationCenter.h"
#include "Plugins/PluginManager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

// The back-end messages over a real helper link to a fake helper: what the
// manager asks the helper to start and stop, and what it makes of the
// helper's reports.
class TestPluginBackends : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeHelper> m_helper;
    // One manager at a time; install() replaces it, and with it the ports it had recorded.
    std::unique_ptr<PluginManager> m_manager;
    QTemporaryDir m_resources;
    // What the two notifications carried, in order of arrival. init() clears both lists before
    // each row.
    QList<QVariantMap> m_started;
    QList<QVariantMap> m_failed;

    static QString pluginsDir() { return PluginManager::pluginsDirectory(); }

    // An undefined back end leaves the key out altogether, which is how a plug-in without one is
    // described.
    static QJsonObject manifestJson(const QString& id, const QJsonValue& backend)
    {
        QJsonObject manifest{{"id", id},         {"name", id},      {"version", "1.0"},   {"description", "d"},
                             {"author", "a"},    {"entry", "index.html"}, {"permissions", QJsonArray()}};
        if (!backend.isUndefined())
            manifest["backend"] = backend;
        return manifest;
    }

    static QJsonObject nodeBackend() { return {{"runtime", "node"}, {"script", "server.js"}, {"port", 8100}}; }
    static QJsonObject pythonBackend() { return {{"runtime", "python3"}, {"script", "srv/main.py"}, {"deps", "aiohttp"}}; }

    // The complete frame: the script stays relative as the manifest has it, and pluginDir names
    // the installed folder. Frames are compared as a whole, so an additional key fails.
    static QJsonObject startFrame(const QString& id, const QString& runtime, const QString& script, int port)
    {
        return {{"type", "start_backend"}, {"pluginId", id},   {"runtime", runtime},
                {"script", script},        {"port", port},     {"pluginDir", pluginsDir() + "/" + id}};
    }

    // A fresh manager over this list of installed plug-ins.
    void install(const QList<QJsonObject>& manifests)
    {
        // Assigning the new manager directly would construct it while the old one is still alive,
        // and would leave the old one running while its folder is deleted.
        m_manager.reset();
        QDir(pluginsDir()).removeRecursively();
        QJsonArray array;
        for (const QJsonObject& manifest : manifests) {
            array.append(manifest);
            // The manager drops entries whose folder is missing when it loads the list, so each
            // one needs a folder.
            QVERIFY(QDir().mkpath(pluginsDir() + "/" + manifest["id"].toString()));
        }
        QVERIFY(TestFiles::write(pluginsDir() + "/installed.json", QJsonDocument(array).toJson()));
        // The constructor reads installed.json, so the file has to be complete by now.
        m_manager = std::make_unique<PluginManager>();
    }

    // Frames travel in order on one socket: once the marker arrives, every
    // frame sent before it is there too.
    void sendMarkerAndWait()
    {
        // The id belongs to no plug-in, so the frame cannot be mistaken for one under test. It
        // stays in frames() and has to be part of an exact comparison.
        m_manager->sendBackendCommand("stop_backend", "marker", std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!m_helper->frames().isEmpty() && m_helper->frames().last()["pluginId"] == "marker", 30000);
    }

    // The helper's reports are taken in order as well.
    void receiveFromHelper(const QString& text)
    {
        // Sent as raw text, so rows can hold malformed JSON or something other than an object.
        m_helper->sendText(text);
        m_helper->sendFrame({{"type", "backend_failed"}, {"pluginId", "marker"}, {"reason", "marker"}});
        QTRY_VERIFY_WITH_TIMEOUT(!m_failed.isEmpty() && m_failed.last().value("pluginId") == "marker", 30000);
        // The marker's own failure is taken off again, which leaves the test with the reports it
        // sent.
        m_failed.removeLast();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_resources.isValid());
        AppPaths::setResourcesDirectory(m_resources.path());
        NotificationCenter::shared().addObserver("PluginBackendStarted", [this](const QVariantMap& info) { m_started << info; });
        NotificationCenter::shared().addObserver("PluginBackendFailed", [this](const QVariantMap& info) { m_failed << info; });
        m_helper = std::make_unique<FakeHelper>();
        // The manager has to exist before the link comes up, since connecting is what makes it ask
        // for the back ends. spanish has none, so three plug-ins give two requests.
        install({manifestJson("notes", nodeBackend()), manifestJson("spanish", QJsonValue::Undefined),
                 manifestJson("claude", pythonBackend())});
        HelperClient& client = HelperClient::shared();
        // The fake helper picks the port, so the client has to be told before it connects.
        client.port = m_helper->port();
        client.connect();
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 30000);
    }

    // The helper's frames are not cleared here: the first test reads those sent during
    // initTestCase().
    void init()
    {
        m_started.clear();
        m_failed.clear();
    }

    // Every connect, a reconnect included, asks for every back end again;
    // the manifest's port travels as given, a missing one as 0, and the
    // dependency text not at all.
    void everyConnectStartsEveryBackEnd()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_helper->framesOfType("start_backend").size(), 2, 30000);
        const QList<QJsonObject> first{startFrame("notes", "node", "server.js", 8100),
                                       startFrame("claude", "python3", "srv/main.py", 0)};
        QCOMPARE(m_helper->framesOfType("start_backend"), first);

        // Calling connect() on a link that is up counts as a reconnect, so the same two requests
        // arrive again, in list order.
        HelperClient::shared().connect();
        QTRY_COMPARE_WITH_TIMEOUT(m_helper->framesOfType("start_backend").size(), 4, 30000);
        QCOMPARE(m_helper->framesOfType("start_backend"), first + first);
    }

    void installAndUninstall()
    {
        // Deletes the resources folder itself too; mkpath() below creates it again along with the
        // shipped plug-in.
        QDir(m_resources.path()).removeRecursively();
        const QString bundled = m_resources.path() + "/Bundled/video/";
        QVERIFY(QDir().mkpath(bundled));
        QVERIFY(TestFiles::write(bundled + "manifest.json",
                                 QJsonDocument(manifestJson("video", QJsonObject{{"runtime", "node"}, {"script", "v.js"}})).toJson()));
        // Drops the start requests from the connects before, so the comparison at the end can
        // cover the complete list.
        m_helper->clearFrames();

        // Installed twice while running: two starts, no stop in between.
        QVERIFY(m_manager->installBundledPlugin("video"));
        QVERIFY(m_manager->installBundledPlugin("video"));
        // Only a plug-in with a back end is stopped, before its folder goes.
        m_manager->uninstallPlugin("spanish");
        m_manager->uninstallPlugin("video");
        sendMarkerAndWait();

        QCOMPARE(m_helper->frames(), (QList<QJsonObject>{startFrame("video", "node", "v.js", 0),
                                                         startFrame("video", "node", "v.js", 0),
                                                         {{"type", "stop_backend"}, {"pluginId", "video"}},
                                                         {{"type", "stop_backend"}, {"pluginId", "marker"}}}));
    }

    void helperReports_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port"); // recorded for "notes"; 0: none
        QTest::addColumn<QString>("failure"); // the reason posted; empty: none
        QTest::addColumn<QString>("line");

        // The port is inserted as raw JSON, which lets a row pass a number, a quoted text or null.
        const QString started = R"({"type":"backend_started","pluginId":"notes","port":%1})";
        QTest::newRow("started") << started.arg("8123") << 8123 << "" << "[PluginManager] Backend notes started on port 8123";
        // JSON has one number type: 8123.0 is the same whole number as 8123 and is accepted, while
        // 8123.5 is not.
        QTest::newRow("started, whole number written with a fraction")
            << started.arg("8123.0") << 8123 << "" << "[PluginManager] Backend notes started on port 8123";
        QTest::newRow("port as text") << started.arg("\"8123\"") << 0 << "" << "";
        QTest::newRow("port with a fraction") << started.arg("8123.5") << 0 << "" << "";
        QTest::newRow("port null") << started.arg("null") << 0 << "" << "";
        // Converting a double this large to int is undefined in C++, so the range has to be
        // checked before the conversion.
        QTest::newRow("port beyond any port") << started.arg("1e300") << 0 << "" << "";
        // Ports end at 65535. Cut down to 16 bits, 70000 would turn into the plausible port 4464.
        QTest::newRow("port 70000") << started.arg("70000") << 0 << "" << "";
        QTest::newRow("port 0") << started.arg("0") << 0 << "" << "";
        QTest::newRow("port negative") << started.arg("-8123") << 0 << "" << "";
        QTest::newRow("no port") << R"({"type":"backend_started","pluginId":"notes"})" << 0 << "" << "";
        QTest::newRow("no plug-in id") << R"({"type":"backend_started","port":8123})" << 0 << "" << "";
        QTest::newRow("plug-in id a number") << R"({"type":"backend_started","pluginId":7,"port":8123})" << 0 << "" << "";
        QTest::newRow("not JSON") << "{not json" << 0 << "" << "";
        // The object inside would be valid by itself; wrapped in an array it is ignored.
        QTest::newRow("an array") << R"([{"type":"backend_started","pluginId":"notes","port":8123}])" << 0 << "" << "";
        QTest::newRow("failed") << R"({"type":"backend_failed","pluginId":"notes","reason":"exit 1"})" << 0 << "exit 1"
                                << "[PluginManager] Backend notes failed: exit 1";
        // A failure is reported even when its reason is missing or is not text; "unknown" then
        // takes its place.
        QTest::newRow("failed without reason") << R"({"type":"backend_failed","pluginId":"notes"})" << 0 << "unknown"
                                               << "[PluginManager] Backend notes failed: unknown";
        QTest::newRow("failed, reason no text") << R"({"type":"backend_failed","pluginId":"notes","reason":3})" << 0
                                                << "unknown" << "[PluginManager] Backend notes failed: unknown";
        QTest::newRow("log") << R"({"type":"backend_log","pluginId":"notes","message":"listening"})" << 0 << ""
                             << "[Plugin:notes] listening";
        QTest::newRow("log without text") << R"({"type":"backend_log","pluginId":"notes","message":{}})" << 0 << "" << "";
        // Id and port are valid here, so the type alone decides that nothing happens.
        QTest::newRow("another type") << R"({"type":"files_result","pluginId":"notes","port":8123})" << 0 << "" << "";
    }
    void helperReports()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        QFETCH(QString, failure);
        QFETCH(QString, line);
        // A new manager for each row, so a port accepted in one row cannot satisfy the next.
        install({manifestJson("notes", nodeBackend())});
        LogMark log;

        receiveFromHelper(text);

        // The table's 0 stands for no recorded port, which the manager reports as an empty
        // optional and not as 0.
        QCOMPARE(m_manager->backendPort("notes"), port ? std::optional<int>(port) : std::nullopt);
        QList<QVariantMap> started;
        if (port)
            started << QVariantMap{{"pluginId", "notes"}, {"port", port}};
        QCOMPARE(m_started, started);
        QList<QVariantMap> failed;
        if (!failure.isEmpty())
            failed << QVariantMap{{"pluginId", "notes"}, {"reason", failure}};
        QCOMPARE(m_failed, failed);
        // Matches "[PluginManager] Backend notes" and "[Plugin:notes]". The marker's failure line
        // names another id and falls out.
        const QStringList lines = log.messages().filter(QRegularExpression(R"(^\[Plugin(Manager\] Backend notes|:notes\]))"));
        QCOMPARE(lines, line.isEmpty() ? QStringList() : QStringList{line});
    }

    // The later report wins; a failure and a lost link leave the port; only
    // the uninstall forgets it.
    void portsUntilUninstalled()
    {
        install({manifestJson("notes", nodeBackend())});
        receiveFromHelper(R"({"type":"backend_started","pluginId":"notes","port":9001})");
        receiveFromHelper(R"({"type":"backend_started","pluginId":"notes","port":9002})");
        QCOMPARE(m_started.size(), 2);
        QCOMPARE(m_started.last().value("port"), QVariant(9002));

        receiveFromHelper(R"({"type":"backend_failed","pluginId":"notes"})");
        m_helper->dropConnection();
        // The client has to notice the loss before the port is read, or the check would say
        // nothing about a lost link.
        QTRY_VERIFY_WITH_TIMEOUT(!HelperClient::shared().connected(), 30000);
        QCOMPARE(m_manager->backendPort("notes"), std::optional<int>(9002));

        HelperClient::shared().connect();
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), 30000);
        m_manager->uninstallPlugin("notes");
        // Compares the complete map, so a port kept under some other id would show as well.
        QCOMPARE(m_manager->backendPorts(), (QHash<QString, int>()));
    }
};

ZX_TEST_MAIN(TestPluginBackends)
#include "TestPluginBackends.moc"
