// Another device's call into a function a plug-in's page exported, run in
// the plug-in's real tab under Xvfb: what the function returns, throws or
// never settles reaches the caller, and a page reloaded or closed before it
// answers fails the call instead of leaving it waiting.

#include "Bridge/PluginBridge.h"
#include "PageEvaluation.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <memory>

namespace {

// Upper bound for each polled wait. The QTRY macros return as soon as their condition holds, so
// the length costs time only when a test fails.
constexpr int pageTimeoutMs = 60000;
// Undefined is not JSON null: a default QJsonValue() is null and compares unequal to this, so a
// call without a result can't pass for one that returned null.
const QJsonValue nothing(QJsonValue::Undefined);
const QString pluginId = QStringLiteral("forecaster");

// In this raw string the \n in 'fails' reaches JavaScript as an escape, so the thrown message ends
// in a real newline. window.ready is set last: once it is true, all the exports above are
// registered. 'never' sets window.waiting, which lets a test see that the call has arrived in the
// page.
const QByteArray pluginPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
quarvelline.export('echo', function(args) { return args; });
quarvelline.export('later', function(args) {
    return new Promise(function(resolve) { setTimeout(function() { resolve({ late: args.n }); }, 20); });
});
quarvelline.export('fails', function() { throw new Error('no forecast for "Oslo"\n'); });
quarvelline.export('rejectsText', function() { return Promise.reject('plain text'); });
quarvelline.export('nothing', function() {});
quarvelline.export('never', function() { window.waiting = true; return new Promise(function() {}); });
window.ready = true;
</script></head><body>forecaster</body></html>)";

PluginManifest forecasterManifest()
{
    PluginManifest manifest;
    manifest.id = pluginId;
    manifest.name = QStringLiteral("Forecaster");
    manifest.version = QStringLiteral("1.0.0");
    manifest.entry = QStringLiteral("index.html");
    // "unregistered" is listed here but the page never exports it, which gives the tests a name
    // that only the manifest knows.
    manifest.exports = QStringList{"echo", "later", "fails", "rejectsText", "nothing", "never", "unregistered"};
    return manifest;
}

struct Answer {
    // Counts callbacks instead of flagging one, so a call answered twice shows up as 2.
    int calls = 0;
    QString error;
    QJsonValue result = nothing;
};

// Starts a device's call of the plug-in's method; the answer fills in later.
std::shared_ptr<Answer> startCall(const QString& method, const QJsonObject& callArgs)
{
    // The callback shares ownership, so an answer that arrives after a test function has returned
    // still writes to live memory.
    auto answer = std::make_shared<Answer>();
    PluginBridge::deviceProxy()->handleRPC(
        QStringLiteral("plugins"), QStringLiteral("call"),
        {{"pluginId", pluginId}, {"method", method}, {"callArgs", callArgs}},
        [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
            ++answer->calls;
            // A missing error becomes a null QString, which compares equal to an empty one;
            // success is therefore checked against QString().
            answer->error = error.value_or(QString());
            answer->result = result.value_or(nothing);
        });
    return answer;
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one tab, so what a test
// leaves in the page is met by the next. The test that closes the tab comes last.
class TestExportCall : public QObject {
    Q_OBJECT

    std::unique_ptr<PluginHostViewController> m_tab;

    void openTab()
    {
        m_tab = std::make_unique<PluginHostViewController>(pluginId, forecasterManifest());
        m_tab->show();
        QVERIFY(m_tab->webView());
        // Until its load ends, a page may not take scripts yet.
        QSignalSpy loaded(m_tab->webView(), &WebHost::loadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), pageTimeoutMs);
        // False until the page's script has reached its last line, so the poll goes on while the
        // exports are still being set up.
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*m_tab->webView(), QStringLiteral("window.ready === true")).toBool(),
                                 pageTimeoutMs);
    }

    // Waits until the page's export "never" runs, so it is pending.
    void waitUntilPending()
    {
        // The flag outlives the call that set it. It proves a new call is pending only if the page
        // was reloaded or the flag cleared since the previous "never".
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*m_tab->webView(), QStringLiteral("window.waiting === true")).toBool(),
                                 pageTimeoutMs);
    }

private slots:
    void initTestCase()
    {
        // Runs once, ahead of the first init(), so the page file and the manifest are in place
        // before a tab opens.
        const QString folder = PluginManager::pluginsDirectory() + u'/' + pluginId;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestFiles::write(folder + QStringLiteral("/index.html"), pluginPage));
        PluginManager::shared().replaceInstalledManifest(forecasterManifest());
    }

    void init()
    {
        // Runs before every test function and every data row; a new tab is opened only at the
        // start or after a test has reset m_tab.
        if (!m_tab)
            openTab();
    }

    void answers_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QJsonObject>("callArgs");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QJsonValue>("result");

        // Characters with a meaning in JavaScript, JSON or HTML: quotes, a backslash, line breaks,
        // a closing script tag, the U+2028 line separator and a NUL. The list adds a null, a
        // fraction and an empty nested array, and all of it must come back from "echo" unchanged.
        const QJsonObject awkward{
            {"text", QStringLiteral("it's \"quoted\" \\ back\r\nslash </script> ") + QChar(0x2028) + QChar(0)
                         + QStringLiteral(" \u2713")},
            {"list", QJsonArray{1, 2.5, QJsonValue(), true, QJsonObject{{"deep", QJsonArray()}}}}};
        QTest::newRow("result") << "echo" << awkward << QString() << QJsonValue(awkward);
        QTest::newRow("settled later") << "later" << object(R"({"n": 7})") << QString()
                                       << QJsonValue(object(R"({"late": 7})"));
        // The caller gets the bare message, quotes and final newline included, without an "Error:"
        // prefix.
        QTest::newRow("thrown message") << "fails" << QJsonObject() << "no forecast for \"Oslo\"\n" << nothing;
        QTest::newRow("rejected with a text") << "rejectsText" << QJsonObject() << "plain text" << nothing;
        QTest::newRow("no result") << "nothing" << QJsonObject() << QString() << nothing;
        // This name passes the manifest and fails in the page; "rain" below is in neither, and the
        // error text differs accordingly.
        QTest::newRow("exported by the manifest, not by the page")
            << "unregistered" << QJsonObject() << "Export not found: unregistered" << nothing;
        QTest::newRow("not exported") << "rain" << QJsonObject() << "Method 'rain' not exported by forecaster"
                                      << nothing;
    }

    void answers()
    {
        QFETCH(QString, method);
        QFETCH(QJsonObject, callArgs);
        QFETCH(QString, error);
        QFETCH(QJsonValue, result);
        const auto answer = startCall(method, callArgs);
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, pageTimeoutMs);
        QCOMPARE(answer->error, error);
        QCOMPARE(answer->result, result);
    }

    // Calls in flight at once each get their own answer.
    void concurrentCallsKeepTheirAnswers()
    {
        QList<std::shared_ptr<Answer>> answers;
        // Even numbers go to "echo", odd ones to "later", which waits 20 ms, so answers can arrive
        // in another order than the calls. Call 3 must get {"late": 3} and call 4 {"n": 4}.
        for (int n = 0; n < 20; ++n)
            answers << startCall(n % 2 ? QStringLiteral("later") : QStringLiteral("echo"), {{"n", n}});
        for (int n = 0; n < 20; ++n) {
            QTRY_COMPARE_WITH_TIMEOUT(answers[n]->calls, 1, pageTimeoutMs);
            QCOMPARE(answers[n]->result, QJsonValue(n % 2 ? QJsonObject{{"late", n}} : QJsonObject{{"n", n}}));
        }
    }

    // A call the page has not answered when it reloads fails once; the
    // reloaded page serves the next call.
    void reloadFailsThePendingCall()
    {
        const auto pending = startCall(QStringLiteral("never"), {});
        waitUntilPending();
        QCOMPARE(pending->calls, 0);
        // Connected before the reload, so a load that ends during the wait for the failure is
        // still recorded.
        QSignalSpy loaded(m_tab->webView(), &WebHost::loadFinished);
        m_tab->webView()->view()->reload();
        QTRY_COMPARE_WITH_TIMEOUT(pending->calls, 1, pageTimeoutMs);
        QCOMPARE(pending->error, QStringLiteral("RPC failed: the page was reloaded or left"));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), pageTimeoutMs);
        // Checked only after the load has ended, because the old page's window.ready was true as
        // well.
        QTRY_VERIFY_WITH_TIMEOUT(evaluateInPage(*m_tab->webView(), QStringLiteral("window.ready === true")).toBool(),
                                 pageTimeoutMs);
        const auto next = startCall(QStringLiteral("echo"), {{"again", true}});
        QTRY_COMPARE_WITH_TIMEOUT(next->calls, 1, pageTimeoutMs);
        QCOMPARE(next->result, QJsonValue(QJsonObject{{"again", true}}));
        // The new page's answer must not reach the old call a second time.
        QCOMPARE(pending->calls, 1);
    }

    // Moving within the document is no new page: the call keeps waiting.
    void sameDocumentNavigationKeepsTheCall()
    {
        const auto pending = startCall(QStringLiteral("never"), {});
        waitUntilPending();
        evaluateInPage(*m_tab->webView(), QStringLiteral("location.hash = '#moved'; history.pushState({}, '', '#pushed'); 0"));
        const auto later = startCall(QStringLiteral("later"), {{"n", 1}});
        QTRY_COMPARE_WITH_TIMEOUT(later->calls, 1, pageTimeoutMs);
        // Leaves time for a wrongly sent failure to arrive before the count is checked.
        QTest::qWait(200);
        QCOMPARE(pending->calls, 0);
        // Clears the flag so that the next waitUntilPending() waits for its own call. The call
        // made here stays pending in the page.
        evaluateInPage(*m_tab->webView(), QStringLiteral("window.waiting = false; 0"));
    }

    // A page that replaced the promise methods still gets its answer back.
    void pageReplacingPromiseMethods()
    {
        // With these replacements then() never runs its handlers, Promise.resolve() never settles
        // and Reflect.apply() calls nothing, so an answer routed through them would be lost. They
        // stay in force until the tab's page is replaced.
        evaluateInPage(*m_tab->webView(), QStringLiteral("Promise.prototype.then = function() { return this; };"
                                                         "Promise.resolve = function() { return new Promise(function() {}); };"
                                                         "Reflect.apply = function() {}; 0"));
        const auto answer = startCall(QStringLiteral("echo"), {{"still", "answered"}});
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, pageTimeoutMs);
        QCOMPARE(answer->error, QString());
        QCOMPARE(answer->result, QJsonValue(QJsonObject{{"still", "answered"}}));
    }

    // Closing the tab fails the pending call; after that the plug-in has a
    // bridge but no page.
    void closingFailsThePendingCall()
    {
        const auto pending = startCall(QStringLiteral("never"), {});
        waitUntilPending();
        m_tab.reset();
        QTRY_COMPARE_WITH_TIMEOUT(pending->calls, 1, pageTimeoutMs);
        QCOMPARE(pending->error, QStringLiteral("RPC failed: the page was closed"));
        // Made when no tab is left, so it fails with a different message from the call that was
        // pending at the close.
        const auto after = startCall(QStringLiteral("echo"), {});
        QTRY_COMPARE_WITH_TIMEOUT(after->calls, 1, pageTimeoutMs);
        QCOMPARE(after->error, QStringLiteral("Plugin WebView not available: forecaster"));
    }
};

ZX_TEST_MAIN(TestExportCall)
#include "TestExportCall.moc"
