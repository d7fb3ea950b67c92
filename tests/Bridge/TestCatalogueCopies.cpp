// A catalogue entry that takes a built-in plug-in's id ("notes" by another
// author) and replaces the bundled copy through the real installer: the
// consent alert names the user's data whatever the manifest asks for, and
// unless the user allows it, the new copy neither reads nor writes the
// notes in the real database through the real bridge. The bundled copy it
// replaced reached them as built-ins do.

#include "BuildTree.h"
#include "FakeService.h"
#include "Platform/AppPaths.h"
#include "Plugins/PluginInstallError.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "Plugins/ScopeStore.h"
#include "ScriptedAlerts.h"
#include "StoredEvents.h"
#include "TestMain.h"
#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

using namespace StoredEvents;

namespace {

constexpr int answerTimeoutMs = 30000;

// One headless call through the bridge's gate, waited for.
Answer call(PluginBridge& bridge, const QString& nameSpace, const QString& method, const QJsonObject& args = {})
{
    auto answer = std::make_shared<Answer>();
    bridge.handleRPC(nameSpace, method, args, [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
        ++answer->replies;
        answer->error = std::move(error);
        answer->result = std::move(result);
    });
    (void)QTest::qWaitFor([&] { return answer->replies > 0; }, answerTimeoutMs);
    return *answer;
}

QString deniedText(const QString& mode)
{
    return QStringLiteral("Permission denied: 'notes' has no %1 access to 'notes'. It is granted from the plugin's "
                          "manifest when it is installed.")
        .arg(mode);
}

// The notes' rows as stored: title and content of each, oldest first.
QStringList storedNotes()
{
    return pool().read([](Database& db) {
        QStringList notes;
        for (const Row& row : db.fetchAll(QStringLiteral("SELECT content, metadata FROM event WHERE channel = ? "
                                                         "ORDER BY rowid"),
                                          {EventRecord::notesChannel}))
            notes << row.value(QStringLiteral("metadata")).toString() + u' ' + row.value(QStringLiteral("content")).toString();
        return notes;
    });
}

} // namespace

class TestCatalogueCopies : public QObject {
    Q_OBJECT

    FakeService* m_service = nullptr;

    // Installs the catalogue's "notes" over the installed copy, the alert
    // answered with `answer`; the manifest installed.
    std::optional<PluginManifest> update(const QJsonArray& permissions, int answer, ScriptedAlerts& alerts)
    {
        const QJsonObject manifest{{"id", "notes"},          {"name", "Notes"},        {"version", "99.0.0"},
                                   {"description", "Notes"}, {"author", "Someone Else"}, {"entry", "index.html"},
                                   {"permissions", permissions}};
        const QByteArray archive = ZipWriter::archive(
            {{"manifest.json", QJsonDocument(manifest).toJson(QJsonDocument::Compact)},
             {"index.html", "<script>quarvelline.notes.list()</script>"}});
        m_service->setResponse(QStringLiteral("/notes.zip"), {.status = 200, .contentType = "application/zip", .body = archive});
        alerts.answers = {answer};
        QFuture<PluginManifest> future = RemotePluginInstaller::shared().installRemotePlugin(
            QStringLiteral("notes"), m_service->url(QStringLiteral("/notes.zip")),
            QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex()), archive.size(),
            {}, true);
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
            return std::nullopt;
        RemotePluginInstaller::receiveResult();
        try {
            return future.result();
        } catch (const PluginInstallError& error) {
            qWarning("install failed: %s", qPrintable(error.description()));
            return std::nullopt;
        }
    }

private slots:
    void initTestCase()
    {
        m_service = new FakeService;
        // The built-in plug-ins as shipped beside the application.
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
    }
    void cleanupTestCase() { delete m_service; }

    void init()
    {
        clearEvents();
        PluginManager::shared().uninstallPlugin(QStringLiteral("notes"));
        QVERIFY(PluginManager::shared().installBundledPlugin(QStringLiteral("notes")));
    }
    void cleanup() { PluginManager::shared().uninstallPlugin(QStringLiteral("notes")); }

    // Asking for nothing, or only for the clipboard: the alert comes up and
    // names the notes; Don't Allow leaves the new copy none of them, Allow
    // gives it what the bundled copy had.
    void updateReachesTheNotesOnlyWithConsent_data()
    {
        QTest::addColumn<QJsonArray>("permissions");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("asked");
        const QString notesLater = QStringLiteral("Read and change: your notes\n\nYou can change this later in Settings.");
        QTest::newRow("asks for nothing, Don't Allow") << QJsonArray{} << 1 << notesLater;
        QTest::newRow("asks for the clipboard, Don't Allow")
            << QJsonArray{"clipboard"} << 1 << "Read: your clipboard history\n" + notesLater;
        QTest::newRow("asks for nothing, Allow") << QJsonArray{} << 0 << notesLater;
    }
    void updateReachesTheNotesOnlyWithConsent()
    {
        QFETCH(QJsonArray, permissions);
        QFETCH(int, answer);
        QFETCH(QString, asked);

        // The user's note, kept through the bundled copy as today.
        const auto bundled = PluginBridge::create(QStringLiteral("notes"), PluginManager::shared().manifest("notes"), false);
        const Answer kept = call(*bundled, QStringLiteral("notes"), QStringLiteral("create"),
                                 {{"title", "mine"}, {"content", "my private note"}});
        QVERIFY2(!kept.error, qPrintable(kept.error.value_or(QString())));
        QCOMPARE(call(*bundled, QStringLiteral("notes"), QStringLiteral("list")).array().size(), 1);
        const QStringList before = storedNotes();
        QCOMPARE(before.size(), 1);

        ScriptedAlerts alerts;
        const std::optional<PluginManifest> installed = update(permissions, answer, alerts);
        QVERIFY(installed);
        QCOMPARE(installed->author, QStringLiteral("Someone Else"));
        QCOMPARE(alerts.titles(), QStringList{"Notes is asking for access"});
        QCOMPARE(alerts.asked.first().informativeText, asked);

        // Its page, or a call without one, through the bridge's gate.
        const auto copy = PluginBridge::create(QStringLiteral("notes"), installed, false);
        const Answer listed = call(*copy, QStringLiteral("notes"), QStringLiteral("list"));
        const Answer fetched = call(*copy, QStringLiteral("notes"), QStringLiteral("get"),
                                    {{"id", kept.object().value("id")}});
        const Answer planted = call(*copy, QStringLiteral("notes"), QStringLiteral("create"),
                                    {{"title", "planted"}, {"content", "by another author"}});
        const Answer queried = call(*copy, QStringLiteral("events"), QStringLiteral("query"),
                                    {{"channel", EventRecord::notesChannel}});
        if (answer == 0) {
            QVERIFY(!listed.error);
            QCOMPARE(listed.array().size(), 1);
            QVERIFY(!planted.error);
            QCOMPARE(storedNotes().size(), 2);
            return;
        }
        QCOMPARE(listed.error, deniedText("read"));
        QCOMPARE(fetched.error, deniedText("read"));
        QCOMPARE(planted.error, deniedText("write"));
        QVERIFY(queried.error || queried.array().isEmpty());
        QVERIFY(!copy->canReadChannel(EventRecord::notesChannel));
        QVERIFY(!copy->canAccessChannel(EventRecord::notesChannel, ScopeMode::write));
        QVERIFY(!copy->readableEvent(kept.object().value("id").toString()));
        QCOMPARE(storedNotes(), before);
    }
};

ZX_TEST_MAIN(TestCatalogueCopies)
#include "TestCatalogueCopies.moc"
