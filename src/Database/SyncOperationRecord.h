#pragma once

#include "Database.h"
#include "SyncOperation.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

// A row of the older sync queue table `syncOperation`. The import of older
// JSON stores writes these rows; the sync queue drains them oldest first and
// deletes each row, then its file copy. An operation's bytes live in a file
// of the "sync_files" folder named by the operation's id, referred to by
// absolute path.
struct SyncOperationRecord {
    QString id;
    QString action;
    QString itemId;
    std::optional<QString> payloadJSON;
    std::optional<QString> filePath;
    std::optional<QString> filename;
    std::optional<QString> mimeType;
    QDateTime createdAt;

    SyncOperationRecord() = default;
    // Builds the row for an operation. Bytes (at least one) are written to
    // the file copy first; folder and write failures are ignored, and the row
    // still names the file it meant to write.
    explicit SyncOperationRecord(const SyncOperation& operation);

    // The operation the row stands for; nothing when an id is not a UUID or
    // the action is not one of the four. An undecodable payload or an
    // unreadable file copy only leaves that field absent.
    std::optional<SyncOperation> toSyncOperation() const;
    // Deletes the file copy, if any; never fails.
    void removeFileCopy() const;

    // Every row, oldest first.
    static std::vector<SyncOperationRecord> fetchAllOrdered(Database& db);
    // Application Support/Quarvelline/sync_files.
    static QString syncFilesDirectory();

    static QString databaseTableName() { return QStringLiteral("syncOperation"); }
    static QStringList primaryKeyColumns() { return {QStringLiteral("id")}; }
    QVariantMap encode() const;
    static SyncOperationRecord decode(const Row& row);

    bool operator==(const SyncOperationRecord& other) const = default;
};
