#include "SyncItemPayload.h"

#include "Platform/UUIDString.h"

#include <QJsonDocument>

namespace {

// An optional text: missing or null is absent; another kind is a failure.
bool readOptionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

} // namespace

std::optional<SyncItemPayload> SyncItemPayload::fromJson(const QJsonObject& object)
{
    SyncItemPayload payload;

    const QJsonValue id = object.value(QLatin1String("id"));
    if (!id.isString())
        return std::nullopt;
    const auto uuid = UUIDString::parse(id.toString());
    if (!uuid)
        return std::nullopt;
    payload.id = *uuid;

    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return std::nullopt;
    payload.type = type.toString();

    if (!readOptionalText(object, QStringLiteral("content_text"), payload.contentText))
        return std::nullopt;

    const QJsonValue metadata = object.value(QLatin1String("metadata"));
    if (!metadata.isObject())
        return std::nullopt;
    const QJsonObject metadataObject = metadata.toObject();
    for (auto it = metadataObject.begin(); it != metadataObject.end(); ++it)
        payload.metadata.insert(it.key(), AnyCodable::fromJson(it.value()));

    if (!readOptionalText(object, QStringLiteral("name"), payload.name))
        return std::nullopt;

    const QJsonValue isFavorite = object.value(QLatin1String("is_favorite"));
    const QJsonValue isDeleted = object.value(QLatin1String("is_deleted"));
    if (!isFavorite.isBool() || !isDeleted.isBool())
        return std::nullopt;
    payload.isFavorite = isFavorite.toBool();
    payload.isDeleted = isDeleted.toBool();

    const QJsonValue deviceId = object.value(QLatin1String("device_id"));
    if (!deviceId.isString())
        return std::nullopt;
    payload.deviceId = deviceId.toString();

    if (!readOptionalText(object, QStringLiteral("created_at"), payload.createdAt))
        return std::nullopt;
    return payload;
}

std::optional<SyncItemPayload> SyncItemPayload::fromJsonData(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}

QJsonObject SyncItemPayload::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), UUIDString::string(id));
    object.insert(QStringLiteral("type"), type);
    if (contentText)
        object.insert(QStringLiteral("content_text"), *contentText);
    QJsonObject metadataObject;
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        metadataObject.insert(it.key(), it.value().toJson());
    object.insert(QStringLiteral("metadata"), metadataObject);
    if (name)
        object.insert(QStringLiteral("name"), *name);
    object.insert(QStringLiteral("is_favorite"), isFavorite);
    object.insert(QStringLiteral("is_deleted"), isDeleted);
    object.insert(QStringLiteral("device_id"), deviceId);
    if (createdAt)
        object.insert(QStringLiteral("created_at"), *createdAt);
    return object;
}

QByteArray SyncItemPayload::toJsonData() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}
