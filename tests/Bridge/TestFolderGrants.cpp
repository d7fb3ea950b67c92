// The folders the user approved, kept in the user defaults across
// restarts: one entry per folder path, nothing for paths that name no
// folder, and a restoration that runs once per process and forgets the
// folders that are gone.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

QVariantMap saved()
{
    return UserDefaults::shared().dictionary(FolderGrants::defaultsKey).value_or(QVariantMap());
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
};

ZX_TEST_MAIN(TestFolderGrants)
#include "TestFolderGrants.moc"
