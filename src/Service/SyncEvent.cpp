#include "SyncEvent.h"

#include "Database/JSONFieldReader.h"

std::optional<SyncEvent> SyncEvent::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    SyncEvent event;
    event.id = reader.text(QLatin1StringView("id"));
    event.channel = reader.text(QLatin1StringView("channel"));
    event.type = reader.text(QLatin1StringView("type"));
    event.sourceDevice = reader.text(QLatin1StringView("source_device"));
    event.sourcePlugin = reader.text(QLatin1StringView("source_plugin"));
    event.author = reader.text(QLatin1StringView("author"));
    event.contentType = reader.text(QLatin1StringView("content_type"));
    event.content = reader.optionalText(QLatin1StringView("content"));
    event.fileUrl = reader.optionalText(QLatin1StringView("file_url"));
    event.thumbnailUrl = reader.optionalText(QLatin1StringView("thumbnail_url"));
    event.metadata = reader.anyMap(QLatin1StringView("metadata"));
    event.parentId = reader.optionalText(QLatin1StringView("parent_id"));
    event.isDeleted = reader.flag(QLatin1StringView("is_deleted"));
    event.encrypted = reader.optionalFlag(QLatin1StringView("encrypted")).value_or(false);
    event.createdAt = reader.text(QLatin1StringView("created_at"));
    event.updatedAt = reader.text(QLatin1StringView("updated_at"));
    if (!reader.ok())
        return std::nullopt;
    return event;
}

std::optional<SyncEvent> SyncEvent::fromJsonData(const QByteArray& data)
{
    return JSONFieldReader::decode<SyncEvent>(data);
}

QJsonObject SyncEvent::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("channel"), channel);
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("source_device"), sourceDevice);
    object.insert(QStringLiteral("source_plugin"), sourcePlugin);
    object.insert(QStringLiteral("author"), author);
    object.insert(QStringLiteral("content_type"), contentType);
    JSONFieldReader::insertOptional(object, QLatin1StringView("content"), content);
    JSONFieldReader::insertOptional(object, QLatin1StringView("file_url"), fileUrl);
    JSONFieldReader::insertOptional(object, QLatin1StringView("thumbnail_url"), thumbnailUrl);
    object.insert(QStringLiteral("metadata"), AnyCodable::mapToJson(metadata));
    JSONFieldReader::insertOptional(object, QLatin1StringView("parent_id"), parentId);
    object.insert(QStringLiteral("is_deleted"), isDeleted);
    object.insert(QStringLiteral("encrypted"), encrypted);
    object.insert(QStringLiteral("created_at"), createdAt);
    object.insert(QStringLiteral("updated_at"), updatedAt);
    return object;
}
