/*
 * Converts the older channel item between JSON and SyncItem, field by field. Both directions spell
 * out the same thirteen keys, so a field added to one must be added to the other.
 */
#include "SyncItem.h"

#include "Database/JSONFieldReader.h"
#include "Platform/UUIDString.h"

std::optional<SyncItem> SyncItem::fromJson(const QJsonObject& object)
{
    // The reader remembers a failed read, so the fields can be filled in a row and judged once at
    // the end; until then the item may hold unusable values.
    JSONFieldReader reader(object);
    SyncItem item;
    item.id = reader.uuid(QLatin1StringView("id"));
    item.type = reader.text(QLatin1StringView("type"));
    item.contentText = reader.optionalText(QLatin1StringView("content_text"));
    item.fileUrl = reader.optionalText(QLatin1StringView("file_url"));
    item.thumbnailUrl = reader.optionalText(QLatin1StringView("thumbnail_url"));
    item.metadata = reader.anyMap(QLatin1StringView("metadata"));
    item.name = reader.optionalText(QLatin1StringView("name"));
    item.isFavorite = reader.flag(QLatin1StringView("is_favorite"));
    item.isDeleted = reader.flag(QLatin1StringView("is_deleted"));
    item.deviceId = reader.optionalText(QLatin1StringView("device_id"));
    item.syncVersion = reader.integer(QLatin1StringView("sync_version"));
    item.createdAt = reader.text(QLatin1StringView("created_at"));
    item.updatedAt = reader.text(QLatin1StringView("updated_at"));
    if (!reader.ok())
        return std::nullopt;
    return item;
}

// Absent optional texts add no key, while the required fields are written whatever their value,
// since fromJson() refuses an object that lacks one of them.
QJsonObject SyncItem::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), UUIDString::string(id));
    object.insert(QStringLiteral("type"), type);
    JSONFieldReader::insertOptional(object, QLatin1StringView("content_text"), contentText);
    JSONFieldReader::insertOptional(object, QLatin1StringView("file_url"), fileUrl);
    JSONFieldReader::insertOptional(object, QLatin1StringView("thumbnail_url"), thumbnailUrl);
    // Written even when the map is empty, because "metadata" is required on reading.
    object.insert(QStringLiteral("metadata"), AnyCodable::mapToJson(metadata));
    JSONFieldReader::insertOptional(object, QLatin1StringView("name"), name);
    object.insert(QStringLiteral("is_favorite"), isFavorite);
    object.insert(QStringLiteral("is_deleted"), isDeleted);
    JSONFieldReader::insertOptional(object, QLatin1StringView("device_id"), deviceId);
    object.insert(QStringLiteral("sync_version"), syncVersion);
    object.insert(QStringLiteral("created_at"), createdAt);
    object.insert(QStringLiteral("updated_at"), updatedAt);
    return object;
}
