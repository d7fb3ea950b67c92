/*
 * Keeps two dictionaries in the user defaults, one from folder path to bookmark bytes and one from
 * plug-in id to folder paths, and decides from them where a plug-in's path may lead. save() and
 * approve() each write one of them, and approvedLocation() accepts a folder only when it is in
 * both. The location it returns is fully resolved, which is the form openLocation() expects, since
 * that compares it byte for byte with what the kernel opened. restoreIfNeeded() rewrites both
 * dictionaries to match the folders that still exist.
 */
#include "FolderGrants.h"

#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QVariantMap>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isFolder(const QString& path)
{
    // A NUL would cut the path short and name another folder.
    if (!path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A comparison of text only, so both paths must already be resolved. The added slash keeps
// "/data/pics" from holding "/data/pics2"; the root already ends in one, and "//" would match
// nothing.
bool isWithin(const QString& folder, const QString& path)
{
    return path == folder || path.startsWith(folder == u"/" ? folder : folder + u'/');
}

// An unknown plug-in id gives an empty list, and stored items that are not strings are skipped.
QStringList approvedFolders(const QVariantMap& approvals, const QString& pluginId)
{
    QStringList folders;
    for (const QVariant& folder : approvals.value(pluginId).toList()) {
        if (folder.typeId() == QMetaType::QString)
            folders.append(folder.toString());
    }
    return folders;
}

} // namespace

const QString FolderGrants::defaultsKey = QStringLiteral("VideoFolderBookmarks");

FolderGrants& FolderGrants::shared()
{
    static FolderGrants grants;
    return grants;
}

std::optional<QByteArray> FolderGrants::bookmark(const QString& folderPath)
{
    if (!isFolder(folderPath))
        return std::nullopt;
    return folderPath.toUtf8();
}

std::optional<QString> FolderGrants::resolve(const QByteArray& bookmark)
{
    const QString path = QString::fromUtf8(bookmark);
    if (!isFolder(path))
        return std::nullopt;
    return path;
}

bool FolderGrants::save(const QString& folderPath)
{
    const std::optional<QByteArray> data = bookmark(folderPath);
    if (!data)
        return false;
    QVariantMap saved = UserDefaults::shared().dictionary(defaultsKey).value_or(QVariantMap());
    saved.insert(folderPath, *data);
    return UserDefaults::shared().set(defaultsKey, saved);
}

bool FolderGrants::approve(const QString& pluginId, const QString& folderPath)
{
    if (!isFolder(folderPath))
        return false;
    QVariantMap approvals = UserDefaults::shared().dictionary(approvalsKey).value_or(QVariantMap());
    QStringList folders = approvedFolders(approvals, pluginId);
    // Already recorded: counts as approved, with no second entry and no write.
    if (folders.contains(folderPath))
        return true;
    folders.append(folderPath);
    approvals.insert(pluginId, QVariant(folders).toList());
    return UserDefaults::shared().set(approvalsKey, approvals);
}

std::optional<QString> FolderGrants::approvedLocation(const QString& pluginId, const QString& path) const
{
    const std::optional<QString> location = resolvedLocation(path);
    if (!location)
        return std::nullopt;
    const QVariantMap bookmarks = UserDefaults::shared().dictionary(defaultsKey).value_or(QVariantMap());
    const QVariantMap approvals = UserDefaults::shared().dictionary(approvalsKey).value_or(QVariantMap());
    for (const QString& folder : approvedFolders(approvals, pluginId)) {
        // The approval alone is not enough: the bookmark must still be kept and the folder must
        // exist now.
        if (!bookmarks.contains(folder) || !isFolder(folder))
            continue;
        // Resolved anew on each call. If the approved "/home/u/pics" is a link to "/data/pics",
        // then "/home/u/pics/a.png" has become "/data/pics/a.png" and is found within
        // "/data/pics".
        const std::optional<QString> root = resolvedLocation(folder);
        if (root && isWithin(*root, *location))
            return location;
    }
    return std::nullopt;
}

std::optional<QString> FolderGrants::resolvedLocation(const QString& path)
{
    if (!path.startsWith(u'/') || path.contains(QChar(0)))
        return std::nullopt;
    // Shortened from the end, not cleaned first: "link/.." is where the
    // link's target's parent is, not where the text says.
    QString existing = path;
    QString rest;
    struct stat info {};
    // Moves missing names from the end of the path into rest. With only "/tmp" existing,
    // "/tmp/new/a.txt" ends as existing "/tmp" and rest "/new/a.txt". lstat does not follow a
    // final link, so a link with a missing target stops the loop here and makes realpath fail,
    // instead of passing as a name that does not exist yet.
    while (::lstat(QFile::encodeName(existing).constData(), &info) != 0) {
        const qsizetype slash = existing.lastIndexOf(u'/');
        // Only the root is left: for "/new", rest becomes "/new" and existing "/".
        if (slash <= 0) {
            rest = existing + rest;
            existing = QStringLiteral("/");
            break;
        }
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    char real[PATH_MAX];
    if (!::realpath(QFile::encodeName(existing).constData(), real))
        return std::nullopt;
    // Cleaning also removes the doubled slash of the join and any ".." in the missing part, so the
    // caller compares the final place.
    return QDir::cleanPath(QFile::decodeName(real) + u'/' + rest);
}

int FolderGrants::openLocation(const QString& location, int flags)
{
    // A NUL would cut the path short and name another file.
    if (location.contains(QChar(0))) {
        errno = ENOENT;
        return -1;
    }
    return openLocation(QFile::encodeName(location), flags);
}

int FolderGrants::openLocation(const QByteArray& wanted, int flags)
{
    if (!wanted.startsWith('/') || wanted.contains('\0')) {
        errno = ENOENT;
        return -1;
    }
    const int descriptor = ::open(wanted.constData(), flags | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    // What the kernel reached, named from the root: any link followed on the
    // way makes it differ from the location, which holds none.
    char reached[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(descriptor);
    // readlink adds no terminator, and a result that fills the buffer may have been cut, so that
    // length is refused too. If "/a" has become a link to "/c", opening "/a/b.txt" reads back
    // "/c/b.txt" and fails the comparison.
    const ssize_t length = ::readlink(self.constData(), reached, sizeof reached);
    if (length < 0 || size_t(length) >= sizeof reached || QByteArray(reached, length) != wanted) {
        ::close(descriptor);
        // Set after close(), which may change errno itself.
        errno = EACCES;
        return -1;
    }
    return descriptor;
}

// The exchange returns the flag's old value, so when several threads arrive together only one goes
// on. The others return at once and do not wait for it to finish.
void FolderGrants::restoreIfNeeded()
{
    // Set before the work, so it runs once even when it finds nothing.
    if (m_restored.exchange(true))
        return;
    const std::optional<QVariantMap> saved = UserDefaults::shared().dictionary(defaultsKey);
    if (!saved)
        return;
    QVariantMap kept;
    // Old key -> the folder it is kept under now.
    QHash<QString, QString> moved;
    // Values that are not byte arrays are dropped. Entries are filed under the path in their
    // bookmark, so two keys whose bookmarks name the same folder become one.
    for (auto entry = saved->cbegin(); entry != saved->cend(); ++entry) {
        if (entry.value().typeId() != QMetaType::QByteArray)
            continue;
        const QByteArray data = entry.value().toByteArray();
        if (const std::optional<QString> folder = resolve(data)) {
            kept.insert(*folder, data);
            moved.insert(entry.key(), *folder);
        }
    }
    UserDefaults::shared().set(defaultsKey, kept);
    // The approvals follow their bookmarks, and go with them.
    if (const std::optional<QVariantMap> approvals = UserDefaults::shared().dictionary(approvalsKey)) {
        QVariantMap followed;
        for (auto entry = approvals->cbegin(); entry != approvals->cend(); ++entry) {
            QStringList folders;
            for (const QString& folder : approvedFolders(*approvals, entry.key())) {
                // An approval whose folder has no kept bookmark gets an empty string here and is
                // dropped. One for "/old" whose bookmark reads "/new" becomes "/new", and the
                // contains() check merges approvals that now meet. A plug-in left with no folder
                // loses its entry.
                const QString now = moved.value(folder);
                if (!now.isEmpty() && !folders.contains(now))
                    folders.append(now);
            }
            if (!folders.isEmpty())
                followed.insert(entry.key(), QVariant(folders).toList());
        }
        UserDefaults::shared().set(approvalsKey, followed);
    }
    LOG(QStringLiteral("[PluginBridge] Folder bookmarks restored: ") + QString::number(kept.size()));
}
