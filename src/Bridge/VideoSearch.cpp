#include "VideoSearch.h"

#include "Bridge/CallArguments.h"
#include "Bridge/FolderListing.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Entry {
    QByteArray name;
    bool isDirectory = false;
};

// One folder of the walk: its entries, read in one go so that no descriptor
// stays open while the walk is deeper down, and the next one to look at.
struct Folder {
    QByteArray path;
    QString text;
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Reads at most `budget` visible entries, in the file system's order; false
// when the folder cannot be opened. Only the root may be reached through a
// link. Opening never blocks: a FIFO or a device is simply no folder.
bool readFolder(const QByteArray& path, bool followLink, std::size_t budget, std::vector<Entry>& entries)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    const int descriptor = ::open(path.constData(), flags);
    if (descriptor < 0)
        return false;
    DIR* folder = ::fdopendir(descriptor);
    if (!folder) {
        ::close(descriptor);
        return false;
    }
    while (entries.size() < budget) {
        const dirent* item = ::readdir(folder);
        if (!item)
            break;
        // Hidden names, "." and "..".
        if (item->d_name[0] == '.')
            continue;
        bool isDirectory = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDirectory = ::fstatat(descriptor, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back({QByteArray(item->d_name), isDirectory});
    }
    ::closedir(folder);
    return true;
}

template <typename Text> Text child(const Text& folder, const Text& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QJsonObject searchEntry(const Folder& folder, const Entry& entry, const QString& name)
{
    qint64 size = 0;
    if (!entry.isDirectory) {
        struct stat info {};
        if (::lstat(child(folder.path, entry.name).constData(), &info) == 0)
            size = info.st_size;
    }
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("path"), child(folder.text, name)},
        {QStringLiteral("isDirectory"), entry.isDirectory},
        {QStringLiteral("ext"), entry.isDirectory ? QString() : FolderListing::extensionOf(name)},
        {QStringLiteral("size"), size},
        {QStringLiteral("dir"), folder.text},
    };
}

bool isBlank(QChar character)
{
    return character == u'\t' || character.category() == QChar::Separator_Space;
}

} // namespace

VideoSearch::VideoSearch(QString root, QString query, int limit)
    : m_root(std::move(root)), m_query(std::move(query)), m_limit(limit)
{
}

std::variant<VideoSearch, QString> VideoSearch::fromArguments(const QJsonObject& args)
{
    const CallArguments arguments(args);
    const std::optional<QString> root = arguments.string(QStringLiteral("root"));
    const std::optional<QString> query = arguments.string(QStringLiteral("query"));
    // No file system path holds a NUL: such a root is as good as none.
    if (!root || !root->startsWith(u'/') || root->contains(QChar(0)) || !query)
        return QStringLiteral("Missing root or query");
    qsizetype begin = 0;
    qsizetype end = query->size();
    while (begin < end && isBlank(query->at(begin)))
        ++begin;
    while (end > begin && isBlank(query->at(end - 1)))
        --end;
    const QString needle = query->mid(begin, end - begin).toLower();
    if (needle.isEmpty())
        return QStringLiteral("Empty query");
    const int limit = std::clamp(arguments.integer(QStringLiteral("limit")).value_or(defaultLimit), 1, maximumLimit);
    return VideoSearch(QDir::cleanPath(*root), needle, limit);
}

QJsonObject VideoSearch::run() const
{
    QJsonArray results;
    bool truncated = false;
    int examined = 0;
    std::vector<Folder> walk;
    Folder root{QFile::encodeName(m_root), m_root, {}, 0};
    // One entry more than may be examined shows whether the walk was cut.
    if (readFolder(root.path, true, examinedCap + 1, root.entries))
        walk.push_back(std::move(root));
    while (!walk.empty()) {
        Folder& folder = walk.back();
        if (folder.next == folder.entries.size()) {
            walk.pop_back();
            continue;
        }
        if (examined >= examinedCap || results.size() >= m_limit) {
            truncated = true;
            break;
        }
        const Entry& entry = folder.entries[folder.next++];
        const QString name = QFile::decodeName(entry.name);
        if (name.toLower().contains(m_query))
            results.append(searchEntry(folder, entry, name));
        ++examined;
        if (!entry.isDirectory)
            continue;
        // Contents come right after their folder, before its next sibling.
        Folder inner{child(folder.path, entry.name), child(folder.text, name), {}, 0};
        if (readFolder(inner.path, false, std::size_t(examinedCap - examined) + 1, inner.entries))
            walk.push_back(std::move(inner));
    }
    return {
        {QStringLiteral("root"), m_root},
        {QStringLiteral("results"), results},
        {QStringLiteral("truncated"), truncated},
    };
}
