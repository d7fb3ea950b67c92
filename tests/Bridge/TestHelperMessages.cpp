// The companion helper's frames in real plug-in pages under Xvfb: chat text
// reaching every attached page's listeners unchanged, the link's opening and
// closing as listener text and DOM events in their order, and file previews
// the helper answers, fails or leaves to the time-out, each settled once.

#include "Bridge/FilesNamespace.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "Platform/ScriptText.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "Plugins/ScopeSubject.h"
#include "HelperLink/HelperClient.h"
#include "FakeHelper.h"
#include "PageEvaluation.h"
#include "PluginPageTab.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <memory>

namespace {

constexpr int pageTimeoutMs = 60000;

// Records, in one list and in order, what the helper's listeners hear and
// the link's DOM events; `preview(key, path)` asks files.readPreview and
// keeps how it settled; `receivedIds` counts every reply the page got.
const QByteArray listeningPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.heard = [];
quarvelline.helper.onMessage(function(text) { window.heard.push('message ' + text); });
['helperconnected', 'helperdisconnected'].forEach(function(name) {
    window.addEventListener(name, function() { window.heard.push('event ' + name); });
});
window.receivedIds = [];
var receive = quarvelline._receive;
quarvelline._receive = function(id, error, result) { window.receivedIds.push(id); receive(id, error, result); };
window.settled = {};
window.callIds = {};
window.preview = function(key, path) {
    var before = Object.keys(quarvelline._callbacks);
    quarvelline._send('files', 'readPreview', { path: path }).then(
        function(value) { window.settled[key] = JSON.stringify(value); },
        function(error) { window.settled[key] = 'error ' + error.message; });
    window.callIds[key] = Object.keys(quarvelline._callbacks).filter(function(id) { return before.indexOf(id) < 0; })[0];
};
window.ready = true;
</script></head><body>listening</body></html>)";

QString compact(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{value.toVariant()}).toJson(QJsonDocument::Compact))
        .chopped(1)
        .mid(1);
}

} // namespace

class TestHelperMessages : public QObject {
    Q_OBJECT

    FakeHelper m_helper;

    static std::unique_ptr<PluginHostViewController> openTab(const QString& id)
    {
        return PluginPageTab::open(id, listeningPage, pageTimeoutMs);
    }

    static QString inPage(PluginHostViewController& tab, const QString& script)
    {
        return PluginPageTab::evaluate(tab, script);
    }
    static QString heard(PluginHostViewController& tab) { return inPage(tab, QStringLiteral("heard.join('|')")); }
    static QString settled(PluginHostViewController& tab, const QString& key)
    {
        return inPage(tab, QStringLiteral("settled[") + ScriptText::string(key) + QStringLiteral("] || ''"));
    }
    static QString repliesTo(PluginHostViewController& tab, const QString& key)
    {
        return inPage(tab, QStringLiteral("String(receivedIds.filter(function(id) { return id === callIds[") +
                               ScriptText::string(key) + QStringLiteral("]; }).length)"));
    }

    QString lastReadRequest() const
    {
        const QList<QJsonObject> asked = m_helper.framesOfType("files_read");
        return asked.isEmpty() ? QString() : asked.last()["requestId"].toString();
    }

private slots:
    void initTestCase()
    {
        m_helper.writeTokenFile(QStringLiteral("secret\n"));
        HelperClient::shared().port = m_helper.port();
        HelperClient::shared().reconnectDelayScale = 0.01;
    }

    // The listeners get {"type":"_connected"} before the page's
    // 'helperconnected' fires; a lost link fires 'helperdisconnected'.
    void linkOpeningAndClosingInOrder()
    {
        auto tab = openTab(QStringLiteral("helper-link"));
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        HelperClient::shared().connect();
        const QString connected = QStringLiteral("message {\"type\":\"_connected\"}|event helperconnected");
        QTRY_COMPARE_WITH_TIMEOUT(heard(*tab), connected, pageTimeoutMs);
        m_helper.close();
        // The loss, then only more losses: each failed attempt to reconnect
        // (0.3 s apart here) may come in before the page is read.
        const QRegularExpression lostOnly(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(connected) + QStringLiteral("(\\|event helperdisconnected)+")));
        QTRY_VERIFY2_WITH_TIMEOUT(lostOnly.match(heard(*tab)).hasMatch(), qPrintable(heard(*tab)), pageTimeoutMs);
        // Each failed attempt to reconnect counts as a loss of its own.
        QVERIFY(m_helper.listen());
        QTRY_VERIFY_WITH_TIMEOUT(heard(*tab).endsWith(QStringLiteral("|event helperdisconnected|") + connected), pageTimeoutMs);
        QVERIFY(heard(*tab).startsWith(connected + QStringLiteral("|event helperdisconnected")));
        QCOMPARE(heard(*tab).count(QStringLiteral("_connected")), 2);
    }

    // Chat text reaches every attached page unchanged, quotes, backslashes,
    // CR, LF and line separators included; a frame without text hands the
    // empty text; frames that are not JSON objects with a text type, and
    // types that are not chat, reach no page.
    void chatTextReachesEveryPageUnchanged()
    {
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), pageTimeoutMs);
        auto first = openTab(QStringLiteral("helper-first"));
        auto second = openTab(QStringLiteral("helper-second"));
        QVERIFY(first && first->webView() && first->webView()->hasView());
        QVERIFY(second && second->webView() && second->webView()->hasView());
        const QString awkward = QStringLiteral("it's \\ \"quoted\"\r\nnext\u2028line') + alert(1) + ('</script>");
        m_helper.sendFrame({{"type", "message"}, {"text", awkward}});
        m_helper.sendFrame({{"type", "message"}});
        m_helper.sendFrame({{"type", "message"}, {"text", 42}});
        m_helper.sendText(QStringLiteral("{not json"));
        m_helper.sendText(QStringLiteral("[\"message\"]"));
        m_helper.sendFrame({{"text", "untyped"}});
        m_helper.sendFrame({{"type", 7}, {"text", "typed as number"}});
        m_helper.sendFrame({{"type", "pong"}, {"text", "pong"}});
        m_helper.sendFrame({{"type", "hello_ok"}});
        m_helper.sendFrame({{"type", "files_scan_result"}, {"files", QJsonArray{}}});
        m_helper.sendFrame({{"type", "files_read_result"}, {"requestId", "nobody's"}, {"ok", true}, {"fileName", "x"}});
        m_helper.sendFrame({{"type", "whatever"}, {"text", "unknown"}});
        m_helper.sendFrame({{"type", "message"}, {"text", "last"}});
        const QString expected = QStringLiteral("message ") + awkward + QStringLiteral("|message |message |message last");
        QTRY_COMPARE_WITH_TIMEOUT(heard(*first), expected, pageTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(heard(*second), expected, pageTimeoutMs);
    }

    // A preview of a file the application cannot read (here: nothing at
    // the path) settles the page's call with the helper's file, its error,
    // or "Preview timed out"; a late or repeated answer changes nothing.
    void previewsSettleOnce()
    {
        QTRY_VERIFY_WITH_TIMEOUT(HelperClient::shared().connected(), pageTimeoutMs);
        const QString id = QStringLiteral("helper-preview");
        ScopeStore::shared().grant(ScopeSubject::plugin(id), QStringLiteral("files"), ScopeMode::write, QStringLiteral("user"));
        FolderGrants::shared().save(QStringLiteral("/"));
        FolderGrants::shared().approve(id, QStringLiteral("/"));
        auto tab = openTab(id);
        QVERIFY(tab && tab->webView() && tab->webView()->hasView());
        const QString unreadable = QStringLiteral("/nonexistent/helper/Scan.PDF");
        m_helper.filesRead = FakeHelper::FilesRead::silent;
        FilesNamespace::helperPreviewTimeoutMs = 1000;

        // Silent: the time-out answers, then the late answer is ignored.
        inPage(*tab, QStringLiteral("preview('late', ") + ScriptText::string(unreadable) + QStringLiteral("); 0"));
        QTRY_VERIFY_WITH_TIMEOUT(!lastReadRequest().isEmpty(), pageTimeoutMs);
        const QString lateRequest = lastReadRequest();
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("late")), QStringLiteral("error Preview timed out"), pageTimeoutMs);
        m_helper.sendFilesReadResult(lateRequest, true, QStringLiteral("late.PDF"));

        // Answered in time, then the same answer again.
        FilesNamespace::helperPreviewTimeoutMs = 60000;
        inPage(*tab, QStringLiteral("preview('answered', ") + ScriptText::string(unreadable) + QStringLiteral("); 0"));
        QTRY_VERIFY_WITH_TIMEOUT(lastReadRequest() != lateRequest, pageTimeoutMs);
        const QString answeredRequest = lastReadRequest();
        m_helper.sendFilesReadResult(answeredRequest, true, QStringLiteral("Scan.PDF"));
        m_helper.sendFilesReadResult(answeredRequest, false, {}, QStringLiteral("repeated"));
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("answered")), compact(QJsonObject{{"file", ".preview/Scan.PDF"}}),
                                  pageTimeoutMs);

        // Failed by the helper, with its text: answered after the frames
        // above, so they have been handled by then.
        m_helper.filesRead = FakeHelper::FilesRead::fail;
        m_helper.filesReadError = QStringLiteral("Operation not permitted: 'Scan.PDF'\r\n");
        inPage(*tab, QStringLiteral("preview('failed', ") + ScriptText::string(unreadable) + QStringLiteral("); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("failed")),
                                  QStringLiteral("error Operation not permitted: 'Scan.PDF'\r\n"), pageTimeoutMs);
        QCOMPARE(settled(*tab, QStringLiteral("late")), QStringLiteral("error Preview timed out"));
        for (const char* key : {"late", "answered", "failed"})
            QCOMPARE(repliesTo(*tab, QString::fromLatin1(key)), QStringLiteral("1"));
        FilesNamespace::helperPreviewTimeoutMs = 5000;
    }
};

ZX_TEST_MAIN(TestHelperMessages)
#include "TestHelperMessages.moc"
