/*
 * Carries a sync operation into a database row and back, keeping its bytes in a file beside the
 * database. The constructor flattens ids, action and payload to text and writes the file;
 * toSyncOperation parses the text and reads the file again. encode and decode are the row side,
 * used by the Records templates. Row and file have separate lives: deleting the row leaves the
 * file until removeFileCopy is called.
 */
#include "SyncOperationRecord.h"

#include "DatabaseDate.h"
#include "Platform/AppPaths.h"
#include "Platform/UUIDString.h"
#include "RecordMapping.h"

#include <QDir>
#include <QFile>

namespace {
// An absent text becomes an invalid QVariant, which stands for NULL, and Row::optionalText turns
// that back into an absent one.
QVariant optionalValue(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}
} // namespace

QString SyncOperationRecord::syncFilesDirectory()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/sync_files");
}

SyncOperationRecord::SyncOperationRecord(const SyncOperation& operation)
{
    id = UUIDString::string(operation.id);
    action = SyncOperation::rawValue(operation.action);
    itemId = UUIDString::string(operation.itemId);
    createdAt = operation.createdAt;
    filename = operation.filename;
    mimeType = operation.mimeType;

    if (operation.payload)
        payloadJSON = QString::fromUtf8(operation.payload->toJsonData());

    // Empty bytes are treated like absent ones: no file is written and filePath stays unset, so
    // such an operation comes back without imageData.
    if (operation.imageData && !operation.imageData->isEmpty()) {
        const QString folder = syncFilesDirectory();
        // QFile does not create folders, so this must come before the open. It also succeeds when
        // the folder is already there.
        QDir().mkpath(folder);
        // The id is the file name, so building a record again for the same operation overwrites
        // its file; Truncate keeps no tail of a longer earlier one.
        const QString path = QDir(folder).absoluteFilePath(id);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(*operation.imageData);
        filePath = path;
    }
}

std::optional<SyncOperation> SyncOperationRecord::toSyncOperation() const
{
    // Ids and action are checked before anything else, so a row that fails returns before its file
    // is read.
    const auto parsedId = UUIDString::parse(id);
    if (!parsedId)
        return std::nullopt;
    const auto parsedItemId = UUIDString::parse(itemId);
    if (!parsedItemId)
        return std::nullopt;
    const auto parsedAction = SyncOperation::actionFromRawValue(action);
    if (!parsedAction)
        return std::nullopt;

    SyncOperation operation;
    operation.id = *parsedId;
    operation.itemId = *parsedItemId;
    operation.action = *parsedAction;
    if (payloadJSON)
        operation.payload = SyncItemPayload::fromJsonData(payloadJSON->toUtf8());
    if (filePath) {
        QFile file(*filePath);
        // If the file cannot be opened, imageData stays absent; a file that opens but is empty
        // gives present, empty bytes.
        if (file.open(QIODevice::ReadOnly))
            operation.imageData = file.readAll();
    }
    operation.filename = filename;
    operation.mimeType = mimeType;
    operation.createdAt = createdAt;
    return operation;
}

void SyncOperationRecord::removeFileCopy() const
{
    // QFile::remove reports a missing file by its return value, ignored here, so a second call
    // does no harm. filePath is kept as it was.
    if (filePath)
        QFile::remove(*filePath);
}

std::vector<SyncOperationRecord> SyncOperationRecord::fetchAllOrdered(Database& db)
{
    // createdAt is a text column, so this is text order. It is oldest first as long as
    // DatabaseDate::toText writes dates that sort by time.
    return Records::fetchAll<SyncOperationRecord>(db, {}, {}, QStringLiteral("createdAt ASC"));
}

QVariantMap SyncOperationRecord::encode() const
{
    // The keys are the column names and must match those decode reads. Absent fields are listed
    // too, so an update clears an old value to NULL instead of leaving it.
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("action"), action},
        {QStringLiteral("itemId"), itemId},
        {QStringLiteral("payloadJSON"), optionalValue(payloadJSON)},
        {QStringLiteral("filePath"), optionalValue(filePath)},
        {QStringLiteral("filename"), optionalValue(filename)},
        {QStringLiteral("mimeType"), optionalValue(mimeType)},
        {QStringLiteral("createdAt"), DatabaseDate::toText(createdAt)},
    };
}

SyncOperationRecord SyncOperationRecord::decode(const Row& row)
{
    SyncOperationRecord record;
    record.id = row.text(QStringLiteral("id"));
    record.action = row.text(QStringLiteral("action"));
    record.itemId = row.text(QStringLiteral("itemId"));
    record.payloadJSON = row.optionalText(QStringLiteral("payloadJSON"));
    record.filePath = row.optionalText(QStringLiteral("filePath"));
    record.filename = row.optionalText(QStringLiteral("filename"));
    record.mimeType = row.optionalText(QStringLiteral("mimeType"));
    record.createdAt = DatabaseDate::fromText(row.text(QStringLiteral("createdAt")));
    return record;
}
