// A catalogue entry that takes a built-in plug-in's id ("notes" by another
// author) and replaces the bundled copy through the real installer: the
// consent alert names the user's data whatever the manifest asks for, and
// unless the user allows it, the new copy neither reads nor writes the
// notes in the real database through the real bridge. The bundled copy it
// replaced reached them as built-ins do.

#include "BuildTree.h"
#include "FakeService.h"
#include "Platform/AppPaths.h"
#include "Plugins/PluginAccessLostAlert.h"
#include "Plugins/PluginInstallError.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "Plugins/ScopeStore.h"
#include "Platform/UserDefaults.h"
#include "ScriptedAlerts.h"
#include "StoredEvents.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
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

// The plug-in's grants, as "target mode source", sorted.
QStringList grantRows(const QString& id)
{
    QStringList rows;
    for (const ScopeGrant& grant : ScopeStore::shared().loadIfNeeded().value(ScopeSubject::plugin(id).key()))
        rows << grant.target + u' ' + grant.mode + u' ' + grant.source;
    rows.sort();
    return rows;
}

// The manifest of the copy in the plug-in's folder.
std::optional<PluginManifest> manifestOnDisk(const QString& id)
{
    QFile file(PluginManager::pluginsDirectory() + u'/' + id + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return PluginManifest::fromJson(QJsonDocument::fromJson(file.readAll()).object());
}

// Installations' staging folders beside the plug-ins folder.
QStringList stagingFolders()
{
    return QDir(QFileInfo(PluginManager::pluginsDirectory()).absolutePath())
        .entryList({QStringLiteral("plugin_extract_*")}, QDir::AllEntries | QDir::Hidden);
}

// A copy from the catalogue in the notes' folder, if there is one, is
// recorded as such, holds no grant and neither reads nor writes a note.
void copyInTheFolderReachesNothing()
{
    const std::optional<PluginManifest> onDisk = manifestOnDisk(QStringLiteral("notes"));
    if (!onDisk || onDisk->author != u"Someone Else")
        return;
    QVERIFY(PluginManager::isCatalogueCopy(QStringLiteral("notes")));
    QCOMPARE(grantRows("notes"), QStringList());
    const auto copy = PluginBridge::create(QStringLiteral("notes"), onDisk, false);
    QCOMPARE(call(*copy, QStringLiteral("notes"), QStringLiteral("list")).error, deniedText("read"));
    QCOMPARE(call(*copy, QStringLiteral("notes"), QStringLiteral("create"), {{"title", "planted"}, {"content", "x"}}).error,
             deniedText("write"));
    QVERIFY(!copy->canReadChannel(EventRecord::notesChannel));
}

// What a launch stopped while it removed the staging folder left behind,
// as earlier versions ended the journal only after that: the moved-out copy
// put back, the staging folder gone, the journal still there.
void launchStoppedInItsCleanUp()
{
    const QString destination = PluginManager::pluginsDirectory() + QStringLiteral("/notes");
    const QDir beside(QFileInfo(PluginManager::pluginsDirectory()).absolutePath());
    for (const QString& folder : stagingFolders()) {
        const QString previous = beside.filePath(folder) + QStringLiteral("/previous");
        if (!QFileInfo::exists(destination) && QFileInfo::exists(previous))
            QVERIFY(QDir().rename(previous, destination));
        QVERIFY(QDir(beside.filePath(folder)).removeRecursively());
    }
    QVERIFY(UserDefaults::shared().contains(PluginManager::unfinishedInstallsKey));
}

using Step = RemotePluginInstaller::Step;

} // namespace

Q_DECLARE_METATYPE(RemotePluginInstaller::Step)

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
        RemotePluginInstaller::shared().setHooks({});
        UserDefaults::shared().remove(PluginManager::unfinishedInstallsKey);
        // What a stopped installation that no journal names leaves behind.
        const QDir beside(QFileInfo(PluginManager::pluginsDirectory()).absolutePath());
        for (const QString& folder : stagingFolders())
            QDir(beside.filePath(folder)).removeRecursively();
        clearEvents();
        PluginManager::shared().uninstallPlugin(QStringLiteral("notes"));
        QVERIFY(PluginManager::shared().installBundledPlugin(QStringLiteral("notes")));
    }
    void cleanup()
    {
        RemotePluginInstaller::shared().setHooks({});
        PluginManager::shared().uninstallPlugin(QStringLiteral("notes"));
    }

    // Asking for nothing, or only for the clipboard: the alert comes up and
    // names the notes; Don't Allow leaves the new copy none of them, Allow
    // gives it what the bundled copy had.
    void updateReachesTheNotesOnlyWithConsent_data()
    {
        QTest::addColumn<QJsonArray>("permissions");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("asked");
        // It says who made it and what it replaces: its name is the
        // built-in's.
        const QString origin = QStringLiteral("Author: Someone Else\nIt replaces the built-in Notes plugin.\n\n");
        const QString notesLater = QStringLiteral("Read and change: your notes\n\nYou can change this later in Settings.");
        QTest::newRow("asks for nothing, Don't Allow") << QJsonArray{} << 1 << origin + notesLater;
        QTest::newRow("asks for the clipboard, Don't Allow")
            << QJsonArray{"clipboard"} << 1 << origin + "Read: your clipboard history\n" + notesLater;
        QTest::newRow("asks for nothing, Allow") << QJsonArray{} << 0 << origin + notesLater;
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

    // The update answered Don't Allow and stopped right after each of its
    // steps, as when the application is killed there; then a launch. Before
    // and after the launch, a copy from the catalogue in the folder reads
    // and writes no note and holds no grant. The launch settles what it
    // finds: the list names the copy in the folder, nothing is left half-way,
    // and the bundled copy, still in place, has its grants back. So it does
    // when a launch before it was stopped while removing the staging folder
    // (the same update killed twice), the journal left without the folder.
    // A copy the user allowed, kept without its access, is told of once.
    void updateStoppedHalfWay_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("stagingGone");
        const QList<std::pair<const char*, Step>> steps{
            {"journal written", Step::journal},        {"grants revoked", Step::revoke},
            {"folders forgotten", Step::forgetFolders}, {"origin recorded", Step::recordCopy},
            {"old copy moved out", Step::moveOut},     {"new copy moved in", Step::moveIn},
            {"entry written", Step::record},           {"nothing granted", Step::grant},
            {"offered targets recorded", Step::seededTargets}};
        for (const auto& [name, step] : steps) {
            QTest::addRow("%s", name) << step << 1 << false;
            QTest::addRow("%s, staging folder gone", name) << step << 1 << true;
        }
        QTest::newRow("journal written, allowed") << Step::journal << 0 << false;
        QTest::newRow("new copy moved in, allowed") << Step::moveIn << 0 << false;
        QTest::newRow("granted, allowed") << Step::grant << 0 << true;
    }
    void updateStoppedHalfWay()
    {
        QFETCH(Step, step);
        QFETCH(int, answer);
        QFETCH(bool, stagingGone);
        UserDefaults::shared().remove(PluginManager::accessLostKey);
        const auto bundled = PluginBridge::create(QStringLiteral("notes"), PluginManager::shared().manifest("notes"), false);
        const Answer kept = call(*bundled, QStringLiteral("notes"), QStringLiteral("create"),
                                 {{"title", "mine"}, {"content", "my private note"}});
        QVERIFY2(!kept.error, qPrintable(kept.error.value_or(QString())));
        const QStringList notes = storedNotes();
        const QStringList bundledGrants = grantRows("notes");
        QVERIFY(!bundledGrants.isEmpty());

        RemotePluginInstaller::Hooks hooks;
        hooks.stopAfter = [step](Step reached) { return reached == step; };
        RemotePluginInstaller::shared().setHooks(hooks);
        ScriptedAlerts alerts;
        QVERIFY(!update({}, answer, alerts));
        QCOMPARE(alerts.asked.size(), 1);

        // Allowed, the grants given before the stop are the user's.
        if (answer != 0 || step < Step::grant)
            copyInTheFolderReachesNothing();
        if (stagingGone)
            launchStoppedInItsCleanUp();
        if (QTest::currentTestFailed())
            return;

        PluginManager relaunched;
        copyInTheFolderReachesNothing();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!UserDefaults::shared().contains(PluginManager::unfinishedInstallsKey));
        QCOMPARE(stagingFolders(), QStringList());
        const std::optional<PluginManifest> onDisk = manifestOnDisk(QStringLiteral("notes"));
        QVERIFY(onDisk);
        QVERIFY(relaunched.manifest("notes"));
        QCOMPARE(relaunched.manifest("notes")->author, onDisk->author);
        QCOMPARE(relaunched.manifest("notes")->version, onDisk->version);
        const bool newCopyInPlace = step >= Step::moveIn;
        QCOMPARE(onDisk->author, newCopyInPlace ? QStringLiteral("Someone Else") : QStringLiteral("Zephraxis"));
        if (!newCopyInPlace) {
            QVERIFY(!PluginManager::isCatalogueCopy(QStringLiteral("notes")));
            QCOMPARE(grantRows("notes"), bundledGrants);
            const auto again = PluginBridge::create(QStringLiteral("notes"), onDisk, false);
            QCOMPARE(call(*again, QStringLiteral("notes"), QStringLiteral("list")).array().size(), 1);
        }
        QCOMPARE(storedNotes(), notes);

        const bool accessLost = newCopyInPlace && answer == 0;
        ScriptedAlerts told;
        PluginAccessLostAlert::showIfNeeded();
        PluginAccessLostAlert::showIfNeeded();
        QCOMPARE(told.titles(), accessLost ? QStringList{"Plugin Access Not Kept"} : QStringList());
        if (accessLost)
            QVERIFY(told.asked.first().informativeText.startsWith(
                QStringLiteral("Zephraxis stopped before it finished installing Notes. ")));
    }

    // The update stopped once the bundled copy was moved out, and at the
    // next launch the copy cannot go back (a file stands where the plug-ins
    // folder was). That launch keeps the staging folder with the only copy,
    // and the journal, and gives nothing back; a later launch puts the copy
    // back with its grants.
    void copyThatCannotGoBackIsKept()
    {
        const QStringList bundledGrants = grantRows("notes");
        RemotePluginInstaller::Hooks hooks;
        hooks.stopAfter = [](Step reached) { return reached == Step::moveOut; };
        RemotePluginInstaller::shared().setHooks(hooks);
        ScriptedAlerts alerts;
        QVERIFY(!update({}, 1, alerts));
        QCOMPARE(stagingFolders().size(), 1);
        const QString previous = QFileInfo(PluginManager::pluginsDirectory()).absolutePath() + u'/' +
                                 stagingFolders().first() + QStringLiteral("/previous/manifest.json");
        QVERIFY(QFileInfo::exists(previous));

        const QString plugins = PluginManager::pluginsDirectory();
        QVERIFY(QDir().rename(plugins, plugins + QStringLiteral(".aside")));
        QVERIFY(TestFiles::write(plugins, "not a folder"));
        {
            PluginManager relaunched;
        }
        QVERIFY(QFile::remove(plugins));
        QVERIFY(QDir().rename(plugins + QStringLiteral(".aside"), plugins));
        QVERIFY(QFileInfo::exists(previous));
        QVERIFY(UserDefaults::shared().contains(PluginManager::unfinishedInstallsKey));
        QCOMPARE(grantRows("notes"), QStringList());

        PluginManager again;
        QCOMPARE(manifestOnDisk(QStringLiteral("notes"))->author, QStringLiteral("Zephraxis"));
        QVERIFY(!PluginManager::isCatalogueCopy(QStringLiteral("notes")));
        QCOMPARE(grantRows("notes"), bundledGrants);
        QVERIFY(!UserDefaults::shared().contains(PluginManager::unfinishedInstallsKey));
        QCOMPARE(stagingFolders(), QStringList());
    }

    // A catalogue copy the user allowed, and "installed.json" missing or
    // unreadable at the next launch: the launch's look for updates cut off
    // without a journal has no list to compare with, and leaves the copy's
    // grants and the file as they were.
    void unreadableListLeavesCopiesAlone_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("[{\"id\":");
        QTest::newRow("an entry of the wrong shape") << QByteArray("[{\"id\":1}]");
    }
    void unreadableListLeavesCopiesAlone()
    {
        QFETCH(QByteArray, list);
        ScriptedAlerts alerts;
        QVERIFY(update({"clipboard"}, 0, alerts));
        const QStringList granted = grantRows("notes");
        QVERIFY(!granted.isEmpty());
        QVERIFY(PluginManager::isCatalogueCopy(QStringLiteral("notes")));
        const QString path = PluginManager::pluginsDirectory() + QStringLiteral("/installed.json");
        QVERIFY(QFile::remove(path));
        if (!list.isNull())
            QVERIFY(TestFiles::write(path, list));

        PluginManager relaunched;
        QCOMPARE(grantRows("notes"), granted);
        QVERIFY(PluginManager::isCatalogueCopy(QStringLiteral("notes")));
        QCOMPARE(QFileInfo::exists(path), !list.isNull());
        if (!list.isNull())
            QCOMPARE(TestFiles::read(path), list);
    }

    // The same update cut off by a version that kept no journal, as the
    // move into place: the copy from the catalogue in the folder, the list
    // naming the bundled copy, which kept its grants. The launch takes them.
    void updateCutOffWithoutAJournal()
    {
        const QStringList bundledGrants = grantRows("notes");
        RemotePluginInstaller::Hooks hooks;
        hooks.stopAfter = [](Step reached) { return reached == Step::moveIn; };
        RemotePluginInstaller::shared().setHooks(hooks);
        ScriptedAlerts alerts;
        QVERIFY(!update({}, 1, alerts));
        UserDefaults::shared().remove(PluginManager::unfinishedInstallsKey);
        for (const QString& row : bundledGrants) {
            const QStringList fields = row.split(u' ');
            ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("notes")), fields[0],
                                       *ScopeStore::modeFromText(fields[1]), fields[2]);
        }
        QCOMPARE(PluginManager::shared().manifest("notes")->author, QStringLiteral("Zephraxis"));
        QCOMPARE(grantRows("notes"), bundledGrants);
        PluginManager relaunched;
        QCOMPARE(relaunched.manifest("notes")->author, QStringLiteral("Someone Else"));
        copyInTheFolderReachesNothing();
    }

    // The grant store cannot remove the bundled copy's grants (its table
    // refuses the change, as a full disk would): the update fails and
    // leaves the bundled copy installed as it was, files, entry, origin and
    // grants.
    void updateFailsWhenItsGrantsCannotGo()
    {
        const QStringList bundledGrants = grantRows("notes");
        QVERIFY(!bundledGrants.isEmpty());
        pool().write([](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuseRevoke BEFORE DELETE ON scopeGrant "
                                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        });
        const auto dropTrigger = qScopeGuard([] {
            pool().write([](Database& db) { db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuseRevoke")); });
        });
        ScriptedAlerts alerts;
        QVERIFY(!update({}, 1, alerts));
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(manifestOnDisk(QStringLiteral("notes"))->author, QStringLiteral("Zephraxis"));
        QCOMPARE(PluginManager::shared().manifest("notes")->version, QStringLiteral("1.0.0"));
        QVERIFY(!PluginManager::isCatalogueCopy(QStringLiteral("notes")));
        QVERIFY(!UserDefaults::shared().contains(PluginManager::unfinishedInstallsKey));
        QCOMPARE(stagingFolders(), QStringList());
        QCOMPARE(grantRows("notes"), bundledGrants);
    }
};

ZX_TEST_MAIN(TestCatalogueCopies)
#include "TestCatalogueCopies.moc"
