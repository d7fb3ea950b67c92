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
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The error of the system call that just failed, with errno kept: callers
// tell a full disk by it.
FileSystemError systemError(const QString& path)
{
    const int number = errno;
    return FileSystemError(QString::fromLocal8Bit(std::strerror(number)), path, number);
}

// Writes `data` to a new file beside `path` and renames it into place, so a
// half-written file (disk full, crash) never appears under the final name.
// Plain system calls rather than QSaveFile: its errors carry no errno. On
// failure nothing is left behind.
void writeFileOnce(const QByteArray& data, const QString& path)
{
    const QByteArray finalName = QFile::encodeName(path);
    QByteArray temporaryName;
    int descriptor = -1;
    for (int attempt = 0; descriptor < 0 && attempt < 8; ++attempt) {
        temporaryName = finalName + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        descriptor = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST)
            break;
    }
    if (descriptor < 0)
        throw systemError(path);

    const auto fail = [&] {
        const FileSystemError error = systemError(path);
        if (descriptor >= 0)
            ::close(descriptor);
        ::unlink(temporaryName.constData());
        throw error;
    };
    for (qsizetype written = 0; written < data.size();) {
        const ssize_t put = ::write(descriptor, data.constData() + written, size_t(data.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail();
        written += put;
    }
    if (::fdatasync(descriptor) != 0)
        fail();
    const int closed = ::close(descriptor);
    descriptor = -1;
    if (closed != 0)
        fail();
    if (::rename(temporaryName.constData(), finalName.constData()) != 0)
        fail();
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

    writeFileOnce(png, path);
    LOG(QStringLiteral("Saved image file: %1 (%2 bytes)").arg(QFileInfo(path).fileName()).arg(png.size()));
    return path;
}

std::unique_ptr<QFile> ClipboardPersistence::openImageFile(const std::optional<QString>& contentPath)
{
    if (!contentPath || !QDir::isAbsolutePath(*contentPath))
        return nullptr;
    const QString folder = QFileInfo(imagesDirectory()).canonicalFilePath();
    const QString resolved = QFileInfo(*contentPath).canonicalFilePath();
    if (folder.isEmpty() || resolved.isEmpty() || !resolved.startsWith(folder + u'/'))
        return nullptr;
    // The resolved path is opened without following a link put there since,
    // and must still be a regular file once open (no FIFO, no device).
    const int descriptor = ::open(QFile::encodeName(resolved).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return nullptr;
    return file;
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
    try {
        // Read and removals under the one writer: no row can name a file
        // between the read of the stored paths and that file's removal.
        // Nothing is written; the removals take milliseconds.
        pool.write([&](Database& db) {
            QSet<QString> paths;
            const auto rows = db.fetchAll(QStringLiteral(
                "SELECT contentPath FROM event WHERE channel = 'clipboard.items' AND contentPath IS NOT NULL"));
            for (const Row& row : rows)
                paths.insert(row.text(QStringLiteral("contentPath")));
            if (queryBegan)
                cleanupOrphanedImages(paths, queryBegan);
        });
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("Failed to query image paths for cleanup: ") + error.localizedDescription());
    }
}
