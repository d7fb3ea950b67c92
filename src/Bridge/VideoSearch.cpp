#include "VideoSearch.h"

#include "Bridge/CallArguments.h"
#include "Bridge/FolderGrants.h"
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
    QString text;
    bool isDirectory = false;
    bool matches = false;
    // Known for the matching files that may still join the results.
    qint64 size = 0;
};

// One folder of the walk: its entries, read in one go so that no descriptor
// stays open while the walk is deeper down, and the next one to look at.
// `path` is where it lies below the checked location, `text` what the
// answer calls it (below the root as asked).
struct Folder {
    QByteArray path;
    QString text;
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Reads at most `budget` visible entries, in the file system's order, and
// notes which hold the query, with the size of the first `sizes` matching
// files (no more can join the results); false when the folder cannot be
// opened. It is
// opened only where no link leads (FolderGrants::openLocation): a link in
// the tree is listed, never entered, and a link put on the way since the
// check stops the walk there. Opening never blocks: a FIFO or a device is
// simply no folder.
bool readFolder(const QByteArray& path, const QString& query, std::size_t budget, qsizetype sizes,
                std::vector<Entry>& entries)
{
    const int descriptor = FolderGrants::openLocation(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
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
        Entry entry{QByteArray(item->d_name), QFile::decodeName(item->d_name)};
        entry.isDirectory = item->d_type == DT_DIR;
        entry.matches = entry.text.toLower().contains(query);
        // The item itself, through this descriptor, not a path again.
        const bool sized = entry.matches && !entry.isDirectory && sizes > 0;
        if (item->d_type == DT_UNKNOWN || sized) {
            struct stat info {};
            if (::fstatat(descriptor, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.isDirectory = S_ISDIR(info.st_mode);
                entry.size = entry.isDirectory ? 0 : qint64(info.st_size);
            }
        }
        if (entry.matches && !entry.isDirectory)
            --sizes;
        entries.push_back(std::move(entry));
    }
    ::closedir(folder);
    return true;
}

template <typename Text> Text child(const Text& folder, const Text& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QJsonObject searchEntry(const Folder& folder, const Entry& entry)
{
    return {
        {QStringLiteral("name"), entry.text},
        {QStringLiteral("path"), child(folder.text, entry.text)},
        {QStringLiteral("isDirectory"), entry.isDirectory},
        {QStringLiteral("ext"), entry.isDirectory ? QString() : FolderListing::extensionOf(entry.text)},
        {QStringLiteral("size"), entry.size},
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

QJsonObject VideoSearch::run(const QString& location) const
{
    QJsonArray results;
    bool truncated = false;
    int examined = 0;
    std::vector<Folder> walk;
    Folder root{QFile::encodeName(location), m_root, {}, 0};
    // One entry more than may be examined shows whether the walk was cut.
    if (!location.contains(QChar(0)) && readFolder(root.path, m_query, examinedCap + 1, m_limit, root.entries))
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
        if (entry.matches)
            results.append(searchEntry(folder, entry));
        ++examined;
        if (!entry.isDirectory)
            continue;
        // Contents come right after their folder, before its next sibling.
        Folder inner{child(folder.path, entry.name), child(folder.text, entry.text), {}, 0};
        if (readFolder(inner.path, m_query, std::size_t(examinedCap - examined) + 1, m_limit - results.size(),
                       inner.entries))
            walk.push_back(std::move(inner));
    }
    return {
        {QStringLiteral("root"), m_root},
        {QStringLiteral("results"), results},
        {QStringLiteral("truncated"), truncated},
    };
}
