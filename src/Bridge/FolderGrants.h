#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <optional>

// The folders the user approved for plug-ins through the folder sheet, kept
// across restarts in the user default "VideoFolderBookmarks" as a
// dictionary from folder path to bookmark. Without a sandbox there is
// nothing to re-open: a folder's bookmark is its path, and restoring only
// forgets the folders that are gone.
class FolderGrants {
public:
    static const QString defaultsKey;

    // The process's grants, restored at most once per process.
    static FolderGrants& shared();
    FolderGrants() = default;
    FolderGrants(const FolderGrants&) = delete;
    FolderGrants& operator=(const FolderGrants&) = delete;

    // Remembers the folder, replacing an older entry for the same path; a
    // path that names no existing folder makes no bookmark and stores
    // nothing.
    void save(const QString& folderPath);
    // The first call keeps the entries whose bookmark still names a folder,
    // under that folder's path, drops the rest and logs how many it kept;
    // later calls do nothing, even when the first found nothing.
    void restoreIfNeeded();

    // The bookmark of an existing folder.
    static std::optional<QByteArray> bookmark(const QString& folderPath);
    // The folder a bookmark names, when it still exists.
    static std::optional<QString> resolve(const QByteArray& bookmark);

private:
    std::atomic_bool m_restored{false};
};
