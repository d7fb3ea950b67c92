#include "ClipboardPersistence.h"

#include "Database/DatabasePool.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/UUIDString.h"
#include "Platform/FileSystemError.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QTemporaryFile>

namespace {

// The last component of a path as a file manager names it: trailing
// separators do not count ("a/b/" gives "b").
QString lastPathComponent(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0 || trimmed.size() == 1)
        return trimmed;
    return trimmed.mid(slash + 1);
}

// Only files this application writes may go: "<UUID>.png" with the id in
// its canonical upper-case form, a regular file and not a link. Users link
// the images folder to other disks, and whatever else lives there is theirs.
bool isOurImageFile(const QFileInfo& entry)
{
    if (entry.isSymLink() || !entry.isFile())
        return false;
    const QString name = entry.fileName();
    if (!name.endsWith(QLatin1String(".png")))
        return false;
    const QString stem = name.chopped(4);
    const std::optional<QUuid> id = UUIDString::parse(stem);
    return id && UUIDString::string(*id) == stem;
}

// The file system's own "now" in the folder: the modification time of a file
// made there this moment. File times are stamped by the file system (a
// network disk has its own clock), so they are compared with this, never with
// the process's clock. Nothing when no file can be made there.
std::optional<QDateTime> fileSystemNow(const QString& folder)
{
    QTemporaryFile marker(folder + QStringLiteral("/.cleanup-XXXXXX"));
    if (!marker.open())
        return std::nullopt;
    const QDateTime stamped = QFileInfo(marker.fileName()).lastModified();
    if (!stamped.isValid())
        return std::nullopt;
    return stamped;
}

} // namespace

ClipboardPersistenceError::ClipboardPersistenceError(Code code) : m_code(code) {}

const char* ClipboardPersistenceError::what() const noexcept
{
    switch (m_code) {
    case invalidContent:
        return "invalidContent";
    case fileOperationFailed:
        return "fileOperationFailed";
    case imageTooLarge:
        return "imageTooLarge";
    }
    return "ClipboardPersistenceError";
}

QString ClipboardPersistence::imagesDirectory()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/images");
}

std::optional<QByteArray> ClipboardPersistence::pngData(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image) || data.isEmpty())
        return std::nullopt;
    return data;
}

// <images>/<ID>.png, with the folder made first.
QString ClipboardPersistence::imageFilePathCreatingFolder(const QUuid& itemId)
{
    const QString folder = imagesDirectory();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("The folder could not be created."), folder);
    return QDir(folder).absoluteFilePath(UUIDString::string(itemId) + QStringLiteral(".png"));
}

QString ClipboardPersistence::saveImageToFile(const QImage& image, const QUuid& itemId)
{
    const QString path = imageFilePathCreatingFolder(itemId);
    if (QFileInfo::exists(path))
        return path;
    const std::optional<QByteArray> data = pngData(image);
    if (!data)
        throw ClipboardPersistenceError(ClipboardPersistenceError::invalidContent);
    return savePngDataToFile(*data, itemId);
}

QString ClipboardPersistence::savePngDataToFile(const QByteArray& png, const QUuid& itemId)
{
    const QString path = imageFilePathCreatingFolder(itemId);
    if (QFileInfo::exists(path))
        return path;
    if (png.isEmpty())
        throw ClipboardPersistenceError(ClipboardPersistenceError::invalidContent);
    if (png.size() > maxImageBytes)
        throw ClipboardPersistenceError(ClipboardPersistenceError::imageTooLarge);

    // Written to a temporary file and renamed into place: a file that exists is
    // never rewritten, so a half-written one (disk full, crash) must never
    // appear under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(file.errorString(), path);
    if (file.write(png) != png.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(reason, path);
    }
    if (!file.commit())
        throw FileSystemError(file.errorString(), path);

    LOG(QStringLiteral("Saved image file: %1 (%2 bytes)").arg(QFileInfo(path).fileName()).arg(png.size()));
    return path;
}

void ClipboardPersistence::cleanupOrphanedImages(const QSet<QString>& validPaths, std::optional<QDateTime> queryBegan)
{
    const QDir folder(imagesDirectory());
    if (!folder.exists())
        return;
    const QFileInfoList entries
        = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);

    if (validPaths.isEmpty()) {
        LOG(QStringLiteral("Skipping image cleanup: valid set is empty (refusing to delete all)"));
        return;
    }
    if (!queryBegan)
        queryBegan = fileSystemNow(folder.absolutePath());
    // Without the file system's time no file can be told apart from one saved
    // a moment ago; better to keep everything until the next launch.
    if (!queryBegan)
        return;

    QSet<QString> keep;
    for (const QString& path : validPaths)
        keep.insert(lastPathComponent(path));

    const qint64 beganMs = queryBegan->toMSecsSinceEpoch();
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (keep.contains(name) || !isOurImageFile(entry))
            continue;
        // Saved after the paths were read: its event may not have been visible
        // to the query yet.
        if (entry.lastModified().toMSecsSinceEpoch() >= beganMs)
            continue;
        QFile::remove(entry.absoluteFilePath());
        LOG(QStringLiteral("Cleaned up orphaned image: ") + name);
    }
}

void ClipboardPersistence::cleanupOrphanedImages(DatabasePool& pool)
{
    // Taken before the read: a file stamped at or after this may belong to a
    // row the read could not see yet. No folder, nothing to clean up (the read
    // still runs, so a broken store is reported).
    const QString folder = imagesDirectory();
    std::optional<QDateTime> queryBegan;
    if (QFileInfo(folder).isDir()) {
        queryBegan = fileSystemNow(folder);
        if (!queryBegan) {
            LOG(QStringLiteral("Skipping image cleanup: the images folder is not writable"));
            return;
        }
    }
    QSet<QString> paths;
    try {
        paths = pool.read([](Database& db) {
            QSet<QString> found;
            const auto rows = db.fetchAll(QStringLiteral(
                "SELECT contentPath FROM event WHERE channel = 'clipboard.items' AND contentPath IS NOT NULL"));
            for (const Row& row : rows)
                found.insert(row.text(QStringLiteral("contentPath")));
            return found;
        });
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("Failed to query image paths for cleanup: ") + error.localizedDescription());
        return;
    }
    if (queryBegan)
        cleanupOrphanedImages(paths, queryBegan);
}
