// The page events that clipboard and image changes made through the bridge
// send into open plug-in pages, heard by a real page in the web engine under
// Xvfb: what each change announces, with its data as the caller gave it.

#include "Bridge/PluginBridge.h"
#include "Clipboard/ClipboardManager.h"
#include "ImageFileLimit.h"
#include "Platform/Base64.h"
#include "Platform/UUIDString.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "PageEvaluation.h"
#include "ScriptedAlerts.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

constexpr int pageTimeoutMs = 60000;

// Keeps every named event of the clipboard and the image library it hears.
const QByteArray listeningPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.heard = [];
['clipboard:new', 'clipboard:deleted', 'images:new'].forEach(function(name) {
    quarvelline.on(name, function(data) { window.heard.push({event: name, data: data}); });
});
window.ready = true;
</script></head><body>listening</body></html>)";

QString pngBase64(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(uint(width * 1000 + height)));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Base64::encode(bytes);
}

} // namespace

class TestClipboardPageEvents : public QObject {
    Q_OBJECT

    std::unique_ptr<PluginHostViewController> m_tab;

    // Answered true, or the error when one is given.
    void run(const QString& nameSpace, const QString& method, const QJsonObject& args,
             const std::optional<QString>& expectedError = std::nullopt)
    {
        bool answered = false;
        PluginBridge::deviceProxy()->handleRPC(nameSpace, method, args,
                                               [&](std::optional<QString> error, std::optional<QJsonValue> result) {
                                                   answered = true;
                                                   QCOMPARE(error, expectedError);
                                                   QCOMPARE(result, expectedError ? std::nullopt
                                                                                  : std::optional<QJsonValue>(true));
                                               });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 20000);
    }

    QJsonArray heard() const
    {
        return QJsonDocument::fromJson(evaluateInPage(*m_tab->webView(), "JSON.stringify(heard)").toString().toUtf8())
            .array();
    }

private slots:
    void initTestCase()
    {
        const QString id = QStringLiteral("listener");
        const QString folder = PluginManager::pluginsDirectory() + u'/' + id;
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(TestFiles::write(folder + QStringLiteral("/index.html"), listeningPage));
        // New clipboard items reach only pages that may read them.
        ScopeStore::shared().grant(ScopeSubject::plugin(id), QStringLiteral("clipboard.items"), ScopeMode::read,
                                   QStringLiteral("user"));
        PluginManifest manifest;
        manifest.id = id;
        manifest.name = id;
        manifest.version = QStringLiteral("1.0.0");
        manifest.entry = QStringLiteral("index.html");
        m_tab = std::make_unique<PluginHostViewController>(id, manifest);
        m_tab->show();
        QVERIFY(m_tab->webView());
        // Before the page is there the evaluation answers a text, which is no
        // Boolean true.
        QVERIFY(QTest::qWaitFor(
            [&] { return evaluateInPage(*m_tab->webView(), "window.ready === true") == QVariant(true); },
            pageTimeoutMs));
        QVERIFY(m_tab->bridge()->canReadChannel(QStringLiteral("clipboard.items")));
    }

    // Each change announces itself once, in order: an added text by its first
    // 100 characters (a character outside the BMP counts as one and is never
    // split), an image by its type, a saved image by the caller's name or
    // "image.png", a deleted item by the id as the caller wrote it. Writing
    // the pasteboard announces nothing: the pasteboard poll stores it later.
    //
    // A picture larger than the history keeps is refused to the caller and
    // announced to no page; the user hears of it once, not once a call.
    void changesAnnounceThemselves()
    {
        ScriptedAlerts alerts;
        QByteArray hugePng;
        QBuffer buffer(&hugePng);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(ImageFileLimit::noisyPicture(ImageFileLimit::noisyBytesOverTheLimit).save(&buffer, "PNG"));
        const QJsonObject huge{{"data", Base64::encode(hugePng)}};
        const QString refusal = QStringLiteral("Image too large: 10.1 MB as a PNG file, more than the 10 MB a picture "
                                               "in the clipboard history may take");

        const QString text = QString(99, u'a') + QStringLiteral("\U0001F600") + QString(200, u'b');
        run("clipboard", "add", {{"text", text}});
        run("clipboard", "setText", {{"text", "not announced"}});
        run("clipboard", "addImage", huge, refusal);
        run("images", "save", huge, refusal);
        run("clipboard", "addImage", huge, refusal);
        run("clipboard", "addImage", {{"data", pngBase64(7, 3)}});
        run("images", "save", {{"data", pngBase64(5, 5)}});
        run("images", "save", {{"data", pngBase64(6, 6)}, {"name", "chart.png"}, {"ignored", 1}});

        // The stored item keeps the whole text.
        ClipboardManager& manager = ClipboardManager::shared();
        auto stored = [&]() -> ClipboardItemPtr {
            for (const ClipboardItemPtr& item : manager.historySnapshot())
                if (item->type == ClipboardItemType::text && item->content().toString() == text)
                    return item;
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(stored(), 20000);
        const QString lowerId = UUIDString::string(stored()->id).toLower();
        run("clipboard", "delete", {{"id", lowerId}});
        QTRY_VERIFY_WITH_TIMEOUT(!stored(), 20000);

        const QJsonArray expected{
            QJsonObject{{"event", "clipboard:new"},
                        {"data", QJsonObject{{"type", "text"}, {"text", text.left(101)}}}},
            QJsonObject{{"event", "clipboard:new"}, {"data", QJsonObject{{"type", "image"}}}},
            QJsonObject{{"event", "images:new"}, {"data", QJsonObject{{"name", "image.png"}}}},
            QJsonObject{{"event", "images:new"}, {"data", QJsonObject{{"name", "chart.png"}}}},
            QJsonObject{{"event", "clipboard:deleted"}, {"data", QJsonObject{{"id", lowerId}}}},
        };
        QTRY_COMPARE_WITH_TIMEOUT(heard(), expected, pageTimeoutMs);
        // Three refusals in a row, one alert.
        ClipboardManager::shared().drainWrites();
        TestEnvironment::drainMainQueue();
        QCOMPARE(alerts.titles(), QStringList{"Picture Not Kept"});
    }

    void cleanupTestCase()
    {
        m_tab.reset();
    }
};

ZX_TEST_MAIN(TestClipboardPageEvents)
#include "TestClipboardPageEvents.moc"
