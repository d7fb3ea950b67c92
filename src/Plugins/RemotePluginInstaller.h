#pragma once

#include "Platform/NetworkThread.h"
#include "Plugins/PluginManifest.h"
#include "Plugins/ScopeStore.h"
#include "Plugins/ZipExtractor.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <mutex>
#include <optional>

class QObject;
class QThread;

// Installation of a plug-in from the catalogue: the archive is streamed to a
// private staging folder beside the plug-ins folder (same file system, so
// the final move is a rename) while its size is counted and its SHA-256
// computed, unpacked there, its manifest found and checked, and only then
// moved into place. The list of installed plug-ins changes on the main
// thread; the consent prompt runs there too. Failures come back as
// PluginInstallError, or FileSystemError when the manifest cannot be read.
class RemotePluginInstaller {
public:
    static RemotePluginInstaller& shared();

    static constexpr qint64 sizeLimit = 52428800;
    // How much of a download is read ahead of the size check.
    static constexpr qint64 downloadReadBufferBytes = 256 * 1024;
    using ProgressCallback = std::function<void(double percent)>;

    // The changes an installation makes once the user has answered, in
    // this order. Every step leaves the id holding no grant the user did
    // not give; the journal lets a launch settle an installation stopped
    // between two of them.
    enum class Step { journal, revoke, forgetFolders, recordCopy, moveOut, moveIn, record, grant, seededTargets };

    // The manager's and the scope store's side of an installation; those
    // left empty go to the shared plug-in manager and scope store (tests
    // set their own).
    struct Hooks {
        std::function<QList<PluginManifest>()> installedManifests;
        // The manifest's problems (empty: acceptable).
        std::function<QStringList(const PluginManifest&)> validate;
        // Main thread: every entry of the id replaced by the manifest, list saved.
        std::function<void(const QString& id, const PluginManifest&)> record;
        // Main thread, before the plug-in is moved into place: the scopes
        // allowed, an empty list when none were asked for, nothing when the
        // user declined. The alert names the kept folders too.
        std::function<std::optional<QList<ScopeRequest>>(const PluginManifest&, const QStringList& keptFolders)>
            askConsent;
        // The folders approved for the id, which the new copy keeps unless
        // the user declines; and their removal then.
        std::function<QStringList(const QString& id)> folderApprovals;
        std::function<void(const QString& id)> forgetFolderApprovals;
        std::function<void(const QString& id, const QStringList& folders)> restoreFolderApprovals;
        // The subject's grants, to put back when the installation fails
        // after taking them.
        std::function<QList<ScopeGrant>(const QString& subject)> grantsOf;
        // Throws when the grants could not be removed.
        std::function<void(const QString& subject)> revokeAll;
        std::function<void(const QString& subject, const QString& target, ScopeMode mode, const QString& source)> grant;
        std::function<void(const QString& id, const QStringList& targets)> saveSeededTargets;
        std::function<void(const QString& id, const PluginBackend& backend)> startBackend;
        // Where the installed copy of the id came from (PluginManager's
        // record); recording answers false when it could not be stored.
        std::function<bool(const QString& id)> isCatalogueCopy;
        std::function<bool(const QString& id, bool fromCatalogue)> recordCatalogueCopy;
        // Tests: true ends the installation right after the step, leaving
        // everything as the application would if it stopped there.
        std::function<bool(Step)> stopAfter;
    };
    void setHooks(const Hooks& hooks);
    // Lowered by tests; the defaults are the production caps.
    void setZipLimits(const ZipExtractor::Limits& limits);


    // `replacing`: an update of an installed plug-in. The installed copy,
    // its list entry and grants stay until the new one has been downloaded,
    // checked and unpacked; then the folders are swapped.
    // Called by the thread that reads a finished installation's result or
    // error, before reading it: the installation finished on a thread of its
    // own, behind locks inside Qt that the thread sanitizer cannot see.
    static void receiveResult();

    QFuture<PluginManifest> installRemotePlugin(const QString& id, const QUrl& downloadURL, const QString& expectedChecksum,
                                                qint64 expectedSize, ProgressCallback onProgress, bool replacing = false);

private:
    RemotePluginInstaller() = default;
    Hooks hooks() const;

    mutable std::mutex m_mutex;
    Hooks m_hooks;
    ZipExtractor::Limits m_zipLimits;
    // Ended, with its connections, as the application object goes.
    NetworkThread m_downloads{QStringLiteral("Plug-in downloads")};
};
