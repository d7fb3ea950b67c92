#include "ClipboardPersistence.h"

#include "Database/DatabasePool.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/UUIDString.h"
#include "Platform/Clock.h"
#include "Platform/FileSystemError.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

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

void removeEntry(const QFileInfo& entry)
{
    // A link is removed itself, never what it points to.
    if (entry.isSymLink() || !entry.isDir())
        QFile::remove(entry.absoluteFilePath());
    else
        QDir(entry.absoluteFilePath()).removeRecursively();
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

QString ClipboardPersistence::saveImageToFile(const QImage& image, const QUuid& itemId)
{
    const QString folder = imagesDirectory();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("The folder could not be created."), folder);

    const QString fileName = UUIDString::string(itemId) + QStringLiteral(".png");
    const QString path = QDir(folder).absoluteFilePath(fileName);
    if (QFileInfo::exists(path))
        return path;

    const std::optional<QByteArray> data = pngData(image);
    if (!data)
        throw ClipboardPersistenceError(ClipboardPersistenceError::invalidContent);
    if (data->size() > maxImageBytes)
        throw ClipboardPersistenceError(ClipboardPersistenceError::imageTooLarge);

    // Written to a temporary file and renamed into place: a file that exists is
    // never rewritten, so a half-written one (disk full, crash) must never
    // appear under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(file.errorString(), path);
    if (file.write(*data) != data->size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(reason, path);
    }
    if (!file.commit())
        throw FileSystemError(file.errorString(), path);

    LOG(QStringLiteral("Saved image file: %1 (%2 bytes)").arg(fileName).arg(data->size()));
    return path;
}

void ClipboardPersistence::cleanupOrphanedImages(const QSet<QString>& validPaths, std::optional<QDateTime> queryBegan)
{
    const QDateTime began = queryBegan.value_or(Clock::now());
    const QDir folder(imagesDirectory());
    if (!folder.exists())
        return;
    const QFileInfoList entries
        = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);

    if (validPaths.isEmpty()) {
        LOG(QStringLiteral("Skipping image cleanup: valid set is empty (refusing to delete all)"));
        return;
    }

    QSet<QString> keep;
    for (const QString& path : validPaths)
        keep.insert(lastPathComponent(path));

    const qint64 beganMs = began.toMSecsSinceEpoch();
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (keep.contains(name))
            continue;
        // Saved after the paths were read: its event may not have been visible
        // to the query yet.
        if (entry.lastModified().toMSecsSinceEpoch() >= beganMs)
            continue;
        removeEntry(entry);
        LOG(QStringLiteral("Cleaned up orphaned image: ") + name);
    }
}

void ClipboardPersistence::cleanupOrphanedImages(DatabasePool& pool)
{
    const QDateTime queryBegan = Clock::now();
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
    cleanupOrphanedImages(paths, queryBegan);
}
