/*
 * Converts a payload to and from JSON under the same nine keys in both directions, so a key
 * changed in one has to change in the other. Reading sends every field through one JSONFieldReader
 * and judges the result once at the end; the byte versions wrap the object versions.
 */
#include "SyncItemPayload.h"

#include "JSONFieldReader.h"
#include "Platform/UUIDString.h"

#include <QJsonDocument>

std::optional<SyncItemPayload> SyncItemPayload::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    SyncItemPayload payload;
    payload.id = reader.uuid(QLatin1StringView("id"));
    payload.type = reader.text(QLatin1StringView("type"));
    payload.contentText = reader.optionalText(QLatin1StringView("content_text"));
    payload.metadata = reader.anyMap(QLatin1StringView("metadata"));
    payload.name = reader.optionalText(QLatin1StringView("name"));
    payload.isFavorite = reader.flag(QLatin1StringView("is_favorite"));
    payload.isDeleted = reader.flag(QLatin1StringView("is_deleted"));
    payload.deviceId = reader.text(QLatin1StringView("device_id"));
    payload.createdAt = reader.optionalText(QLatin1StringView("created_at"));
    // The reads above do not stop at a bad field, so the payload may be half filled until this
    // check. It must stay after the last read, or a later field's failure would go unnoticed.
    if (!reader.ok())
        return std::nullopt;
    return payload;
}

std::optional<SyncItemPayload> SyncItemPayload::fromJsonData(const QByteArray& data)
{
    return JSONFieldReader::decode<SyncItemPayload>(data);
}

QJsonObject SyncItemPayload::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), UUIDString::string(id));
    // Required fields are inserted unconditionally, so an empty one is still written as a key that
    // fromJson can find.
    object.insert(QStringLiteral("type"), type);
    JSONFieldReader::insertOptional(object, QLatin1StringView("content_text"), contentText);
    object.insert(QStringLiteral("metadata"), AnyCodable::mapToJson(metadata));
    JSONFieldReader::insertOptional(object, QLatin1StringView("name"), name);
    object.insert(QStringLiteral("is_favorite"), isFavorite);
    object.insert(QStringLiteral("is_deleted"), isDeleted);
    object.insert(QStringLiteral("device_id"), deviceId);
    JSONFieldReader::insertOptional(object, QLatin1StringView("created_at"), createdAt);
    return object;
}

QByteArray SyncItemPayload::toJsonData() const
{
    // Compact output has no line breaks or indentation. QJsonObject keeps its keys sorted, so they
    // do not come out in the order toJson() inserts them.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}
