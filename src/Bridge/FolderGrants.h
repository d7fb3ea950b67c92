#pragma once

#include "Plugins/PluginManager.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <optional>

// The folders the user approved for plug-ins through the folder sheet, kept
// across restarts in the user default "VideoFolderBookmarks" as a
// dictionary from folder path to bookmark. Without a sandbox there is
// nothing to re-open: a folder's bookmark is its path, and restoring only
// forgets the folders that are gone.
//
// Nor is there a sandbox to keep a plug-in inside those folders: this is
// the only guard. Which plug-in each folder was approved for is kept beside
// the bookmarks ("PluginFolderGrants": plug-in id -> folder paths), and the
// files and video calls act on a path only where it leads into one of the
// caller's folders whose bookmark is still kept. Bookmarks saved before
// that record existed approve nothing until the folder is chosen again.
class FolderGrants {
public:
    static const QString defaultsKey;
    // One key with the plug-in manager, which forgets a plug-in's folders
    // when it is uninstalled.
    static inline const QString& approvalsKey = PluginManager::folderApprovalsKey;

    // The process's grants, restored at most once per process.
    static FolderGrants& shared();
    FolderGrants() = default;
    FolderGrants(const FolderGrants&) = delete;
    FolderGrants& operator=(const FolderGrants&) = delete;

    // Remembers the folder, replacing an older entry for the same path; a
    // path that names no existing folder makes no bookmark and stores
    // nothing. False when nothing was stored: no such folder, or the
    // settings file refused the write.
    bool save(const QString& folderPath);
    // The first call keeps the entries whose bookmark still names a folder,
    // under that folder's path, drops the rest and logs how many it kept;
    // later calls do nothing, even when the first found nothing.
    void restoreIfNeeded();

    // Records that the plug-in may use the folder, beside its bookmark; a
    // path that names no existing folder records nothing. False when the
    // folder is not approved afterwards (no such folder, or the settings
    // file refused the write).
    bool approve(const QString& pluginId, const QString& folderPath);
    // Where `path` leads, when that is a folder approved for the plug-in
    // (bookmark kept) or lies inside one; nothing otherwise. Both sides are
    // compared as the system reaches them: links followed, "." and ".."
    // taken as the system takes them. Any thread.
    std::optional<QString> approvedLocation(const QString& pluginId, const QString& path) const;
    // Where an absolute path leads: its longest existing part with every
    // link followed, then the rest, which holds no link, cleaned of "." and
    // "..". Nothing for a relative path, a NUL, or an existing part that is
    // a link leading nowhere (missing target, loop).
    static std::optional<QString> resolvedLocation(const QString& path);
    // Opens what a resolved location names (`flags` as for open(2)), only
    // while that is still the location: whatever was reached through a link
    // put on the way since it was resolved, or in its place, is closed again
    // and the call fails with EACCES. (O_NOFOLLOW in `flags` refuses a link
    // in its place before its target is opened.) The descriptor, or -1 with
    // errno set. Any thread.
    static int openLocation(const QString& location, int flags);
    // The same for a location in the file system's encoding.
    static int openLocation(const QByteArray& location, int flags);

    // The bookmark of an existing folder.
    static std::optional<QByteArray> bookmark(const QString& folderPath);
    // The folder a bookmark names, when it still exists.
    static std::optional<QString> resolve(const QByteArray& bookmark);

private:
    std::atomic_bool m_restored{false};
};
