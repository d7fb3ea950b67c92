/*
 * Drives one MarketplaceHandler through a whole run with its surroundings replaced: scripts meant
 * for the page land in m_scripts, plug-in operations passed in as hooks leave a line in m_calls,
 * and the catalogue and the zip come from a loopback FakeService. A test arranges manifests or a
 * cached catalogue, sends a message or starts a fetch, and compares the recordings, order
 * included. init() empties recordings, manifests and cache before every row, so rows do not build
 * on each other. The remote install is not hooked: it reaches the real PluginManager, and the test
 * that runs it has to undo it there.
 */
#include "FakeService.h"
#include "FullSettings.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "Plugins/MarketplaceHandler.h"
#include "PluginPages/NewTabViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "TestMain.h"
#include "ZipWriter.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The marketplace's application side: page messages in, scripts out, the
// list it builds from the manager and the cached catalogue, the catalogue
// fetch and a remote install from a loopback server.
class TestMarketplaceHandler : public QObject {
    Q_OBJECT

    FakeService* m_service = nullptr;
    // Lives from initTestCase() to cleanupTestCase(). The lambdas it is given capture this and
    // write into the members below.
    MarketplaceHandler* m_handler = nullptr;
    // Scripts in the order the handler issued them; several checks compare the complete list or a
    // fixed position.
    QStringList m_scripts;
    // Read by the hooks at the moment they are called, so a test can change these two lists
    // without setting the hooks again.
    QList<PluginManifest> m_installed;
    QList<PluginManifest> m_bundled;
    // One entry per hook call, a verb and the id: a bundled install that works leaves "bundled
    // notes" and then "tab notes".
    QStringList m_calls;

    // Fixed texts everywhere except id and version, so those two decide how a row comes out; the
    // name is the id in capitals.
    static PluginManifest manifest(const QString& id, const QString& version, bool backend = false)
    {
        PluginManifest m;
        m.id = id;
        m.name = id.toUpper();
        m.version = version;
        m.description = "d";
        m.author = "a";
        m.entry = "index.html";
        m.permissions = {"clipboard"};
        if (backend)
            m.backend = PluginBackend{"node", "server.js", std::nullopt, std::nullopt};
        return m;
    }

    // Puts a catalogue straight into the settings the list is built from, so the list tests need
    // no fetch.
    static void cacheCatalogue(const QByteArray& json) { UserDefaults::shared().set("cachedPluginList", json); }

    // Text that does not parse comes back as an empty array, so the size check or the lookup by id
    // fails on it.
    QJsonArray rows() const { return QJsonDocument::fromJson(m_handler->buildPluginList()).array(); }
    // First row with this id, or an empty object if there is none; the tests use isEmpty() on the
    // result to show that a plug-in is absent.
    static QJsonObject row(const QJsonArray& rows, const QString& id)
    {
        for (const QJsonValue& value : rows)
            if (value.toObject().value("id").toString() == id)
                return value.toObject();
        return {};
    }

    // The arguments of a call script "name(a, b)" read back as JSON: the
    // proof that every text went in as one literal.
    static QJsonArray arguments(const QString& script, const QString& name)
    {
        if (!script.startsWith(name + u'(') || !script.endsWith(u')'))
            return {};
        QJsonParseError error;
        // logC("a", "ok") loses its name and outer parentheses and is parsed as ["a", "ok"]. A
        // text that ended its literal early gives a parse error or other elements, and neither
        // equals the expected array.
        const QJsonDocument document =
            QJsonDocument::fromJson(('[' + script.mid(name.size() + 1).chopped(1) + ']').toUtf8(), &error);
        return error.error == QJsonParseError::NoError ? document.array() : QJsonArray();
    }

    // The expected progress calls for the plug-in id mkt, one per percentage and in the given
    // order.
    static QStringList progressScripts(const QList<int>& percents)
    {
        QStringList scripts;
        for (int percent : percents)
            scripts.append(QStringLiteral("updateProgress(\"mkt\", %1)").arg(percent));
        return scripts;
    }

    // The exact answer for callback id 7. The result is pasted in as script text, unquoted.
    // Comparing the full string also pins the guard for a missing callback and the delete, by
    // which a callback answers once.
    static QString replyScript(const QString& result)
    {
        return QStringLiteral("if(window._cb && window._cb[\"7\"]) { window._cb[\"7\"](%1); delete window._cb[\"7\"]; }").arg(result);
    }

    // Keeps the order of m_scripts, so progress steps and log lines can each be checked as a
    // sequence although they are interleaved.
    QStringList scriptsStartingWith(const QString& prefix) const
    {
        QStringList found;
        for (const QString& script : m_scripts)
            if (script.startsWith(prefix))
                found.append(script);
        return found;
    }

private slots:
    void initTestCase()
    {
        m_service = new FakeService;
        // catalogueAddress() expects the address without the slash added here, so it also covers a
        // server setting that ends in one.
        UserDefaults::shared().set("SyncServerURL", m_service->baseURL().toString() + "/");
        m_handler = new MarketplaceHandler;
        // Records the script and drops the completion function uncalled: no result from the page
        // ever reaches the handler in these tests.
        m_handler->evaluate = [this](const QString& script, std::function<void(const QString&)>) { m_scripts.append(script); };
        MarketplaceHandler::Hooks hooks;
        hooks.installedManifests = [this] { return m_installed; };
        hooks.listBundled = [this] { return m_bundled; };
        // Succeeds for notes alone, which gives the message table one id for the good path and
        // others for the failing one.
        hooks.installBundledPlugin = [this](const QString& id) {
            m_calls.append("bundled " + id);
            return id == "notes";
        };
        // Answers for whatever id is asked, with version 1.0; m_installed plays no part in it.
        hooks.manifest = [](const QString& id) { return std::optional(manifest(id, "1.0")); };
        hooks.uninstallPlugin = [this](const QString& id) { m_calls.append("uninstall " + id); };
        hooks.showPluginTab = [this](const PluginManifest& m) { m_calls.append("tab " + m.id); };
        hooks.closePluginTab = [this](const QString& id) { m_calls.append("close " + id); };
        m_handler->setHooks(hooks);
    }
    void cleanupTestCase()
    {
        // The handler goes first, so the service it fetches from outlives it.
        delete m_handler;
        delete m_service;
    }
    // Qt Test runs this before each data row as well as before each plain test. Responses set on
    // m_service stay, so a test sets the ones it relies on.
    void init()
    {
        m_scripts.clear();
        m_calls.clear();
        m_installed.clear();
        m_bundled.clear();
        cacheCatalogue({});
    }

    // The page defines every function the handler's scripts call.
    void pageIsHeldInTheExecutable()
    {
        const QString page = NewTabViewController::marketplacePage();
        QVERIFY(page.contains("<title>Plugins</title>"));
        // The search is for the literal assignment text, spacing included; on a mismatch the
        // missing name is printed.
        for (const char* name : {"window.updatePlugins =", "window.updateProgress =", "window.onRemoteFetchDone =", "window.logC =", "window._cb"})
            QVERIFY2(page.contains(QLatin1String(name)), name);
        // Names and descriptions come from a remote catalogue and may hold markup, which innerHTML
        // would parse instead of showing as text.
        QVERIFY(!page.contains("innerHTML"));
    }

    void catalogueAddress() { QCOMPARE(MarketplaceHandler::catalogueURL(), m_service->baseURL().toString() + "/api/plugins/"); }

    // Two installed, three bundled and eight catalogue entries become five rows. The entry without
    // an id and the one whose id is a path are dropped, and the two entries for extra become one,
    // the later winning.
    void listMergesInstalledBundledAndCatalogue()
    {
        m_installed = {manifest("notes", "1.2"), manifest("files", "2.0")};
        m_bundled = {manifest("notes", "1.0"), manifest("spanish", "1.9"), manifest("video", "3.0")};
        cacheCatalogue(R"([{"id":"notes","version":"1.2.0","download_url":"u0"},
                           {"id":"files","version":"2.1","download_url":"u1","checksum":"c1","size":7},
                           {"id":"spanish","version":"1.10","download_url":"u2"},
                           {"id":"video","version":"2.9"},
                           {"version":"9"},
                           {"id":"../x","name":"path"},
                           {"id":"extra","name":"first"},
                           {"id":"extra","name":"<b>later</b>","custom":1}])");
        const QJsonArray list = rows();
        QCOMPARE(list.size(), 5);
        // Installed plug-ins lead the list, in the order the hook gives them.
        QCOMPARE(list[0].toObject().value("id").toString(), QStringLiteral("notes"));
        QVERIFY(!row(list, "notes").contains("hasUpdate")); // 1.2.0 equals 1.2
        // 2.1 is newer than the installed 2.0, so the row gains the update flag, the remote
        // version and the catalogue's checksum and size, which an install message can carry as
        // well.
        const QJsonObject files = row(list, "files");
        QCOMPARE(files.value("hasUpdate").toBool(), true);
        QCOMPARE(files.value("remoteVersion").toString(), QStringLiteral("2.1"));
        QCOMPARE(files.value("checksum").toString(), QStringLiteral("c1"));
        QCOMPARE(files.value("size").toInt(), 7);
        // The plug-in is in m_installed and not in m_bundled, and its source still reads bundled.
        QCOMPARE(files.value("source").toString(), QStringLiteral("bundled"));
        // Parts compare as numbers, 10 above 9, where a text comparison would put 1.10 first. The
        // plug-in is not installed, so the catalogue's entry takes the row and there is nothing to
        // flag as an update.
        const QJsonObject spanish = row(list, "spanish"); // 1.10 is newer than 1.9
        QCOMPARE(spanish.value("source").toString(), QStringLiteral("remote"));
        QCOMPARE(spanish.value("version").toString(), QStringLiteral("1.10"));
        QCOMPARE(spanish.value("installed").toBool(), false);
        QVERIFY(!spanish.contains("hasUpdate"));
        // The catalogue offers 2.9, older than the bundled 3.0, so the bundled version stays.
        QCOMPARE(row(list, "video").value("version").toString(), QStringLiteral("3.0"));
        // Unknown keys such as custom pass through, and markup in a name is kept unchanged in the
        // data.
        const QJsonObject extra = row(list, "extra");
        QCOMPARE(extra.value("name").toString(), QStringLiteral("<b>later</b>"));
        QCOMPARE(extra.value("custom").toInt(), 1);
        QCOMPARE(extra.value("source").toString(), QStringLiteral("remote"));
        QVERIFY(row(list, "../x").isEmpty());
    }

    void messages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("scripts");
        QTest::addColumn<QStringList>("calls");
        // Both answers share one text; the second swaps the argument, so ["7"](true) becomes
        // ["7"](false).
        const QString yes = replyScript("true");
        const QString no = QString(yes).replace("](true)", "](false)");
        QTest::newRow("not an object") << QByteArray("[1]") << QStringList() << QStringList();
        QTest::newRow("no action") << QByteArray(R"({"callbackId":"7"})") << QStringList() << QStringList();
        // The answer is null rather than silence, so a page waiting on its callback is released.
        QTest::newRow("unknown action") << QByteArray(R"({"action":"dance","callbackId":"7"})")
                                        << QStringList{QString(yes).replace("](true)", "](null)")} << QStringList();
        QTest::newRow("no callback") << QByteArray(R"({"action":"dance"})") << QStringList() << QStringList();
        // The answer goes out before the refreshed list. That list is [] because init() left no
        // manifests and no catalogue.
        QTest::newRow("uninstall") << QByteArray(R"({"action":"uninstall","pluginId":"notes","callbackId":"7"})")
                                   << QStringList{yes, "if(window.updatePlugins) updatePlugins([])"} << QStringList{"uninstall notes"};
        // An id that names a path is answered with false; the hook is not reached and no new list
        // is sent.
        QTest::newRow("uninstall outside") << QByteArray(R"({"action":"uninstall","pluginId":"../..","callbackId":"7"})")
                                           << QStringList{no} << QStringList();
        // A source that is not text does not stop the message: it is handled as a bundled install.
        QTest::newRow("bundled") << QByteArray(R"({"action":"install","pluginId":"notes","callbackId":"7","source":7})")
                                 << QStringList{yes, "if(window.updatePlugins) updatePlugins([])"}
                                 << QStringList{"bundled notes", "tab notes"};
        // The hook returns false for this id: no tab is opened, but the page still gets a fresh
        // list.
        QTest::newRow("bundled fails") << QByteArray(R"({"action":"install","pluginId":"nope","callbackId":"7"})")
                                       << QStringList{no, "if(window.updatePlugins) updatePlugins([])"} << QStringList{"bundled nope"};
        // An update without an address leaves the installed plug-in alone.
        QTest::newRow("update without address") << QByteArray(R"({"action":"update","pluginId":"notes","callbackId":"7"})")
                                                << QStringList{R"(logC("invalid download URL", "err"))", no} << QStringList();
        // The id is a backslash, a quote and then script. Escaping just the quote would leave the
        // backslash pair as one character and let the quote end the literal.
        const QString hostile = QStringLiteral("\\\"];alert(1);//");
        // Expected is the id with its backslash doubled and its quote escaped, in all three places
        // where the reply names the callback.
        QTest::newRow("callback id quoted")
            << QJsonDocument(QJsonObject{{"action", "x"}, {"callbackId", hostile}}).toJson()
            << QStringList{replyScript("null").replace("\"7\"", "\"\\\\\\\"];alert(1);//\"")} << QStringList();
    }
    void messages()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, scripts);
        QFETCH(QStringList, calls);
        // An array has to stay an array here: object() on such a document gives an empty object,
        // and the row "not an object" would then test the same as a message without an action.
        m_handler->handleMessage(QJsonDocument::fromJson(body).isArray() ? QJsonValue(QJsonDocument::fromJson(body).array())
                                                                          : QJsonValue(QJsonDocument::fromJson(body).object()));
        // Compared directly after the call, so these messages must be answered before
        // handleMessage() returns; one script too many or out of order fails.
        QCOMPARE(m_scripts, scripts);
        QCOMPARE(m_calls, calls);
    }

    void consoleTextsStayLiterals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("apostrophe and line feed") << "it's\na line";
        QTest::newRow("backslash breaks out") << "\\'); alert(1); //";
        QTest::newRow("markup") << "</script><img src=x onerror=alert(1)>";
        // U+2028 may stand unescaped in JSON, but it ended a line inside JavaScript string
        // literals before ES2019.
        QTest::newRow("separators") << QString::fromUtf8("a\u2028b\"c");
    }
    void consoleTextsStayLiterals()
    {
        QFETCH(QString, text);
        m_handler->logToPage(text, "ok");
        QCOMPARE(m_scripts.size(), 1);
        // A line feed reaches the console as a space: "it's\na line" is read back as "it's a
        // line". Other characters must survive unchanged.
        QCOMPARE(arguments(m_scripts[0], "logC"), (QJsonArray{QString(text).replace(u'\n', u' '), "ok"}));
    }

    void fetchCachesTheCatalogue()
    {
        m_service->setJSON("/api/plugins/", R"({"results":[{"id":"zeta","version":"1"}]})", 500);
        m_handler->fetchRemotePlugins();
        QTRY_VERIFY_WITH_TIMEOUT(m_scripts.contains("onRemoteFetchDone(true)"), 15000);
        // The new list must already have been pushed by the time the page is told that the fetch
        // is done.
        QVERIFY(m_scripts.indexOf(QRegularExpression("^if\\(window.updatePlugins\\).*zeta.*")) >= 0);
        // No manifests are set in this test, so a row for zeta can come from the cached catalogue
        // alone.
        QCOMPARE(row(rows(), "zeta").value("source").toString(), QStringLiteral("remote"));

        // A body without "results" fails and keeps the cache.
        m_scripts.clear();
        m_service->setJSON("/api/plugins/", R"({"detail":"x"})");
        m_handler->fetchRemotePlugins();
        QTRY_VERIFY_WITH_TIMEOUT(m_scripts.contains("onRemoteFetchDone(false)"), 15000);
        QVERIFY(!row(rows(), "zeta").isEmpty());
    }

    // The catalogue's answer is read up to its cap and no further: one byte
    // over fails the fetch and keeps the earlier list; an answer at the cap
    // is kept. A list the settings file has no room for fails the fetch too.
    void catalogueAnswerIsCapped_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("settingsFull");
        QTest::addColumn<QString>("failure");
        // The cap is 2 * 1024 * 1024 = 2097152 bytes, the number spelled out in the failure text
        // below; raising it means changing that text too.
        const qint64 cap = MarketplaceHandler::maximumCatalogueBytes;
        QTest::newRow("at the cap") << cap << false << QString();
        QTest::newRow("one byte over") << cap + 1 << false
                                       << "[Marketplace] Fetch failed: the answer is larger than 2097152 bytes";
        // Just the array inside "results" is stored. The 4000 byte answer loses {"results": with
        // 11 bytes and the closing brace with 1, which leaves 3988.
        QTest::newRow("settings full") << qint64(4000) << true
                                       << "[Marketplace] Fetch failed: the catalogue of 3988 bytes was not kept in the settings";
    }
    void catalogueAnswerIsCapped()
    {
        QFETCH(qint64, size);
        QFETCH(bool, settingsFull);
        QFETCH(QString, failure);
        // Stored before the settings are filled up, so there is an earlier list that a failed
        // fetch could lose.
        cacheCatalogue(R"([{"id":"earlier","version":"1"}])");
        const QByteArray head = "{\"results\":[{\"id\":\"big\",\"version\":\"1\",\"description\":\"";
        const QByteArray tail = "\"}]}";
        // The filler brings the answer to exactly the wanted size: head takes 53 bytes and tail 4,
        // so 4000 needs 3943 letters.
        m_service->setJSON("/api/plugins/", head + QByteArray(size - head.size() - tail.size(), 'd') + tail);
        // Stays empty in the other rows; in this one the object lives to the end of the test, past
        // the fetch and the checks.
        std::optional<FullSettings> settings;
        if (settingsFull) {
            settings.emplace(64);
            QVERIFY(settings->filled);
        }
        LogMark mark;
        m_handler->fetchRemotePlugins();
        // Waits for either outcome, so a wrong one fails at the comparison below at once instead
        // of running into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(m_scripts.contains("onRemoteFetchDone(true)") || m_scripts.contains("onRemoteFetchDone(false)"),
                                 15000);
        QCOMPARE(m_scripts.contains("onRemoteFetchDone(true)"), failure.isEmpty());
        // The two lists exclude each other: after a success big is there and earlier is gone,
        // after a failure it is the other way round.
        QCOMPARE(row(rows(), "big").isEmpty(), !failure.isEmpty());
        QCOMPARE(row(rows(), "earlier").isEmpty(), failure.isEmpty());
        if (!failure.isEmpty())
            QVERIFY2(mark.messages().contains(failure), qPrintable(mark.messages().join(u'\n')));
    }

    void remoteInstallReportsToThePage()
    {
        // The name is written as it would stand inside JSON: its \" is read back as a plain quote,
        // which is how the log line further down expects it.
        const QByteArray zip = ZipWriter::archive(
            {{"manifest.json", ZipWriter::manifest("mkt", "1.0.0", "<i>x</i>\\\"\');alert(1)//")}});
        m_service->setResponse("/mkt.zip", {.contentType = "application/zip", .body = zip});
        QJsonObject body{{"action", "install"}, {"source", "remote"}, {"pluginId", "mkt"}, {"callbackId", "7"},
                         {"downloadUrl", m_service->url("/mkt.zip").toString()}, {"size", zip.size()}};
        // The install carries on after this call returns; the reply through the callback marks its
        // end.
        m_handler->handleMessage(body);
        const QString answered = replyScript("true");
        QTRY_VERIFY_WITH_TIMEOUT(m_scripts.contains(answered), 30000);
        // The first line shown names the host and not the full download address.
        QCOMPARE(arguments(m_scripts[0], "logC"), (QJsonArray{"downloading from 127.0.0.1...", ""}));
        // Exact steps, each once and rising; a repeated or missing step fails.
        QCOMPARE(scriptsStartingWith("updateProgress"),
                 progressScripts({5, 30, 50, 70, 85, 100}));
        const QStringList logs = scriptsStartingWith("logC");
        QCOMPARE(arguments(logs.last(), "logC"), (QJsonArray{"installed <i>x</i>\"\');alert(1)// v1.0.0", "ok"}));
        // The bundled hook is not called on this path, but the tab is opened through the same hook
        // as for a bundled plug-in.
        QCOMPARE(m_calls, QStringList{"tab mkt"});
        // The install went through to the real manager: remove it there.
        PluginManager::shared().uninstallPlugin("mkt");

        // A failure shows its text and resets the bar.
        m_scripts.clear();
        m_calls.clear();
        // The message still carries the id, callback and size of the first install; the address
        // and the checksum are what change.
        body["downloadUrl"] = m_service->url("/missing.zip").toString();
        body["checksum"] = QString(64, u'0');
        m_handler->handleMessage(body);
        const QString reset = QStringLiteral("updateProgress(\"mkt\", 0)");
        // Once the bar is reset the error line must be there already; the refreshed list follows
        // as the last script.
        QTRY_VERIFY_WITH_TIMEOUT(m_scripts.contains(reset), 30000);
        QVERIFY(m_scripts.contains(R"(logC("install failed: Checksum verification failed", "err"))"));
        QTRY_VERIFY(m_scripts.last().startsWith("if(window.updatePlugins)"));
        QVERIFY(m_calls.isEmpty());
    }
};

// The class with Q_OBJECT is declared in this source file, so its generated moc code is included
// after it.
ZX_TEST_MAIN(TestMarketplaceHandler)
#include "TestMarketplaceHandler.moc"
