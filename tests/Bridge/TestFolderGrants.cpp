// The folders the user approved, kept in the user defaults across
// restarts: one entry per folder path, nothing for paths that name no
// folder, and a restoration that runs once per process and forgets the
// folders that are gone.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "LogMark.h"
#include "Platform/AppPaths.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QVariantMap saved()
{
    return UserDefaults::shared().dictionary(FolderGrants::defaultsKey).value_or(QVariantMap());
}

QVariantMap approvals()
{
    return UserDefaults::shared().dictionary(FolderGrants::approvalsKey).value_or(QVariantMap());
}

} // namespace

class TestFolderGrants : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;

    QString folder(const QString& name) const
    {
        const QString path = m_root.path() + u'/' + name;
        return QDir().mkpath(path) ? path : QString();
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        UserDefaults::shared().remove(FolderGrants::defaultsKey);
        UserDefaults::shared().remove(FolderGrants::approvalsKey);
    }

    // Saving a folder again replaces its entry; paths that name no folder
    // (gone, a file, a NUL that would cut the path to an existing one)
    // store nothing; a stored value of another kind is replaced.
    void savingKeepsOneEntryPerFolder()
    {
        const QString a = folder(QStringLiteral("a"));
        const QString b = folder(QStringLiteral("b"));
        QVERIFY(TestFiles::write(m_root.path() + QStringLiteral("/file"), "x"));
        UserDefaults::shared().set(FolderGrants::defaultsKey, QStringLiteral("not a dictionary"));
        FolderGrants grants;
        grants.save(a);
        grants.save(b);
        grants.save(a);
        grants.save(m_root.path() + QStringLiteral("/missing"));
        grants.save(m_root.path() + QStringLiteral("/file"));
        grants.save(a + QChar(0) + QStringLiteral("/missing"));
        grants.save(QStringLiteral("relative"));
        QCOMPARE(saved(), QVariantMap({{a, a.toUtf8()}, {b, b.toUtf8()}}));
        QCOMPARE(saved().value(a).typeId(), QMetaType::QByteArray);
    }

    // The first restoration keeps the entries whose folder still exists,
    // under that folder's path, drops the others and says how many it kept;
    // the second does nothing, even with a folder gone in between.
    void restorationRunsOncePerProcess()
    {
        const QString kept = folder(QStringLiteral("kept"));
        const QString moved = folder(QStringLiteral("moved"));
        const QString vanished = folder(QStringLiteral("vanished"));
        QVERIFY(TestFiles::write(m_root.path() + QStringLiteral("/nowAFile"), "x"));
        UserDefaults::shared().set(FolderGrants::defaultsKey,
                                   QVariantMap({{kept, kept.toUtf8()},
                                                {vanished, vanished.toUtf8()},
                                                {QStringLiteral("/old/key"), moved.toUtf8()},
                                                {m_root.path() + "/nowAFile", (m_root.path() + "/nowAFile").toUtf8()},
                                                {QStringLiteral("/not/data"), QStringLiteral("/not/data")}}));
        QVERIFY(QDir(vanished).removeRecursively());
        FolderGrants grants;
        LogMark mark;
        grants.restoreIfNeeded();
        QCOMPARE(saved(), QVariantMap({{kept, kept.toUtf8()}, {moved, moved.toUtf8()}}));
        QCOMPARE(mark.messages(), QStringList{QStringLiteral("[PluginBridge] Folder bookmarks restored: 2")});

        QVERIFY(QDir(kept).removeRecursively());
        mark.mark();
        grants.restoreIfNeeded();
        QCOMPARE(saved(), QVariantMap({{kept, kept.toUtf8()}, {moved, moved.toUtf8()}}));
        QVERIFY(mark.messages().isEmpty());
    }

    // A first restoration that finds nothing saved still counts as the
    // one of the process.
    void restorationWithNothingSavedCounts()
    {
        FolderGrants grants;
        grants.restoreIfNeeded();
        QVERIFY(!UserDefaults::shared().contains(FolderGrants::defaultsKey));
        const QString gone = m_root.path() + QStringLiteral("/gone");
        UserDefaults::shared().set(FolderGrants::defaultsKey, QVariantMap({{gone, gone.toUtf8()}}));
        grants.restoreIfNeeded();
        QCOMPARE(saved(), QVariantMap({{gone, gone.toUtf8()}}));
    }

    // The bridge's entries act on the process's one set of grants: the
    // folder chosen earlier survives, a vanished one goes at the first
    // call of the process only.
    void bridgeRestoresTheProcessGrantsOnce()
    {
        const QString chosen = folder(QStringLiteral("chosen"));
        QString vanished = folder(QStringLiteral("vanishedToo"));
        PluginBridge::saveFolderBookmark(chosen);
        PluginBridge::saveFolderBookmark(vanished);
        QVERIFY(QDir(vanished).removeRecursively());
        PluginBridge::restoreFolderBookmarksIfNeeded();
        QCOMPARE(saved(), QVariantMap({{chosen, chosen.toUtf8()}}));
        PluginBridge::saveFolderBookmark(vanished = folder(QStringLiteral("vanishedToo")));
        QVERIFY(QDir(vanished).removeRecursively());
        PluginBridge::restoreFolderBookmarksIfNeeded();
        QCOMPARE(saved(), QVariantMap({{chosen, chosen.toUtf8()}, {vanished, vanished.toUtf8()}}));
    }

    // Approvals are kept per plug-in, once per folder, beside the
    // bookmarks; a path that names no folder approves nothing.
    void approvalsAreKeptPerPlugin()
    {
        const QString a = folder(QStringLiteral("a"));
        const QString b = folder(QStringLiteral("b"));
        QVERIFY(TestFiles::write(m_root.path() + QStringLiteral("/file"), "x"));
        FolderGrants grants;
        grants.approve(QStringLiteral("video"), a);
        grants.approve(QStringLiteral("video"), b);
        grants.approve(QStringLiteral("video"), a);
        grants.approve(QStringLiteral("files"), b);
        grants.approve(QStringLiteral("files"), m_root.path() + QStringLiteral("/file"));
        grants.approve(QStringLiteral("files"), m_root.path() + QStringLiteral("/missing"));
        grants.approve(QStringLiteral("files"), QStringLiteral("relative"));
        QCOMPARE(approvals(), QVariantMap({{"video", QVariantList{a, b}}, {"files", QVariantList{b}}}));
    }

    // Where a path leads: links followed, ".." taken after the link as the
    // system takes it, a missing rest cleaned as text; nothing for what
    // names no place.
    void resolvedLocations_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString real = QFileInfo(m_root.path()).canonicalFilePath();
        QTest::newRow("a folder") << "/a" << real + "/a";
        QTest::newRow("dot and trailing slash") << "/a/./" << real + "/a";
        QTest::newRow("parent") << "/a/.." << real;
        QTest::newRow("a link") << "/toB" << real + "/b";
        QTest::newRow("up after a link") << "/toB/../a" << real + "/a";
        QTest::newRow("a link to the outside, then up") << "/toRoot/.." << QStringLiteral("/");
        QTest::newRow("missing rest") << "/a/none/x" << real + "/a/none/x";
        QTest::newRow("missing rest climbing out") << "/a/none/../../.." << QFileInfo(real).path();
        QTest::newRow("through a file") << "/file/x" << real + "/file/x";
        QTest::newRow("dangling link") << "/dangling" << QString();
        QTest::newRow("below a dangling link") << "/dangling/x" << QString();
        QTest::newRow("loop") << "/loop/x" << QString();
        QTest::newRow("relative") << "relative" << QString();
        QTest::newRow("NUL") << QStringLiteral("/a") + QChar(0) + QStringLiteral("/x") << QString();
    }
    void resolvedLocations()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        folder(QStringLiteral("a"));
        folder(QStringLiteral("b"));
        QVERIFY(TestFiles::write(m_root.path() + QStringLiteral("/file"), "x"));
        (void)QFile::link(m_root.path() + QStringLiteral("/b"), m_root.path() + QStringLiteral("/toB"));
        (void)QFile::link(QStringLiteral("/"), m_root.path() + QStringLiteral("/toRoot"));
        (void)QFile::link(m_root.path() + QStringLiteral("/gone"), m_root.path() + QStringLiteral("/dangling"));
        (void)QFile::link(m_root.path() + QStringLiteral("/loop"), m_root.path() + QStringLiteral("/loop"));
        const QString absolute = path.startsWith(u'/') ? m_root.path() + path : path;
        QCOMPARE(FolderGrants::resolvedLocation(absolute).value_or(QString()), expected);
    }

    // A location counts only inside a folder approved for that plug-in
    // whose bookmark is kept, the folder itself included.
    void approvedLocationsNeedTheBookmarkAndThePlugin()
    {
        const QString a = folder(QStringLiteral("a"));
        const QString aa = folder(QStringLiteral("aa"));
        const QString real = QFileInfo(a).canonicalFilePath();
        FolderGrants grants;
        grants.approve(QStringLiteral("video"), a);
        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), a), std::nullopt);
        grants.save(a);
        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), a), std::optional<QString>(real));
        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), a + QStringLiteral("/new.mp4")),
                 std::optional<QString>(real + QStringLiteral("/new.mp4")));
        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), aa), std::nullopt);
        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), a + QStringLiteral("/..")), std::nullopt);
        QCOMPARE(grants.approvedLocation(QStringLiteral("files"), a), std::nullopt);
        // The root approves everything below it.
        grants.save(QStringLiteral("/"));
        grants.approve(QStringLiteral("files"), QStringLiteral("/"));
        QCOMPARE(grants.approvedLocation(QStringLiteral("files"), aa), std::optional<QString>(QFileInfo(aa).canonicalFilePath()));
    }

    // A resolved location opens only while it still leads there: a link
    // put in place of a folder on the way, or of the file itself, is
    // refused and nothing behind it stays open.
    void locationsOpenOnlyWhereTheyLed_data()
    {
        QTest::addColumn<QString>("swapped");
        QTest::newRow("nothing") << "";
        QTest::newRow("a folder on the way") << "shelf";
        QTest::newRow("the file itself") << "shelf/clip.mp4";
    }
    void locationsOpenOnlyWhereTheyLed()
    {
        QFETCH(QString, swapped);
        QTemporaryDir tree;
        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(tree.filePath(QStringLiteral("shelf"))));
        QVERIFY(TestFiles::write(tree.filePath(QStringLiteral("shelf/clip.mp4")), "inside"));
        QVERIFY(TestFiles::write(outside.filePath(QStringLiteral("clip.mp4")), "outside"));
        const std::optional<QString> location = FolderGrants::resolvedLocation(tree.filePath(QStringLiteral("shelf/clip.mp4")));
        QVERIFY(location);
        if (!swapped.isEmpty()) {
            const QString at = tree.filePath(swapped);
            const QString target = swapped.endsWith(u"clip.mp4") ? outside.filePath(QStringLiteral("clip.mp4")) : outside.path();
            QVERIFY(QFile::rename(at, at + QStringLiteral("-aside")) && QFile::link(target, at));
        }
        const int descriptor = FolderGrants::openLocation(*location, O_RDONLY);
        const int error = errno;
        if (swapped.isEmpty()) {
            QVERIFY(descriptor >= 0);
            char bytes[16] = {};
            QCOMPARE(::read(descriptor, bytes, sizeof bytes), ssize_t(6));
            QCOMPARE(QByteArray(bytes), QByteArray("inside"));
            ::close(descriptor);
        } else {
            QCOMPARE(descriptor, -1);
            QCOMPARE(error, EACCES);
        }
        const int folder = FolderGrants::openLocation(QFileInfo(*location).path(), O_RDONLY | O_DIRECTORY);
        QCOMPARE(folder >= 0, swapped != u"shelf");
        if (folder >= 0)
            ::close(folder);
    }

    // Uninstalling a plug-in forgets the folders approved for it, so a
    // plug-in installed later under its id starts with none; the launch's
    // refresh of a built-in plug-in to a newer copy is no uninstall and
    // keeps them. Other plug-ins keep theirs either way.
    void approvalsGoWithTheirPlugin_data()
    {
        QTest::addColumn<bool>("uninstall");
        QTest::addColumn<bool>("kept");
        QTest::newRow("uninstalled, installed again") << true << false;
        QTest::newRow("built-in refresh") << false << true;
    }
    void approvalsGoWithTheirPlugin()
    {
        QFETCH(bool, uninstall);
        QFETCH(bool, kept);
        QTemporaryDir resources;
        QVERIFY(resources.isValid());
        AppPaths::setResourcesDirectory(resources.path());
        const auto ship = [&](const QString& version) {
            const QString dir = resources.path() + QStringLiteral("/Bundled/video");
            QVERIFY(QDir().mkpath(dir));
            const QJsonObject manifest{{"id", "video"},          {"name", "Video"},          {"version", version},
                                       {"description", "d"},     {"author", "a"},            {"entry", "index.html"},
                                       {"permissions", QJsonArray{}}};
            QVERIFY(TestFiles::write(dir + QStringLiteral("/manifest.json"), QJsonDocument(manifest).toJson()));
            QVERIFY(TestFiles::write(dir + QStringLiteral("/index.html"), "<p>video</p>"));
        };
        ship(QStringLiteral("1.0"));
        PluginManager manager;
        QVERIFY(manager.installBundledPlugin(QStringLiteral("video")));
        const QString movies = folder(QStringLiteral("movies"));
        FolderGrants grants;
        grants.save(movies);
        grants.approve(QStringLiteral("video"), movies);
        grants.approve(QStringLiteral("files"), movies);
        QVERIFY(grants.approvedLocation(QStringLiteral("video"), movies));

        if (uninstall) {
            manager.uninstallPlugin(QStringLiteral("video"));
            QVERIFY(manager.installBundledPlugin(QStringLiteral("video")));
        } else {
            ship(QStringLiteral("1.1"));
            manager.refreshBuiltInPlugins();
            QCOMPARE(manager.manifest(QStringLiteral("video"))->version, QStringLiteral("1.1"));
        }

        QCOMPARE(grants.approvedLocation(QStringLiteral("video"), movies).has_value(), kept);
        QCOMPARE(approvals().contains(QStringLiteral("video")), kept);
        QCOMPARE(approvals().value(QStringLiteral("files")), QVariant(QVariantList{movies}));
        QVERIFY(grants.approvedLocation(QStringLiteral("files"), movies));
        manager.uninstallPlugin(QStringLiteral("video"));
    }

    // Restoring moves a plug-in's approval with its bookmark and drops it
    // with a bookmark that is gone.
    void restorationCarriesTheApprovals()
    {
        const QString kept = folder(QStringLiteral("kept"));
        const QString moved = folder(QStringLiteral("moved"));
        const QString vanished = folder(QStringLiteral("vanished"));
        UserDefaults::shared().set(FolderGrants::defaultsKey, QVariantMap({{kept, kept.toUtf8()},
                                                                          {vanished, vanished.toUtf8()},
                                                                          {QStringLiteral("/old/key"), moved.toUtf8()}}));
        UserDefaults::shared().set(FolderGrants::approvalsKey,
                                   QVariantMap({{"video", QStringList{kept, QStringLiteral("/old/key"), vanished}},
                                                {"files", QStringList{vanished}},
                                                {"notes", QStringList{QStringLiteral("/never/saved")}}}));
        QVERIFY(QDir(vanished).removeRecursively());
        FolderGrants grants;
        grants.restoreIfNeeded();
        QCOMPARE(approvals(), QVariantMap({{"video", QVariantList{kept, moved}}}));
    }
};

ZX_TEST_MAIN(TestFolderGrants)
#include "TestFolderGrants.moc"
