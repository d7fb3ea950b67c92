#pragma once

#include "Database.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

// One row of `fileAccess`, the file index: a file, folder or application the
// application knows of, with how often and when the user last used it.
// Every operation runs inside the caller's pool access and uses its
// connection, so several writes in one closure commit or roll back together;
// database errors pass through to the caller.
struct FileRecord {
    QString id;
    QString path;
    QString name;
    QString ext;
    qint64 size = 0;
    QString type;
    qint64 accessCount = 1;
    QDateTime lastAccessed;
    QDateTime lastModified;
    bool isNew = false;
    bool isFavorite = false;
    QString monitoredDirectory;

    static QString databaseTableName() { return QStringLiteral("fileAccess"); }
    static QStringList primaryKeyColumns() { return {QStringLiteral("id")}; }
    QVariantMap encode() const;
    static FileRecord decode(const Row& row);

    // The row with exactly this path.
    static std::optional<FileRecord> fetchByPath(Database& db, const QString& path);

    // Inserts the record, or refreshes the attributes of the row with its
    // path while keeping that row's id, use and marks.
    static void upsert(Database& db, const FileRecord& record);
    // Counts one use of the item now; makes its row from the file system when
    // it has none. A path with no row and nothing on disk writes nothing.
    static void recordAccess(Database& db, const QString& path);
    // Merges what the helper reported; a reported use count or last-use date
    // never lowers what the index already holds.
    static void mergeScanResult(Database& db, const FileRecord& record, const std::optional<QDateTime>& lastUsed,
                                const std::optional<qint64>& useCount);

    // A negative limit means no limit.
    static std::vector<FileRecord> fetchRecent(Database& db, int limit);
    static std::vector<FileRecord> fetchFrequent(Database& db, int limit);
    static std::vector<FileRecord> fetchFavorites(Database& db, int limit);
    // Items modified within the last day (strictly), newest first.
    static std::vector<FileRecord> fetchRecentlyModified(Database& db);
    // Items whose name or path contains the text (ASCII case ignored): names
    // starting with it first, then applications, then more used, then more
    // recent.
    static std::vector<FileRecord> search(Database& db, const QString& query, int limit);

    static constexpr qint64 recentlyModifiedWindowSeconds = 86400;

    bool operator==(const FileRecord& other) const = default;
};
