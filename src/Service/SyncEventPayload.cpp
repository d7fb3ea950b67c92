#include "SyncEventPayload.h"

#include "Database/JSONFieldReader.h"

std::optional<SyncEventPayload> SyncEventPayload::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    SyncEventPayload payload;
    payload.id = reader.text(QLatin1StringView("id"));
    payload.channel = reader.text(QLatin1StringView("channel"));
    payload.type = reader.text(QLatin1StringView("type"));
    payload.sourceDevice = reader.text(QLatin1StringView("source_device"));
    payload.sourcePlugin = reader.text(QLatin1StringView("source_plugin"));
    payload.author = reader.text(QLatin1StringView("author"));
    payload.contentType = reader.text(QLatin1StringView("content_type"));
    payload.content = reader.optionalText(QLatin1StringView("content"));
    payload.metadata = reader.anyMap(QLatin1StringView("metadata"));
    payload.parentId = reader.optionalText(QLatin1StringView("parent_id"));
    payload.isDeleted = reader.flag(QLatin1StringView("is_deleted"));
    payload.encrypted = reader.flag(QLatin1StringView("encrypted"));
    payload.createdAt = reader.text(QLatin1StringView("created_at"));
    if (!reader.ok())
        return std::nullopt;
    return payload;
}

QJsonObject SyncEventPayload::toJson() const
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
    object.insert(QStringLiteral("metadata"), AnyCodable::mapToJson(metadata));
    JSONFieldReader::insertOptional(object, QLatin1StringView("parent_id"), parentId);
    object.insert(QStringLiteral("is_deleted"), isDeleted);
    object.insert(QStringLiteral("encrypted"), encrypted);
    object.insert(QStringLiteral("created_at"), createdAt);
    return object;
}
