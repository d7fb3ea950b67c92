/*
 * Reads one folder and builds the JSON answer that lists it. read() has entriesOf() open the
 * folder and examine its items, then sorts them and adds the parent. Two paths travel together:
 * location is the one opened, while folderPath is the one used in the answer and in each entry's
 * path. A permission error is answered as a success marked "denied", other errors as a failure
 * with the system's text. The path helpers work on text alone and never touch the disk.
 */
#include "FolderListing.h"

#include "Bridge/CallArguments.h"
#include "Bridge/FolderGrants.h"
#include "Bridge/NamespaceCall.h"

#include <QCollator>
#include <QFile>
#include <QJsonArray>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    char buffer[256];
    // The GNU form returns the text, in the buffer or a static one.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// What stat tells of one item, links followed.
void describe(int folder, const char* name, FolderListing::Entry& entry)
{
    struct stat info {};
    // With no flags fstatat follows links, so a link to a folder is listed as a folder. When it
    // fails, as for a link with a missing target, the item stays in the list with just its name,
    // path and extension filled in.
    if (::fstatat(folder, name, &info, 0) != 0) {
        entry.ext = FolderListing::extensionOf(entry.name);
        return;
    }
    entry.isDirectory = S_ISDIR(info.st_mode);
    // A folder has no extension, even when its name holds a dot, as in "photos.old".
    entry.ext = entry.isDirectory ? QString() : FolderListing::extensionOf(entry.name);
    entry.size = entry.isDirectory ? 0 : qint64(info.st_size);
    entry.modified = QDateTime::fromSecsSinceEpoch(qint64(info.st_mtim.tv_sec), Qt::UTC);
}

} // namespace

QJsonObject FolderListing::Entry::toJson() const
{
    QJsonObject object{{"name", name}, {"path", path}, {"isDirectory", isDirectory}, {"ext", ext}, {"size", size}};
    // Left out when the item could not be examined.
    if (modified)
        object.insert(QStringLiteral("modified"), NamespaceCall::timestamp(*modified));
    return object;
}

std::optional<QString> FolderListing::requestedFolder(const QJsonObject& args)
{
    const std::optional<QString> path = CallArguments(args).string(QStringLiteral("path"));
    if (!path || !path->startsWith(u'/'))
        return std::nullopt;
    return standardised(*path);
}

// Works on the text without following links: "/a/./b//../c" keeps "a" and "b", drops "b" at the
// ".." and gives "/a/c". A ".." at the root is ignored, and "/" stays "/".
QString FolderListing::standardised(const QString& absolutePath)
{
    QStringList kept;
    for (const QString& component : absolutePath.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u".")
            continue;
        if (component == u"..") {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(component);
    }
    return u'/' + kept.join(u'/');
}

std::optional<QString> FolderListing::parentOf(const QString& folderPath)
{
    if (folderPath == u"/")
        return std::nullopt;
    const qsizetype slash = folderPath.lastIndexOf(u'/');
    // "/home/u" gives "/home"; for "/home" the only slash is at 0, so the parent is the root.
    return slash <= 0 ? QStringLiteral("/") : folderPath.left(slash);
}

QString FolderListing::extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // No dot, or only a leading one as in ".profile", means no extension. "a.tar.GZ" gives "gz".
    if (dot <= 0)
        return {};
    return name.mid(dot + 1).toLower();
}

QList<FolderListing::Entry> FolderListing::entriesOf(const QString& folderPath, const QString& location, int* error)
{
    *error = 0;
    // Non-blocking and directories only: a FIFO or a device at the path is
    // refused instead of opened. Every item is then read through this
    // descriptor, never by its path again.
    const int folder = FolderGrants::openLocation(location, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (folder < 0) {
        *error = errno;
        return {};
    }
    // On success the stream owns the descriptor and closedir() closes both; on failure it is still
    // ours to close, after errno has been saved.
    DIR* stream = ::fdopendir(folder);
    if (!stream) {
        *error = errno;
        ::close(folder);
        return {};
    }
    // The root already ends in a slash, so its items become "/etc" and not "//etc".
    const QString prefix = folderPath == u"/" ? folderPath : folderPath + u'/';
    QList<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because describe() may have left a value from a failed
        // fstatat.
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (!item) {
            *error = errno;
            break;
        }
        // Hidden items, "." and ".." among them.
        if (item->d_name[0] == '.')
            continue;
        Entry entry;
        entry.name = QFile::decodeName(item->d_name);
        entry.path = prefix + entry.name;
        // Gets the raw bytes of the name, so the lookup does not depend on how the name was
        // decoded.
        describe(folder, item->d_name, entry);
        entries.append(std::move(entry));
    }
    ::closedir(stream);
    // An error part way through discards what was read, so a partial list is never returned as
    // whole.
    if (*error)
        return {};
    return entries;
}

void FolderListing::sort(QList<Entry>& entries)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The collation key is made once per name instead of at each comparison. Only these small
    // records move during the sort, and index leads back to the entry, so entries must stay
    // unchanged until it is over.
    struct Keyed {
        QCollatorSortKey key;
        qsizetype index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (qsizetype index = 0; index < entries.size(); ++index)
        keyed.push_back({collator.sortKey(entries[index].name), index});
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        const bool aFolder = entries[a.index].isDirectory;
        // Folders come before files, whatever their names.
        if (aFolder != entries[b.index].isDirectory)
            return aFolder;
        const int order = a.key.compare(b.key);
        // Names equal to the collator keep one order from run to run.
        return order != 0 ? order < 0 : entries[a.index].name < entries[b.index].name;
    });
    QList<Entry> sorted;
    sorted.reserve(entries.size());
    for (const Keyed& item : keyed)
        sorted.append(std::move(entries[item.index]));
    entries = std::move(sorted);
}

CallReply FolderListing::read(const QString& folderPath, const QString& location)
{
    int error = 0;
    QList<Entry> entries = entriesOf(folderPath, location, &error);
    // openLocation() also sets EACCES when the location now leads elsewhere, so that case is
    // answered as denied too.
    if (error == EACCES || error == EPERM)
        return CallReply::success(QJsonObject{{"denied", true}, {"path", folderPath}});
    if (error)
        return CallReply::failure(QStringLiteral("Cannot read this folder: ") + systemReason(error));
    sort(entries);
    QJsonArray list;
    for (const Entry& entry : std::as_const(entries))
        list.append(entry.toJson());
    QJsonObject listing{{"path", folderPath}, {"entries", list}};
    // The root has no parent, so its answer lacks the key.
    if (const std::optional<QString> parent = parentOf(folderPath))
        listing.insert(QStringLiteral("parent"), *parent);
    return CallReply::success(listing);
}
