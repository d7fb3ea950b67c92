/*
 * Runs PluginManager against real folders: init() empties the application support and resources
 * folders, a test writes installed.json and shipped plug-ins, and the result is checked in memory,
 * on disk and in the log. Whether a change lasts is checked with a second PluginManager, which
 * reads the list as the next start would. Scope work goes to hooks that record their calls, and
 * removals are seen through a notification. Hooks, observer and resources directory are
 * process-wide and set once in initTestCase(), so a test that points the resources elsewhere has
 * to set them back.
 */
#include "BuildTree.h"
#include "LogMark.h"
#include "TestFiles.h"
#include "TestMain.h"

#include "Platform/AppPaths.h"
#include "Platform/NotificationCenter.h"
#include "Plugins/PluginManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The installed plug-ins as the manager keeps them: "installed.json" read at
// start-up, the built-in plug-ins installed and refreshed by version, removal,
// ids that would name paths outside the plug-ins folder, and a list that
// survives a crash while it is written.
class TestPluginManager : public QObject {
    Q_OBJECT

    QTemporaryDir m_resources;
    // All three hooks write here, a tag followed by the arguments, so the order between revoking
    // and forgetting is checked too.
    QList<QVariantList> m_hookCalls;
    QStringList m_uninstalled;
    // Makes the seeding hook throw after it has recorded its call; init() turns it off again.
    bool m_seedingFails = false;

    static QString pluginsDir() { return PluginManager::pluginsDirectory(); }
    static QString installedPath() { return pluginsDir() + "/installed.json"; }
    // Shipped plug-ins are looked up here as Bundled/<id>/manifest.json below the resources
    // directory.
    QString bundledDir() const { return m_resources.path() + "/Bundled"; }

    // The capitals in the name tell it apart from the id in log lines, and the one permission is
    // what the seeding count of 1 comes from.
    static QJsonObject manifestJson(const QString& id, const QString& version)
    {
        return QJsonObject{{"id", id},         {"name", id.toUpper()}, {"version", version},
                           {"description", "d"}, {"author", "a"},      {"entry", "index.html"},
                           {"permissions", QJsonArray{"clipboard"}}};
    }

    // Creates missing parent folders, so a test can name a deep path directly.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(TestFiles::write(path, bytes));
    }

    // The page spells out id and version, such as <p>notes 1.1</p>, so a shipped copy can be
    // recognised after an install.
    void writeBundled(const QString& id, const QString& version)
    {
        write(bundledDir() + "/" + id + "/manifest.json", QJsonDocument(manifestJson(id, version)).toJson());
        write(bundledDir() + "/" + id + "/index.html", "<p>" + id.toUtf8() + " " + version.toUtf8() + "</p>");
    }

    // "installed.json" as an earlier run left it, with a folder per entry.
    static void writeInstalled(const QList<QJsonObject>& manifests)
    {
        QJsonArray array;
        for (const QJsonObject& manifest : manifests) {
            array.append(manifest);
            // Marks files from before the test's action; entries with the same id share one
            // folder.
            write(pluginsDir() + "/" + manifest["id"].toString() + "/index.html", "old copy");
        }
        // With no manifests this still writes a file, one that holds an empty array.
        write(installedPath(), QJsonDocument(array).toJson());
    }

    static QStringList idsAndVersions(const QList<PluginManifest>& manifests)
    {
        QStringList found;
        for (const PluginManifest& manifest : manifests)
            found << manifest.id + "@" + manifest.version;
        return found;
    }

    static QList<QJsonObject> fromEntries(const QStringList& entries)
    {
        QList<QJsonObject> manifests;
        for (const QString& entry : entries)
            manifests << manifestJson(entry.section('@', 0, 0), entry.section('@', 1));
        return manifests;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_resources.isValid());
        AppPaths::setResourcesDirectory(m_resources.path());
        NotificationCenter::shared().addObserver("PluginUninstalled", [this](const QVariantMap& info) {
            m_uninstalled << info.value("pluginId").toString();
        });
        PluginManager::ScopeHooks hooks;
        // The number returned is what the manager logs as the count of new scopes.
        hooks.seedManifestGrants = [this](const QString& id, const QStringList& permissions,
                                          const std::optional<ChannelPermissions>&, const QString& source) {
            m_hookCalls << QVariantList{"seed", id, permissions, source};
            if (m_seedingFails)
                throw std::runtime_error("database is locked");
            return int(permissions.size());
        };
        hooks.revokeAll = [this](const QString& subject) { m_hookCalls << QVariantList{"revokeAll", subject}; };
        hooks.forgetSeededTargets = [this](const QString& id) { m_hookCalls << QVariantList{"forget", id}; };
        PluginManager::setScopeHooks(hooks);
    }

    void init()
    {
        // Both folders go completely, the temporary resources folder included; mkpath() brings
        // that one back together with Bundled.
        QDir(AppPaths::applicationSupportDirectory()).removeRecursively();
        QDir(m_resources.path()).removeRecursively();
        QVERIFY(QDir().mkpath(bundledDir()));
        m_hookCalls.clear();
        m_uninstalled.clear();
        m_seedingFails = false;
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // True means that a is strictly newer than b, so equal versions give false whichever way
        // round they are passed.
        QTest::addColumn<bool>("newer");
        QTest::newRow("two-digit part") << "1.10" << "1.9" << true;
        QTest::newRow("older") << "1.9" << "1.10" << false;
        QTest::newRow("trailing zero is equal") << "1.2.0" << "1.2" << false;
        QTest::newRow("missing zero is equal") << "1.2" << "1.2.0" << false;
        QTest::newRow("major wins") << "2" << "1.9.9" << true;
        // "1-beta" is not a number and is dropped whole, so 1.0.1-beta counts as 1.0 and equals
        // 1.0.0.
        QTest::newRow("non-numeric piece dropped") << "1.0.1-beta" << "1.0.0" << false;
        // The empty piece vanishes and 1..3 reads as 1.3, newer than 1.2.
        QTest::newRow("empty pieces skipped") << "1..3" << "1.2" << true;
        QTest::newRow("no numeric part is 0") << "x.y" << "0" << false;
        // Signs are part of the number: the second parts are -2 and -3, and -2 is the larger.
        QTest::newRow("signed pieces") << "+1.-2" << "1.-3" << true;
        // The lone sign is dropped like other text, which leaves 1 against 1.
        QTest::newRow("a lone sign is no number") << "1.+" << "1" << false;
        QTest::newRow("same") << "3.4.5" << "3.4.5" << false;
    }
    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        QCOMPARE(PluginManager::compareVersions(a, b), newer);
    }

    // ---- start-up ---------------------------------------------------------

    void loading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<bool>("rewritten");
        const auto list = [](const QList<QJsonObject>& manifests) {
            QJsonArray array;
            for (const QJsonObject& manifest : manifests)
                array.append(manifest);
            return QJsonDocument(array).toJson();
        };
        const QJsonObject notes = manifestJson("notes", "1.2");
        QJsonObject broken = manifestJson("video", "1");
        // A manifest without permissions cannot be read, and this one stands next to a good entry.
        broken.remove("permissions");

        // A null array means that the file is not written at all; loading() asks isNull() for
        // this.
        QTest::newRow("no file") << QByteArray() << QStringList() << QStringList() << false;
        QTest::newRow("not JSON") << QByteArray("[{") << QStringList{"notes"} << QStringList() << false;
        QTest::newRow("an object") << QJsonDocument(notes).toJson() << QStringList{"notes"} << QStringList() << false;
        // One bad entry makes the manager start with an empty list. The file is left as it is, so
        // the readable entry is not lost from disk.
        QTest::newRow("one entry unreadable") << list({notes, broken}) << QStringList{"notes", "video"} << QStringList()
                                              << false;
        // An entry without its folder is dropped, and the shorter list is written back at once.
        QTest::newRow("folder gone") << list({notes, manifestJson("gone", "1")}) << QStringList{"notes"}
                                     << QStringList{"notes@1.2"} << true;
        QTest::newRow("duplicates kept") << list({notes, manifestJson("notes", "1.3")}) << QStringList{"notes"}
                                         << QStringList{"notes@1.2", "notes@1.3"} << false;
        // Each of these ids names something that exists, outside the folder or
        // beside it under another name.
        QTest::newRow("ids that are no plug-in ids")
            << list({manifestJson("../escaped", "1"), manifestJson("Notes", "1"), manifestJson("notes/..", "1"), notes})
            << QStringList{"../escaped", "Notes", "notes"} << QStringList{"notes@1.2"} << true;
    }
    void loading()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, loaded);
        QFETCH(bool, rewritten);
        // "../escaped" creates a folder beside the plug-ins folder, so testing for existence alone
        // would let that entry through.
        for (const QString& folder : folders)
            QVERIFY(QDir().mkpath(pluginsDir() + "/" + folder));
        if (!file.isNull())
            write(installedPath(), file);

        // Construction is the step under test: it reads the list, drops entries and rewrites the
        // file where needed.
        PluginManager manager;

        QCOMPARE(idsAndVersions(manager.installedManifests()), loaded);
        if (!rewritten) {
            // Compared byte for byte: a list that was refused, or that needed no change, is not
            // written back.
            QCOMPARE(TestFiles::read(installedPath()), file);
            return;
        }
        const QJsonArray written = QJsonDocument::fromJson(TestFiles::read(installedPath())).array();
        QStringList writtenIds;
        for (const QJsonValue& entry : written)
            writtenIds << entry["id"].toString() + "@" + entry["version"].toString();
        QCOMPARE(writtenIds, loaded);
    }

    void writtenInTheManifestFormat()
    {
        QJsonObject notes = manifestJson("notes", "1.2");
        notes["homepage"] = "dropped";
        notes["backend"] = QJsonObject{{"runtime", "node"}, {"script", "server.js"}, {"port", 8100}};
        writeInstalled({notes, manifestJson("gone", "1")});
        // Losing this folder is what makes the manager write the file again; with nothing to drop,
        // the text from writeInstalled() would remain.
        QDir(pluginsDir() + "/gone").removeRecursively();

        PluginManager manager;

        // Compact, the whole list, unknown keys gone.
        const QByteArray written = TestFiles::read(installedPath());
        // None of the values used here holds a space or line break, so finding one would mean
        // indented output.
        QVERIFY(!written.contains('\n') && !written.contains(' '));
        notes.remove("homepage");
        // The back end with its port survives the round trip, while homepage is no longer there.
        QCOMPARE(QJsonDocument::fromJson(written).array(), QJsonArray{notes});
    }

    // ---- built-in plug-ins -------------------------------------------------

    void refresh_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("bundled");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("lines");
        // In the order in which a first launch installs them, which is also the order of the
        // expected log lines.
        const QStringList all{"notes@1.0", "claude@1.0", "spanish@1.0", "files@1.0", "video@1.0"};

        QTest::newRow("first launch") << QStringList() << all << all
                                      << QStringList{"Plugin notes installed (first launch)",
                                                     "Plugin claude installed (first launch)",
                                                     "Plugin spanish installed (first launch)",
                                                     "Plugin files installed (first launch)",
                                                     "Plugin video installed (first launch)"};
        // 1.0.0 and 1 both equal 1.0, so nothing is copied and the list keeps the version text it
        // had.
        QTest::newRow("equal versions left alone") << all << QStringList{"notes@1.0.0", "claude@1", "spanish@1.0", "files@1.0", "video@1.0"}
                                                   << all << QStringList();
        // An update removes the old entry and appends the new one, so claude leaves the second
        // place for the last. 1.10 against 1.0 is a numeric comparison, 10 above 0.
        QTest::newRow("newer built-in moves to the end")
            << all << QStringList{"notes@1.0", "claude@1.10", "spanish@1.0", "files@1.0", "video@1.0"}
            << QStringList{"notes@1.0", "spanish@1.0", "files@1.0", "video@1.0", "claude@1.10"}
            << QStringList{"Plugin claude updated to newer bundled version"};
        QTest::newRow("older built-in never installed")
            << QStringList{"notes@2.0", "claude@1.0", "spanish@1.0", "files@1.0", "video@1.0"}
            << QStringList{"notes@1.9.9", "claude@1.0", "spanish@1.0", "files@1.0", "video@1.0"}
            << QStringList{"notes@2.0", "claude@1.0", "spanish@1.0", "files@1.0", "video@1.0"} << QStringList();
        // translator is not shipped and stays untouched. The two missing built-ins are installed
        // again and appended, and the log calls this a first launch too.
        QTest::newRow("uninstalled comes back, others kept in order")
            << QStringList{"video@1.0", "notes@1.0", "files@1.0", "translator@3"} << all
            << QStringList{"video@1.0", "notes@1.0", "files@1.0", "translator@3", "claude@1.0", "spanish@1.0"}
            << QStringList{"Plugin claude installed (first launch)", "Plugin spanish installed (first launch)"};
        // A built-in without a shipped folder is passed over, and those after it are still
        // installed.
        QTest::newRow("one not shipped")
            << QStringList() << QStringList{"notes@1.0", "claude@1.0", "files@1.0", "video@1.0"}
            << QStringList{"notes@1.0", "claude@1.0", "files@1.0", "video@1.0"}
            << QStringList{"Plugin notes installed (first launch)", "Plugin claude installed (first launch)",
                           "Plugin files installed (first launch)", "Plugin video installed (first launch)"};
    }
    void refresh()
    {
        QFETCH(QStringList, installed);
        QFETCH(QStringList, bundled);
        QFETCH(QStringList, after);
        QFETCH(QStringList, lines);
        writeInstalled(fromEntries(installed));
        for (const QString& entry : bundled)
            writeBundled(entry.section('@', 0, 0), entry.section('@', 1));
        PluginManager manager;
        // Taken after construction, so what the manager logged while loading is not mixed in.
        LogMark log;

        manager.refreshBuiltInPlugins();

        QCOMPARE(idsAndVersions(manager.installedManifests()), after);
        QStringList refreshLines;
        // The refresh's own lines start with "Plugin ", those of the single install steps with
        // "[PluginManager]"; just the first kind is compared.
        for (const QString& line : log.messages())
            if (line.startsWith("Plugin "))
                refreshLines << line;
        QCOMPARE(refreshLines, lines);
        // What the list says is what the next start finds.
        QCOMPARE(idsAndVersions(PluginManager().installedManifests()), after);
        // A plug-in the refresh left alone keeps its files; a re-installed
        // one holds the shipped copy only.
        for (const QString& entry : after) {
            const QString id = entry.section('@', 0, 0);
            const QByteArray page = TestFiles::read(pluginsDir() + "/" + id + "/index.html");
            QCOMPARE(page, installed.contains(entry) ? QByteArray("old copy")
                                                    : "<p>" + id.toUtf8() + " " + entry.section('@', 1).toUtf8() + "</p>");
        }
    }

    void installCopiesTheTreeAndSeedsScopes()
    {
        writeBundled("notes", "1.1");
        // Two levels down, so the copy has to descend into folders within folders.
        write(bundledDir() + "/notes/css/deep/style.css", "body{}");
        PluginManager manager;
        LogMark log;

        QVERIFY(manager.installBundledPlugin("notes"));

        QCOMPARE(TestFiles::read(pluginsDir() + "/notes/css/deep/style.css"), QByteArray("body{}"));
        // One seeding call, with the permissions from the manifest and "manifest" as their source.
        QCOMPARE(m_hookCalls, (QList<QVariantList>{{"seed", "notes", QStringList{"clipboard"}, "manifest"}}));
        QVERIFY(log.messages().contains("[PluginManager] Seeded 1 new scope(s) for notes"));
        QVERIFY(log.messages().contains("[PluginManager] Installed plugin: NOTES v1.1"));

        // Seeding that fails is reported; the plug-in stays installed.
        m_seedingFails = true;
        // Starts the log afresh, so the lines checked below belong to the second install.
        log.mark();
        QVERIFY(manager.installBundledPlugin("notes"));
        // The text of the exception ends up in the log, and the install still returns true.
        QVERIFY(log.messages().contains("[PluginManager] Could not seed scopes for notes: database is locked"));
        // Installing over the same plug-in replaces its entry, so the list does not grow.
        QCOMPARE(idsAndVersions(manager.installedManifests()), QStringList{"notes@1.1"});
    }

    void installFailures_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("shape"); // of manifest.json: "file", "folder", "link"
        QTest::addColumn<QString>("line");
        // Several different defects end in this one line, since they all show up when the copied
        // manifest is read.
        const QString unreadable = "[PluginManager] Failed to read manifest after install";
        const QByteArray valid = QJsonDocument(manifestJson("notes", "2")).toJson();
        QTest::newRow("not shipped") << QByteArray() << "file"
                                     << "[PluginManager] Failed to copy plugin: The folder \"" + bundledDir() + "/notes\" doesn't exist.";
        QTest::newRow("manifest unreadable") << QByteArray("{\"id\":") << "file" << unreadable;
        QJsonObject wrongType = manifestJson("notes", "2");
        // Valid JSON with a text where a list belongs: parsing works, but the manifest is refused.
        wrongType["permissions"] = "clipboard";
        QTest::newRow("manifest of the wrong shape") << QJsonDocument(wrongType).toJson() << "file" << unreadable;
        // The content is valid in this row and the next, so the kind of directory entry is the
        // sole cause of the failure.
        QTest::newRow("manifest.json a folder") << valid << "folder" << unreadable;
        // A link is not copied: nothing outside the shipped folder comes in.
        QTest::newRow("manifest.json a link") << valid << "link" << unreadable;
        // The id requested is fine; the one inside the manifest is checked separately and refused.
        QTest::newRow("manifest id no plug-in id")
            << QJsonDocument(manifestJson("../notes", "2")).toJson() << "file"
            << "[PluginManager] Manifest validation failed for notes: Invalid plugin id '../notes': must be lowercase "
               "alphanumeric with hyphens";
    }
    void installFailures()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, shape);
        QFETCH(QString, line);
        // Version 1 is installed before the attempt, which shows what a failure does to an
        // existing copy.
        writeInstalled({manifestJson("notes", "1")});
        const QString shipped = bundledDir() + "/notes/manifest.json";
        if (!manifest.isNull()) {
            write(bundledDir() + "/notes/index.html", "new");
            if (shape == "file") {
                write(shipped, manifest);
            } else if (shape == "folder") {
                // This makes manifest.json a folder that holds a file of the same name.
                write(shipped + "/manifest.json", manifest);
            } else {
                write(m_resources.path() + "/elsewhere.json", manifest);
                // The target lies outside the shipped folder and holds a valid manifest, so
                // following the link would make the install succeed.
                QVERIFY(QFile::link(m_resources.path() + "/elsewhere.json", shipped));
            }
        }
        PluginManager manager;
        LogMark log;

        QVERIFY(!manager.installBundledPlugin("notes"));

        QVERIFY2(log.messages().contains(line), qPrintable(log.messages().join('\n')));
        QCOMPARE(idsAndVersions(manager.installedManifests()), QStringList{"notes@1"});
        // Scopes are seeded after the manifest has been read and checked, so a failed install
        // grants nothing.
        QVERIFY(m_hookCalls.isEmpty());
        if (manifest.isNull()) {
            // Nothing to install: what is installed stays as it was.
            QCOMPARE(TestFiles::read(pluginsDir() + "/notes/index.html"), QByteArray("old copy"));
            QCOMPARE(idsAndVersions(PluginManager().installedManifests()), QStringList{"notes@1"});
            return;
        }
        // No half-installed folder; the old entry stays until the next start
        // drops it, and the launch then installs the shipped copy again.
        QVERIFY(!QFileInfo::exists(pluginsDir() + "/notes"));
        // The folder is gone, so loading drops the old entry and the list is empty.
        QVERIFY(PluginManager().installedManifests().isEmpty());
    }

    void listBundledSkipsWhatIsNoPlugin()
    {
        writeBundled("notes", "1");
        writeBundled("claude", "2");
        // Three things that are no plug-in: a loose file, a folder without a manifest, and a
        // manifest that is an array.
        write(bundledDir() + "/loose.json", "{}");
        QVERIFY(QDir().mkpath(bundledDir() + "/empty"));
        write(bundledDir() + "/broken/manifest.json", "[]");

        QStringList found = idsAndVersions(PluginManager().listBundled());
        // Sorted first, so the check does not depend on the order in which the folder is read.
        found.sort();
        QCOMPARE(found, (QStringList{"claude@2", "notes@1"}));

        // A missing Bundled folder gives an empty list and a log line. The setting is
        // process-wide, hence the reset right after the call.
        AppPaths::setResourcesDirectory(m_resources.path() + "/nowhere");
        LogMark log;
        QVERIFY(PluginManager().listBundled().isEmpty());
        AppPaths::setResourcesDirectory(m_resources.path());
        QVERIFY(log.messages().contains("[PluginManager] Exists: false"));
    }

    // ---- removal -----------------------------------------------------------

    void uninstall_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("installed") << true;
        QTest::newRow("only a folder of that name") << false;
    }
    void uninstall()
    {
        QFETCH(bool, installed);
        // notes is listed twice over a single folder; one uninstall has to take out both entries.
        writeInstalled({manifestJson("notes", "1"), manifestJson("claude", "1"), manifestJson("notes", "1.1")});
        PluginManager manager;
        if (!installed) {
            // The first uninstall removes entries and folder, then a folder of that name is put
            // back by itself. With the recordings cleared, the second call is measured alone and
            // must clean up just the same.
            manager.uninstallPlugin("notes");
            write(pluginsDir() + "/notes/leftover.txt", "x");
            m_hookCalls.clear();
            m_uninstalled.clear();
        }
        LogMark log;

        manager.uninstallPlugin("notes");

        QVERIFY(!QFileInfo::exists(pluginsDir() + "/notes"));
        QCOMPARE(idsAndVersions(manager.installedManifests()), QStringList{"claude@1"});
        // The removal has to be on disk as well, or the next start would bring the entry back.
        QCOMPARE(idsAndVersions(PluginManager().installedManifests()), QStringList{"claude@1"});
        // Grants are revoked under the subject "plugin:notes" while the seeding record goes by the
        // bare id, and revoking comes first.
        QCOMPARE(m_hookCalls, (QList<QVariantList>{{"revokeAll", "plugin:notes"}, {"forget", "notes"}}));
        QCOMPARE(m_uninstalled, QStringList{"notes"});
        QVERIFY(log.messages().contains("[PluginManager] Uninstalled plugin: notes"));
    }

    // ---- ids that name paths -------------------------------------------------

    void badIdsAreRefusedBeforeAnyFileWork_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("parent") << "../outside";
        QTest::newRow("dot-dot") << "..";
        QTest::newRow("dot") << ".";
        // Starts with a valid name and then climbs: one step out of notes, one out of the plug-ins
        // folder, and into outside.
        QTest::newRow("slash") << "notes/../../outside";
        QTest::newRow("absolute") << (AppPaths::applicationSupportDirectory() + "/outside");
        QTest::newRow("capitals") << "Notes";
        QTest::newRow("empty") << "";
        QTest::newRow("leading hyphen") << "-notes";
        // In a regular expression, $ also matches before a final line feed, so a pattern closed
        // with it alone would accept this id.
        QTest::newRow("trailing newline") << "notes\n";
        QTest::newRow("underscore") << "my_plugin";
    }
    void badIdsAreRefusedBeforeAnyFileWork()
    {
        QFETCH(QString, id);
        // Something of value beside the plug-ins folder, and a shipped copy
        // that the id would reach from the resources folder.
        const QString outside = AppPaths::applicationSupportDirectory() + "/outside";
        write(outside + "/keep.txt", "precious");
        // From Bundled, "../outside" leads exactly here. The copy is complete and has version 9,
        // so following the path would let the install find a valid plug-in.
        write(m_resources.path() + "/outside/manifest.json", QJsonDocument(manifestJson("outside", "9")).toJson());
        writeInstalled({manifestJson("notes", "1")});
        const QByteArray listBefore = TestFiles::read(installedPath());
        PluginManager manager;
        LogMark log;

        QVERIFY(!manager.installBundledPlugin(id));
        QVERIFY(!manager.hasNewerBundledVersion(id));
        manager.uninstallPlugin(id);

        QCOMPARE(TestFiles::read(outside + "/keep.txt"), QByteArray("precious"));
        QCOMPARE(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"keep.txt"});
        // Nothing was added to or removed from the plug-ins folder, and the comparison below shows
        // that the list was not even rewritten.
        QCOMPARE(QDir(pluginsDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 (QStringList{"installed.json", "notes"}));
        QCOMPARE(TestFiles::read(installedPath()), listBefore);
        QVERIFY(m_hookCalls.isEmpty());
        QVERIFY(m_uninstalled.isEmpty());
        const QStringList refusals = log.messages().filter(QRegularExpression("^\\[PluginManager\\] Invalid plugin id '"));
        // The three calls above leave two refusal lines between them, so a line for the version
        // query would be noticed.
        QCOMPARE(refusals.size(), 2);
    }

    // ---- the list on disk ----------------------------------------------------

    // The process dies while it writes the list (here: past its file-size
    // limit, SIGXFSZ): the list written before stays whole.
    void installedListSurvivesACrashWhileWriting()
    {
        QList<QJsonObject> manifests;
        for (const QString& id : {"notes", "claude", "spanish"})
            manifests << manifestJson(id, "1");
        writeInstalled(manifests);
        // Makes the constructor below drop spanish and write the list itself, so before holds two
        // entries in the manager's own format.
        QDir(pluginsDir() + "/spanish").removeRecursively();
        PluginManager manager;
        const QByteArray before = TestFiles::read(installedPath());
        QCOMPARE(QJsonDocument::fromJson(before).array().size(), 2);

        // The limit and the death are confined to the child, while the parent keeps its manager
        // and looks at the shared files afterwards.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Soft and hard limit are both 16 bytes, far less than the list needs, so the save
            // runs into the limit and SIGXFSZ ends the process.
            const rlimit limit{16, 16};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // Should the save return, _exit() ends the child without running destructors, which
            // would otherwise delete the temporary folder the parent still uses. The exit status 0
            // then fails the signal check below.
            manager.saveInstalledManifests();
            ::_exit(0);
        }
        int status = 0;
        // Polls without blocking, so a child that hangs is killed and reaped after 60 seconds
        // instead of stalling the run.
        if (!QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60000)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            QFAIL("the writing process neither finished nor died");
        }
        // Confirms that the crash took place; without it an untouched file would prove nothing.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGXFSZ);

        // A save that wrote over installed.json in place would have left at most 16 bytes of it.
        QCOMPARE(TestFiles::read(installedPath()), before);
        QCOMPARE(idsAndVersions(PluginManager().installedManifests()), (QStringList{"notes@1", "claude@1"}));
    }

    // ---- what ships ----------------------------------------------------------

    void shippedBuiltInsInstall()
    {
        // The resources from the build tree replace the temporary ones, so the plug-ins that
        // really ship are installed.
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
        PluginManager manager;

        manager.refreshBuiltInPlugins();
        // Set back before the checks, because a failing one leaves the function and later tests
        // would see the wrong folder.
        AppPaths::setResourcesDirectory(m_resources.path());

        const QList<PluginManifest> installed = manager.installedManifests();
        QStringList ids;
        for (const PluginManifest& manifest : installed) {
            ids << manifest.id;
            // The entry page named by the manifest has to exist as a file in the installed copy.
            QVERIFY2(QFileInfo(pluginsDir() + "/" + manifest.id + "/" + manifest.entry).isFile(), qPrintable(manifest.id));
            QVERIFY(!manifest.name.trimmed().isEmpty());
            // Both levels are optional and are dereferenced in the loop below, so they are checked
            // first. A built-in without a list of its own channels fails here.
            QVERIFY(manifest.channels && manifest.channels->own);
            // A plug-in may list as its own just those channels that isOwnedBy() assigns to its
            // id.
            for (const QString& channel : *manifest.channels->own)
                QVERIFY2(PluginManifest::isOwnedBy(channel, manifest.id), qPrintable(channel));
        }
        // Covers order as well as completeness: built-ins are installed in the order of this list,
        // and one that failed to install would be missing.
        QCOMPARE(ids, PluginManager::builtInPluginIds);
    }
};

ZX_TEST_MAIN(TestPluginManager)
#include "TestPluginManager.moc"
