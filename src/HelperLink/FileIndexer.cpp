/*
 * Finds the folders worth watching and stores the installed applications as file rows.
 * detectDirectories joins the user's standard folders with project folders found by a
 * depth-limited search below home, and keeps the list in monitoredDirectories, which
 * addMonitoredDirectory extends. indexApplications is independent of that list: it gathers a row
 * for each desktop entry, then writes them in one go through pool().
 */
#include "FileIndexer.h"

#include "Database/DatabaseManager.h"
#include "Database/FileRecord.h"
#include "Platform/Clock.h"
#include "Platform/DesktopEntry.h"
#include "Platform/SystemLog.h"
#include "Platform/UUIDString.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimeZone>
#include <sys/stat.h>
#include <vector>

namespace {

// Avoids a double slash after a root folder: "/" and "home" give "/home", "/home" and "a" give
// "/home/a".
QString joinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Every name directly inside the folder, hidden ones included, in the order
// the file system lists them; empty when the folder cannot be listed.
QStringList namesInside(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Unsorted);
}

// The item's own modification time (not a link target's), else now.
QDateTime modificationDate(const QString& path)
{
    struct stat attributes {};
    if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
        return Clock::now();
    // Seconds are widened before the multiplication so a 32-bit time cannot overflow, and
    // nanoseconds are cut to whole milliseconds: 12 s and 345,678,900 ns give 12345.
    return QDateTime::fromMSecsSinceEpoch(qint64(attributes.st_mtim.tv_sec) * 1000 + attributes.st_mtim.tv_nsec / 1'000'000,
                                          QTimeZone::utc());
}

// The first folder of that kind the system names for the user, whether or
// not it exists.
void appendStandardFolder(QStringList& folders, QStandardPaths::StandardLocation location)
{
    const QStringList listed = QStandardPaths::standardLocations(location);
    if (!listed.isEmpty() && !listed.first().isEmpty())
        folders << listed.first();
}

} // namespace

FileIndexer& FileIndexer::shared()
{
    // Created on first use and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static auto* instance = new FileIndexer;
    return *instance;
}

FileIndexer::FileIndexer(DatabasePool* pool) : m_pool(pool) {}

// A pool given to the constructor wins and must outlive the indexer. Otherwise the shared one is
// looked up at each call, so constructing an indexer does not touch DatabaseManager.
DatabasePool& FileIndexer::pool() const
{
    return m_pool ? *m_pool : DatabaseManager::shared().dbPool();
}

QStringList FileIndexer::detectDirectories()
{
    QStringList folders;
    appendStandardFolder(folders, QStandardPaths::DocumentsLocation);
    appendStandardFolder(folders, QStandardPaths::DownloadLocation);
    appendStandardFolder(folders, QStandardPaths::DesktopLocation);
    folders << findProjectDirectories(QDir::homePath(), 0, projectSearchMaxDepth);
    // Replaces the list rather than extending it, so folders added by addMonitoredDirectory have
    // to be added after this call to remain.
    monitoredDirectories = folders;
    return folders;
}

QStringList FileIndexer::findProjectDirectories(const QString& path, int depth, int maxDepth) const
{
    // Depth counts the levels already descended: with a maxDepth of 2, the folders inside the
    // starting one and those inside them are tested, and nothing deeper.
    if (depth >= maxDepth)
        return {};
    QStringList projects;
    for (const QString& name : namesInside(path)) {
        // namesInside lists hidden entries too; skipping them here keeps the search out of
        // settings and cache folders.
        if (name.startsWith(u'.'))
            continue;
        const QString full = joinPath(path, name);
        // isDir follows links, so a linked folder is searched as well. The depth limit is what
        // ends a loop of links.
        if (!QFileInfo(full).isDir())
            continue;
        const bool isProject = std::any_of(projectMarkers.begin(), projectMarkers.end(), [&](const QString& marker) {
            return QFileInfo::exists(joinPath(full, marker));
        });
        // A project is not searched further, so a project nested inside another is not listed on
        // its own.
        if (isProject)
            projects << full;
        else
            projects << findProjectDirectories(full, depth + 1, maxDepth);
    }
    return projects;
}

void FileIndexer::indexApplications()
{
    // Rows are gathered first, so reading entries and file times does not happen inside the
    // database write.
    std::vector<FileRecord> rows;
    for (const DesktopEntry& application : DesktopEntry::installedApplications()) {
        const QDateTime modified = modificationDate(application.path);
        FileRecord row;
        // A new id on every run, so it does not identify an application from one run to the next.
        row.id = UUIDString::newString();
        // The entry file is the application: opening it starts it.
        row.path = application.path;
        row.name = application.name;
        row.ext = QStringLiteral("app");
        row.size = 0;
        row.type = QStringLiteral("app");
        row.accessCount = 0;
        // The entry file's modification time stands in for the last access too.
        row.lastAccessed = modified;
        row.lastModified = modified;
        row.isNew = false;
        row.isFavorite = false;
        row.monitoredDirectory = application.folder;
        rows.push_back(std::move(row));
    }

    // One write covers all rows. A DatabaseError is logged and goes no further, so callers do not
    // see it.
    try {
        pool().write([&](Database& db) {
            for (const FileRecord& row : rows)
                FileRecord::upsert(db, row);
        });
    } catch (const DatabaseError& error) {
        SystemLog::write(QStringLiteral("[FileIndexer] Error indexing apps: ") + error.localizedDescription());
    }
    SystemLog::write(QStringLiteral("[FileIndexer] Indexed %1 applications").arg(rows.size()));
}

void FileIndexer::addMonitoredDirectory(const QString& path)
{
    // Compares the exact text, so "/a" and "/a/" count as two folders.
    if (!monitoredDirectories.contains(path))
        monitoredDirectories << path;
}
