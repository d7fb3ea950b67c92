// A real web engine under Xvfb: the message shim, script literals, pages
// served from a folder and what such a page may not reach.

#include "Platform/FolderSchemeHandler.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "PageEvaluation.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QWebEngineProfile>
#include <QTemporaryDir>
#include <memory>

namespace {

// An upper bound, not a delay: the QTRY macros poll and go on as soon as their condition holds. It
// covers page loads as well as posts travelling from page to host.
constexpr int pageTimeoutMs = 60000;
// Content of both files that lie outside the site folder. Finding it in an answer means that a
// request got out of the folder.
const QByteArray secret = QByteArrayLiteral("outside-secret");

QUrl siteUrl(const QString& path)
{
    return QUrl(QStringLiteral("zxplugin://site/") + path);
}

} // namespace

// The tests share one folder tree, made in initTestCase(), and one list of received bodies; those
// that need a loaded page open a host of their own. index.html posts two bodies on each load, so a
// test that counts its own posts first waits for those two and then clears the list. Without that
// wait a late load post would be counted as the test's.
class TestWebHost : public QObject {
    Q_OBJECT

private:
    // Holds the site folder with secret.txt and the folder "other" beside it, so one step up from
    // the site would reach both. The tree is deleted together with the test object.
    QTemporaryDir m_root;
    QString m_site;
    // Filled by the "echo" handler through a captured `this`, in order of arrival. The hosts are
    // locals of the test functions and so end before this list does.
    QList<QJsonValue> m_echoes;

    // A shown host with the handler "echo" recording every body, its page
    // loaded from `url`.
    std::unique_ptr<WebHost> openPage(const QUrl& url)
    {
        auto host = std::make_unique<WebHost>(QStringLiteral("Test"));
        // Registered before load(), because index.html posts from its head while it is still being
        // parsed.
        host->addMessageHandler(QStringLiteral("echo"), [this](const QJsonValue& body) { m_echoes.append(body); });
        host->setConfinedOrigin(QUrl(QStringLiteral("zxplugin://site")));
        // The spy has to exist before load(), or a quick loadFinished would go unseen.
        QSignalSpy loaded(host.get(), &WebHost::loadFinished);
        host->load(url);
        host->resize(400, 300);
        host->show();
        // wait() reports a signal that arrives while it waits; the isEmpty() check covers one that
        // came earlier. A timeout is just a warning here, since a QVERIFY cannot return from a
        // function with a result; the caller's own checks then fail.
        if (!loaded.wait(pageTimeoutMs) && loaded.isEmpty())
            qWarning("page did not load");
        return host;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_site = m_root.filePath(QStringLiteral("site"));
        // mkpath() creates missing parents too, so this makes both the site folder and "sub". It
        // has to come before the writes below.
        QVERIFY(QDir().mkpath(m_site + QStringLiteral("/sub")));
        // The page posts twice while the channel is still being set up.
        QVERIFY(TestFiles::write(m_site + QStringLiteral("/index.html"),
                                 "<!DOCTYPE html><html><head><script>"
                                 "window.webkit.messageHandlers.echo.postMessage({n: 1});"
                                 "window.webkit.messageHandlers.echo.postMessage('second');"
                                 "</script></head><body>site</body></html>"));
        QVERIFY(TestFiles::write(m_site + QStringLiteral("/other.html"), "<html><body>other</body></html>"));
        QVERIFY(TestFiles::write(m_site + QStringLiteral("/data.json"), "{\"inside\":true}"));
        QVERIFY(TestFiles::write(m_site + QStringLiteral("/sub/inner.txt"), "inner"));
        QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("secret.txt")), secret));
        // The link's own path is inside the site while its target is outside, so comparing path
        // text would not be enough to refuse it; the target has to be followed.
        QVERIFY(QFile::link(m_root.filePath(QStringLiteral("secret.txt")), m_site + QStringLiteral("/link")));
        // The counterpart: a link whose target stays in the site is served, so links may not
        // simply be refused as such.
        QVERIFY(QFile::link(m_site + QStringLiteral("/data.json"), m_site + QStringLiteral("/inlink")));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("other"))));
        // This file exists and its folder is served below, so when the site's page is refused it,
        // the cause is the different origin and not a missing file.
        QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("other/x.txt")), secret));
        FolderSchemeHandler::shared().serve(QStringLiteral("site"), m_site);
        FolderSchemeHandler::shared().serve(QStringLiteral("other"), m_root.filePath(QStringLiteral("other")));
    }

    // QtTest calls this before every test function and again before every data row, so no row sees
    // the bodies of the one before.
    void init() { m_echoes.clear(); }

    // Posts made before the channel is up arrive, in order; the host's
    // answer reaches the page; no text can break out of its literal.
    void roundTrip()
    {
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
        QCOMPARE(m_echoes.at(0), QJsonValue(QJsonObject{{QStringLiteral("n"), 1}}));
        QCOMPARE(m_echoes.at(1), QJsonValue(QStringLiteral("second")));

        // Each part could end or alter a literal in its own way: quotes, backslash and line breaks
        // in a string, the closing tag in an inline script, U+2028 and U+2029 as line separators,
        // and the backtick and ${x} in a template. The NUL could cut the text short, which the
        // trailing "end" would reveal.
        const QString hostile = QStringLiteral("'\"\\\n\r</script>") + QChar(0x2028) + QChar(0x2029)
                                + QStringLiteral("${x}`);alert(1);//") + QChar(0) + QStringLiteral("end");
        QCOMPARE(evaluateInPage(*host, QStringLiteral("window.back = ") + ScriptText::string(hostile)
                                     + QStringLiteral("; window.back")).toString(),
                 hostile);
        // Compared as compact JSON text, so the order of the keys and the escapes must agree as
        // well as the values.
        const QJsonObject object{{QStringLiteral("text"), hostile}, {QStringLiteral("list"), QJsonArray{1, true}}};
        QCOMPARE(evaluateInPage(*host, QStringLiteral("JSON.stringify(") + ScriptText::value(object) + u')').toString(),
                 QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));

        // The page's answer travels back through the same handler.
        evaluateInPage(*host, QStringLiteral("window.webkit.messageHandlers.echo.postMessage(window.back); 0"));
        // The list was not cleared, so the two posts from loading still count and this answer is
        // the third, at index 2.
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 3, pageTimeoutMs);
        QCOMPARE(m_echoes.at(2).toString(), hostile);
    }

    // A page cannot take the API apart or reach the channel client.
    void shimIsFrozen()
    {
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        // Each attempt has its own try block, so one that throws does not keep the next from
        // running. The joined result then says that postMessage is still a function, that the
        // handler table is frozen and that the page sees no global QWebChannel.
        QCOMPARE(evaluateInPage(*host, QStringLiteral("try { window.webkit = 1; } catch (e) {}"
                                                "try { delete window.webkit; } catch (e) {}"
                                                "try { window.webkit.messageHandlers.echo = null; } catch (e) {}"
                                                "try { window.webkit.messageHandlers.echo.postMessage = null; } catch (e) {}"
                                                "[typeof window.webkit.messageHandlers.echo.postMessage,"
                                                " Object.isFrozen(window.webkit.messageHandlers),"
                                                " typeof QWebChannel].join()"))
                     .toString(),
                 QStringLiteral("function,true,undefined"));
    }

    // Bodies JSON cannot carry and posts that bypass the shim are refused
    // or dropped; the page and the host keep working after all of them.
    void malformedPosts_data()
    {
        // `script` runs in the page, `value` is what it evaluates to as text, and `received` lists
        // the bodies that reach the handler because of it.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QJsonArray>("received");

        const QString post = QStringLiteral("window.webkit.messageHandlers.echo.postMessage");
        // Neither undefined nor a function has a JSON form. Both rows expect the post to go
        // through and arrive as null, which is what a default QJsonValue is.
        QTest::newRow("undefined") << post + QStringLiteral("(undefined); 'ok'") << "ok" << QJsonArray{QJsonValue()};
        QTest::newRow("function") << post + QStringLiteral("(function() {}); 'ok'") << "ok" << QJsonArray{QJsonValue()};
        // A cycle fails inside the page: postMessage throws before 'posted' is reached, the script
        // returns the error's name, and the host receives nothing.
        QTest::newRow("cycle") << QStringLiteral("var a = {}; a.a = a; try { ") + post
                                      + QStringLiteral("(a); 'posted' } catch (e) { e.name }")
                               << "TypeError" << QJsonArray{};
        // A name without a registered handler is a missing property, so String() turns it into
        // "undefined" and there is nothing to post to.
        QTest::newRow("unknown handler")
            << QStringLiteral("String(window.webkit.messageHandlers.nope)") << "undefined" << QJsonArray{};
        // Straight onto the transport: not JSON, wrong message types, unknown
        // objects, method numbers that do not exist.
        QTest::newRow("transport garbage")
            << QStringLiteral("var t = qt.webChannelTransport;"
                              "['garbage', '{', '[]', '{\"type\":6}', '{\"type\":6,\"object\":\"nope\",\"method\":0,\"args\":[],\"id\":1}',"
                              " '{\"type\":6,\"object\":\"webHost\",\"method\":999,\"args\":[1,2,3],\"id\":2}',"
                              " '{\"type\":9,\"object\":\"webHost\",\"property\":999,\"value\":1}',"
                              " '{\"type\":7,\"object\":\"webHost\",\"signal\":0}'].forEach(function(m) { t.send(m); });"
                              "'sent'")
            << "sent" << QJsonArray{};
    }
    void malformedPosts()
    {
        QFETCH(QString, script);
        QFETCH(QString, value);
        QFETCH(QJsonArray, received);
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
        m_echoes.clear();
        QCOMPARE(evaluateInPage(*host, script).toString(), value);
        // 'alive' marks the end. Posts arrive in order, so once it is last in the list, whatever
        // the script posted is there too. That lets a row expect nothing at all without a fixed
        // delay, and shows that the channel survived.
        evaluateInPage(*host, QStringLiteral("window.webkit.messageHandlers.echo.postMessage('alive'); 0"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_echoes.isEmpty() && m_echoes.last() == QJsonValue(QStringLiteral("alive")),
                                 pageTimeoutMs);
        // With the marker gone only the script's bodies remain: [null, "alive"] becomes [null] for
        // the "undefined" row.
        m_echoes.removeLast();
        QJsonArray got;
        for (const QJsonValue& echo : m_echoes)
            got.append(echo);
        QCOMPARE(got, received);
    }

    // The channel's own client, used directly: bodies that are not exactly
    // one JSON value, unknown handler names and deleteLater (which Qt
    // refuses) change nothing.
    void rawChannelClient()
    {
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
        m_echoes.clear();
        // Qt ships the client as a resource. It is evaluated into the page by hand, because the
        // page has no QWebChannel of its own, as shimIsFrozen() checks.
        QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QVERIFY(client.open(QIODevice::ReadOnly));
        evaluateInPage(*host, QString::fromUtf8(client.readAll()) + QStringLiteral("; 0"));
        // The body '1],[2' would read [1],[2] if it were put between array brackets before
        // parsing. The valid body '"raw"' is posted last, so if it is the first echo to arrive,
        // none of the calls before it got through.
        evaluateInPage(*host, QStringLiteral(
                            "new QWebChannel(qt.webChannelTransport, function(channel) {"
                            "  var h = channel.objects.webHost;"
                            "  h.post('nope', '{}'); h.post('echo', 'not json'); h.post('echo', '1],[2');"
                            "  h.post('echo', ''); h.post(42, {}); h.deleteLater();"
                            "  h.post('echo', '\"raw\"');"
                            "}); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 1, pageTimeoutMs);
        QCOMPARE(m_echoes.at(0), QJsonValue(QStringLiteral("raw")));
        // The shim must still work after a second client has used the same transport. The list
        // still holds "raw", hence a count of two.
        evaluateInPage(*host, QStringLiteral("window.webkit.messageHandlers.echo.postMessage('alive'); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
    }

    // An 8 MB text goes through whole.
    void largeBody()
    {
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
        m_echoes.clear();
        // The text is built in the page, which keeps the script itself short. The final 'y'
        // differs from the rest, so a cut at the end shows: 8 * 1024 * 1024 + 1 = 8388609
        // characters are expected.
        evaluateInPage(*host, QStringLiteral("window.webkit.messageHandlers.echo.postMessage('x'.repeat(8 * 1024 * 1024) + 'y'); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 1, pageTimeoutMs);
        const QString text = m_echoes.at(0).toString();
        QCOMPARE(text.size(), 8 * 1024 * 1024 + 1);
        QVERIFY(text.endsWith(u'y'));
    }

    // What the page's requests reach: its own folder's files only.
    void confinement_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("expected");
        const QString refused = QStringLiteral("refused");
        QTest::newRow("own file") << "data.json" << "200:{\"inside\":true}";
        QTest::newRow("sub folder") << "sub/inner.txt" << "200:inner";
        QTest::newRow("link inside") << "inlink" << "200:{\"inside\":true}";
        // The browser resolves dot segments against the page's address before it sends the
        // request, so this asks for /secret.txt in the site, where there is no such file. An
        // encoded separator is not resolved that way and reaches the handler as part of a name.
        QTest::newRow("dot dot") << "../secret.txt" << refused;
        QTest::newRow("dot dot from sub") << "sub/../../secret.txt" << refused;
        QTest::newRow("encoded dot dot") << "%2e%2e/secret.txt" << refused;
        QTest::newRow("encoded separator") << "sub/..%2f..%2fsecret.txt" << refused;
        QTest::newRow("link out") << "link" << refused;
        QTest::newRow("folder") << "sub" << refused;
        QTest::newRow("file url") << "file://" + m_root.filePath(QStringLiteral("secret.txt")) << refused;
        QTest::newRow("other origin") << "zxplugin://other/x.txt" << refused;
    }
    void confinement()
    {
        QFETCH(QString, target);
        QFETCH(QString, expected);
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        // The request is synchronous, so the script's value is already the outcome when send()
        // returns. An exception and a status other than 200 both count as 'refused'; the rows do
        // not tell them apart.
        const QString result =
            evaluateInPage(*host, QStringLiteral("var x = new XMLHttpRequest();"
                                           "try { x.open('GET', %1, false); x.send();"
                                           "  x.status === 200 ? x.status + ':' + x.responseText : 'refused' }"
                                           "catch (e) { 'refused' }")
                                .arg(ScriptText::string(target)))
                .toString();
        QCOMPARE(result, expected);
        QVERIFY(!result.contains(QString::fromLatin1(secret)));
    }

    // The same rules without a page, for paths a browser would tidy first.
    void resolve_data()
    {
        QTest::addColumn<QString>("encodedPath");
        QTest::addColumn<bool>("served");
        QTest::newRow("file") << "/data.json" << true;
        QTest::newRow("nested") << "/sub/inner.txt" << true;
        QTest::newRow("dot dot") << "/../secret.txt" << false;
        QTest::newRow("encoded dot dot") << "/%2e%2e/secret.txt" << false;
        QTest::newRow("encoded separator") << "/sub/..%2F..%2Fsecret.txt" << false;
        // This row and the next name files that exist inside the folder. They are refused for
        // their form: a path with a dot or an empty segment is not tidied up and served.
        QTest::newRow("dot") << "/./data.json" << false;
        QTest::newRow("empty segment") << "/sub//inner.txt" << false;
        QTest::newRow("backslash") << "/sub%5C..%5C..%5Csecret.txt" << false;
        // Decoded, the name has a NUL after "data.json"; an interface that takes C strings would
        // stop there and open the existing file.
        QTest::newRow("nul") << "/data.json%00.png" << false;
        QTest::newRow("link out") << "/link" << false;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("missing") << "/nothing" << false;
    }
    void resolve()
    {
        QFETCH(QString, encodedPath);
        QFETCH(bool, served);
        QUrl url(QStringLiteral("zxplugin://site"));
        // TolerantMode reads the percent sequences as encoding. DecodedMode would take the percent
        // sign literally, and "%2F" would turn into "%252F".
        url.setPath(encodedPath, QUrl::TolerantMode);
        const std::optional<QString> path = FolderSchemeHandler::resolve(m_site, url);
        QCOMPARE(path.has_value(), served);
        // The canonical path is used because the temporary folder may itself be reached through a
        // link. The added slash keeps a sibling whose name merely begins with "site" from
        // matching.
        if (path)
            QVERIFY(path->startsWith(QFileInfo(m_site).canonicalFilePath() + u'/'));
    }

    // The main frame stays in the page's origin: the host's own loads and
    // same-origin pages go through, anything else is refused.
    void navigation_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("landsOn");
        QTest::newRow("same origin") << "zxplugin://site/other.html" << "zxplugin://site/other.html";
        QTest::newRow("http") << "http://127.0.0.1:9/" << "zxplugin://site/index.html";
        QTest::newRow("file") << "file:///etc/hostname" << "zxplugin://site/index.html";
        QTest::newRow("other origin") << "zxplugin://other/x.txt" << "zxplugin://site/index.html";
        QTest::newRow("data") << "data:text/html,<p>x</p>" << "zxplugin://site/index.html";
    }
    void navigation()
    {
        QFETCH(QString, target);
        QFETCH(QString, landsOn);
        auto host = openPage(siteUrl(QStringLiteral("index.html")));
        // Made after openPage(), so the load of index.html is not counted and wait() below sees
        // the navigation's own.
        QSignalSpy loaded(host.get(), &WebHost::loadFinished);
        evaluateInPage(*host, QStringLiteral("window.location.href = ") + ScriptText::string(target) + QStringLiteral("; 0"));
        // A refused row expects the address the page already has, so the comparison below would
        // pass at once, even before a navigation had begun. The pause gives a wrongly allowed one
        // time to show.
        if (target.startsWith(QStringLiteral("zxplugin://site")))
            QVERIFY(loaded.wait(pageTimeoutMs));
        else
            QTest::qWait(300); // a refused navigation has no event to wait for
        QTRY_COMPARE_WITH_TIMEOUT(evaluateInPage(*host, QStringLiteral("location.href")).toString(), landsOn, pageTimeoutMs);
    }

    // Page storage is kept on disk in the application's data folder.
    void namedDiskProfile()
    {
        QWebEngineProfile* profile = WebHost::profile(QStringLiteral("Test"));
        // Asking twice for a name must give the same object, so that hosts of the same name share
        // their storage.
        QCOMPARE(profile, WebHost::profile(QStringLiteral("Test")));
        QVERIFY(!profile->isOffTheRecord());
        QVERIFY(profile->persistentStoragePath().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        QVERIFY(profile->persistentStoragePath().endsWith(QStringLiteral("/Test")));
    }

    // No engine view exists, and no script runs, before the host is shown;
    // a load asked for earlier happens at the first showing.
    void viewMadeWhenShown()
    {
        // Built by hand, since openPage() would show the host at once. The handler is again added
        // before the load.
        WebHost host(QStringLiteral("Test"));
        host.addMessageHandler(QStringLiteral("echo"), [this](const QJsonValue& body) { m_echoes.append(body); });
        host.load(siteUrl(QStringLiteral("index.html")));
        // Time for a view or a post to turn up too early, before the checks that there is neither.
        QTest::qWait(200);
        QVERIFY(!host.hasView());
        QVERIFY(!host.evaluateScript(QStringLiteral("1")));
        QVERIFY(m_echoes.isEmpty());
        host.show();
        QVERIFY(host.hasView());
        // Both posts of index.html arrive without another call to load(), so the host kept the
        // earlier request.
        QTRY_COMPARE_WITH_TIMEOUT(m_echoes.size(), 2, pageTimeoutMs);
    }
};

ZX_TEST_MAIN(TestWebHost)
#include "TestWebHost.moc"
