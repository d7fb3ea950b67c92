/*
 * Walks the history once to count its items and add up their bytes, then shapes the totals as the
 * JSON object the page receives.
 */
#include "CloudSyncStats.h"

#include "Platform/AppPaths.h"

#include <QDir>
#include <QFileInfo>

CloudSyncStats CloudSyncStats::of(const std::vector<ClipboardItemPtr>& history, qsizetype favoritesCount,
                                  const QString& imagesFolder)
{
    CloudSyncStats stats;
    // Null entries are skipped by the loop but counted here: a list of three with one null gives
    // totalItems 3, while text and images add up to 2.
    stats.totalItems = qint64(history.size());
    stats.favorites = favoritesCount;
    for (const ClipboardItemPtr& item : history) {
        if (!item)
            continue;
        // Whatever is not an image counts as text, even when its held content is no string and so
        // adds no bytes.
        if (item->type != ClipboardItemType::image) {
            ++stats.text;
            // Only the held content: an item's content() may read files.
            if (item->_content.typeId() == QMetaType::QString)
                stats.totalBytes += item->_content.toString().toUtf8().size();
            continue;
        }
        ++stats.images;
        QString path;
        // A recorded path wins even if its file is gone; the folder is tried only for items
        // without a path.
        if (item->_imagePath) {
            path = *item->_imagePath;
        } else {
            const QString byId = QDir(imagesFolder).filePath(item->idString() + QStringLiteral(".png"));
            // The item already counts as an image at this point; only its bytes are left out.
            if (!QFileInfo::exists(byId))
                continue;
            path = byId;
        }
        const QFileInfo file(path);
        if (file.exists())
            stats.totalBytes += file.size();
    }
    return stats;
}

QString CloudSyncStats::defaultImagesFolder()
{
    return QDir(AppPaths::applicationSupportDirectory()).filePath(QStringLiteral("images"));
}

QJsonObject CloudSyncStats::toJson() const
{
    return QJsonObject{{QStringLiteral("totalItems"), totalItems},
                       {QStringLiteral("favorites"), favorites},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("images"), images},
                       {QStringLiteral("totalBytes"), totalBytes}};
}
