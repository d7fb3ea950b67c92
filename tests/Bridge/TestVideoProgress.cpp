// A trim asked for by a real plug-in page in the web engine under Xvfb: the
// page hears "video:trimProgress" while the real trimmer re-encodes a short
// ffmpeg clip, then its call settles with the result; a second trim asked
// for meanwhile is refused.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "Platform/ScriptText.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "PageEvaluation.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VideoFixtures.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

constexpr int pageTimeoutMs = 60000;
constexpr int trimTimeoutMs = 180000;

// Keeps every progress value it hears and how each of its calls settled.
const QByteArray videoPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.progress = [];
quarvelline.on('video:trimProgress', function(data) { window.progress.push(data.progress); });
window.settled = {};
window.ask = function(id, method, args) {
    new Promise(function(resolve, reject) {
        quarvelline._callbacks[id] = {resolve: resolve, reject: reject};
        window.webkit.messageHandlers.quarvelline.postMessage({id: id, namespace: 'video', method: method, args: args});
    }).then(function(value) { window.settled[id] = {value: value, progressBefore: window.progress.length}; },
            function(error) { window.settled[id] = {error: error.message}; });
};
window.ready = true;
</script></head><body>video</body></html>)";

} // namespace

class TestVideoProgress : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;
    std::unique_ptr<PluginHostViewController> m_tab;

    QJsonValue inPage(const QString& script)
    {
        const QString text =
            evaluateInPage(*m_tab->webView(), QStringLiteral("JSON.stringify(") + script + QStringLiteral(")"))
                .toString();
        return QJsonDocument::fromJson(QStringLiteral("[%1]").arg(text).toUtf8()).array().at(0);
    }

    void ask(const QString& id, const QString& method, const QJsonObject& args)
    {
        evaluateInPage(*m_tab->webView(), QStringLiteral("ask(") + ScriptText::string(id) + QStringLiteral(", ") +
                                              ScriptText::string(method) + QStringLiteral(", ") +
                                              QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) +
                                              QStringLiteral("); 0"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        // The video plug-in's own page: its calls pass the gate as its own,
        // on clips in a folder the user approved for it.
        const QString id = QStringLiteral("video");
        FolderGrants::shared().save(m_folder.path());
        FolderGrants::shared().approve(id, m_folder.path());
        const QString pluginFolder = PluginManager::pluginsDirectory() + u'/' + id;
        QVERIFY(QDir().mkpath(pluginFolder));
        QVERIFY(TestFiles::write(pluginFolder + QStringLiteral("/index.html"), videoPage));
        PluginManifest manifest;
        manifest.id = id;
        manifest.name = id;
        manifest.version = QStringLiteral("1.0.0");
        manifest.entry = QStringLiteral("index.html");
        m_tab = std::make_unique<PluginHostViewController>(id, manifest);
        m_tab->show();
        QVERIFY(m_tab->webView());
        QVERIFY(QTest::qWaitFor(
            [&] { return evaluateInPage(*m_tab->webView(), "window.ready === true") == QVariant(true); },
            pageTimeoutMs));
    }

    // A slowed-down 2 s clip is re-encoded: rising fractions between 0 and 1
    // reach the page before the call settles with the copy's path.
    void progressReachesThePage()
    {
        const QString clip = m_folder.filePath(QStringLiteral("clip.mp4"));
        VideoFixtures::Clip source;
        source.seconds = 2;
        source.size = QStringLiteral("1920x1080");
        QString error;
        QVERIFY2(VideoFixtures::make(clip, source, &error), qPrintable(error));

        ask("trim", "trim",
            {{"path", clip},
             {"start", 0},
             {"end", 2},
             {"speed", QJsonObject{{"markers", QJsonArray()}, {"speeds", QJsonArray{0.25}}}}});
        ask("again", "trim", {{"path", clip}, {"start", 0}, {"end", 1}});
        QTRY_COMPARE_WITH_TIMEOUT(inPage("settled['again']"),
                                  QJsonValue(QJsonObject{{"error", "An export is already running"}}), pageTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(inPage("settled['trim']").isObject(), trimTimeoutMs);

        const QJsonObject settled = inPage("settled['trim']").toObject();
        QCOMPARE(settled["value"].toObject(),
                 QJsonObject({{"outputPath", m_folder.filePath(QStringLiteral("clip.edited.mp4"))}, {"mode", "copy"}}));
        const QJsonArray progress = inPage("progress").toArray();
        QVERIFY2(settled["progressBefore"].toInt() >= 1, qPrintable(QString::number(progress.size())));
        double previous = 0;
        for (const QJsonValue& value : progress) {
            QVERIFY2(value.isDouble() && value.toDouble() >= previous && value.toDouble() <= 1,
                     qPrintable(QJsonDocument(progress).toJson(QJsonDocument::Compact)));
            previous = value.toDouble();
        }
        const double seconds = VideoFixtures::probe(m_folder.filePath(QStringLiteral("clip.edited.mp4"))).videoDuration;
        QVERIFY2(std::abs(seconds - 8) < 0.2, qPrintable(QString::number(seconds)));
    }

    void cleanupTestCase() { m_tab.reset(); }
};

ZX_TEST_MAIN(TestVideoProgress)
#include "TestVideoProgress.moc"
