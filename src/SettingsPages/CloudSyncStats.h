#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QJsonObject>
#include <QString>
#include <vector>

// The library statistics the account page shows: counts of the history
// (text and image items) and of the favourites, and the bytes the history
// holds: its texts in UTF-8 and its image files as the file system sizes
// them. Favourites are counted, never sized.
class CloudSyncStats {
public:
    qint64 totalItems = 0;
    qint64 favorites = 0;
    qint64 text = 0;
    qint64 images = 0;
    qint64 totalBytes = 0;

    // `imagesFolder` holds "<ID>.png" for an image item without a path of
    // its own; a file that is missing or unreadable adds no bytes.
    static CloudSyncStats of(const std::vector<ClipboardItemPtr>& history, qsizetype favoritesCount,
                             const QString& imagesFolder);
    // The folder "Quarvelline/images" under Application Support.
    static QString defaultImagesFolder();
    // {totalItems, favorites, text, images, totalBytes}
    QJsonObject toJson() const;
};
