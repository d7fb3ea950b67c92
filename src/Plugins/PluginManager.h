#pragma once

#include "HelperLink/HelperClient.h"
#include "Plugins/PluginManifest.h"
#include "Plugins/ScopeStore.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>

// The installed plug-ins: one folder each under the plug-ins directory, and
// their manifests in memory, mirrored in "installed.json" there; the
// built-in plug-ins shipped in the resources folder under "Bundled/<id>";
// and the back ends the companion helper runs for them, with the ports they
// listen on.
//
// Install, uninstall and the helper's messages run on the main thread; the
// lists are guarded by a lock because a catalogue installation records its
// plug-in from its own task and other parts read them from theirs.
class PluginManager : public QObject, public HelperClientDelegate {
    Q_OBJECT
public:
    static PluginManager& shared();
    // A manager of its own (tests): loads "installed.json" and joins the
    // helper link's receivers, as the shared one does on first use.
    PluginManager();

    // The built-in plug-ins, in the order the launch refreshes them.
    static const QStringList builtInPluginIds;
    // The user default in which the bridge's folder grants record the
    // folders approved for each plug-in (plug-in id -> folder paths).
    static const QString folderApprovalsKey;
    // The folders approved for the plug-in, as they were approved.
    static QStringList folderApprovals(const QString& id);
    // The plug-in's approved folders are no longer approved.
    static void forgetFolderApprovals(const QString& id);
    // The plug-in's approved folders are these again (an update put back).
    static void restoreFolderApprovals(const QString& id, const QStringList& folders);

    // The user default listing the plug-ins whose installed copy came from
    // the catalogue (plug-in ids); a copy from the bundle is not listed.
    static const QString catalogueCopiesKey;
    // Whether the installed copy of the plug-in came from the catalogue.
    static bool isCatalogueCopy(const QString& id);
    // Records where the installed copy of the plug-in came from; false when
    // the settings file could not take it.
    static bool recordCatalogueCopy(const QString& id, bool fromCatalogue);
    // A built-in plug-in as shipped in the bundle: its id is a built-in's
    // and its installed copy did not come from the catalogue. Only such a
    // copy reaches the user's data in its own namespace (notes, files,
    // conversations) without the user's consent.
    static bool isBundledBuiltIn(const QString& id);

    // A catalogue installation that has begun to change what an id holds
    // (its grants, folders, origin, files or entry) and not yet finished:
    // what the next launch needs to settle it if the application stopped
    // half-way. Kept in the user default `unfinishedInstallsKey` (plug-in
    // id -> journal) from before the first change until after the last.
    struct InstallJournal {
        // The installation's staging folder: "previous" there is the copy
        // moved out of the way.
        QString stagingFolder;
        // The new copy, until it is moved into place.
        QString newCopyFolder;
        bool wasCatalogueCopy = false;
        // The id's grants and approved folders before the change.
        QList<ScopeGrant> grants;
        QStringList folders;
        // The user allowed the new copy what it asked for: a launch that
        // keeps the new copy without it tells the user so.
        bool allowed = false;
    };
    static const QString unfinishedInstallsKey;
    // False when the settings file could not take it.
    static bool beginInstallJournal(const QString& id, const InstallJournal& journal);
    static void endInstallJournal(const QString& id);

    // Posted on the main thread, with {"pluginId"}, before anything changes a
    // plug-in's files, origin or grants (its open page is taken down, so no
    // call of it is answered under what it becomes), and after the change
    // has ended, whether or not it succeeded. From another thread the
    // first waits until the main thread has delivered it.
    static const QString willChangeNotification;
    static const QString didChangeNotification;
    static void announceWillChange(const QString& id);
    static void announceDidChange(const QString& id);

    // The user default naming the plug-ins (by name) whose installation was
    // cut off after the user allowed it access, which it has no longer;
    // PluginAccessLostAlert tells the user once.
    static const QString accessLostKey;

    // The plug-ins folder, created when missing.
    static QString pluginsDirectory();


    // In installation order.
    QList<PluginManifest> installedManifests() const;
    // The first installed manifest whose id is exactly `id`; any thread.
    std::optional<PluginManifest> manifest(const QString& id) const;
    // Drops every entry with the manifest's id, appends the manifest and
    // saves "installed.json", in one step; any thread.
    void replaceInstalledManifest(const PluginManifest& manifest);
    // Writes the whole list to "installed.json"; failures are ignored.
    void saveInstalledManifests();

    // The loopback port each running back end reported, by plug-in id.
    QHash<QString, int> backendPorts() const;
    std::optional<int> backendPort(const QString& id) const;

    // The built-in plug-ins' manifests as found, unvalidated, unsorted.
    QList<PluginManifest> listBundled() const;
    // The built-in plug-in's manifest as shipped, unvalidated; nothing when
    // the bundle has none for the id.
    std::optional<PluginManifest> bundledManifest(const QString& id) const;
    // Installs or re-installs a built-in plug-in; true when installed.
    bool installBundledPlugin(const QString& id);
    // True when `id` is not installed, or the built-in copy is newer.
    bool hasNewerBundledVersion(const QString& id) const;
    // What the launch does: each built-in plug-in installed when missing,
    // re-installed when the shipped copy is newer, else left alone.
    void refreshBuiltInPlugins();
    // Removes the plug-in's folder, entry, port, grants, seeded-target
    // record and folder approvals, stopping its back end first; posts
    // "PluginUninstalled".
    void uninstallPlugin(const QString& id);

    // True when version `a` is newer than `b`: dotted numbers compared part
    // by part, missing parts counting as 0 and parts that are no number
    // dropped.
    static bool compareVersions(const QString& a, const QString& b);

    // "start_backend" (with the back end) or "stop_backend" to the helper.
    void sendBackendCommand(const QString& type, const QString& pluginId,
                            const std::optional<PluginBackend>& backend) const;
    // "start_backend" for every installed plug-in with a back end.
    void startAllBackends() const;

    void helperDidConnect() override;
    void helperDidDisconnect() override {}
    void helperDidReceiveMessage(const QString& text) override;

    // The scope store's operations this class needs; those left empty go to
    // ScopeStore::shared() (tests set their own). seedManifestGrants returns
    // the number of new grants and throws on a database failure; the others
    // swallow their errors.
    struct ScopeHooks {
        std::function<int(const QString& pluginId, const QStringList& permissions,
                          const std::optional<ChannelPermissions>& channels, const QString& source)>
            seedManifestGrants;
        std::function<void(const QString& subject)> revokeAll;
        std::function<void(const QString& pluginId)> forgetSeededTargets;
        std::function<void(const QString& subject, const QString& target, ScopeMode mode, const QString& source)> grant;
    };
    static void setScopeHooks(ScopeHooks hooks);

private:
    // A launch settles what an installation cut off half-way left: the copy
    // moved out comes back when the new one is not in place; the id loses
    // every grant; a new copy in place is kept as the catalogue's, listed
    // as it is on disk, with nothing granted; an old copy gets back what it
    // had. Nothing the user did not allow is left to either.
    // Returns the ids whose moved-out copy could not be put back: their
    // staging folder holds the only copy.
    static QSet<QString> putBackMovedOutCopies(const QHash<QString, InstallJournal>& journals);
    void settleUnfinishedInstalls(const QHash<QString, InstallJournal>& journals, const QSet<QString>& notPutBack,
                                  bool listRead);
    // The copy in the id's folder, as the catalogue's: listed as it is on
    // disk, its offered targets recorded so nothing seeds them. Returns the
    // copy's name.
    QString keepNewCopyWithoutAccess(const QString& id);
    // The copy in the id's folder is the built-in one as shipped, file for
    // file and byte for byte.
    static bool isShippedCopy(const QString& id);
    static QHash<QString, InstallJournal> unfinishedInstalls();
    // False when "installed.json" is missing or unreadable: the list is
    // empty then and the file is left as it is.
    bool loadInstalledManifests();
    void replaceEntries(const QString& id, const PluginManifest& manifest);
    void writeInstalledList(const QList<PluginManifest>& manifests) const;

    mutable std::mutex m_mutex;
    QList<PluginManifest> m_installedManifests;
    QHash<QString, int> m_backendPorts;
};
