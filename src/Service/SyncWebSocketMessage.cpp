/*
 * Converts the older {action, item} message, with SyncItem reading and writing the inner object.
 */
#include "SyncWebSocketMessage.h"

#include "Database/JSONFieldReader.h"

std::optional<SyncWebSocketMessage> SyncWebSocketMessage::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    const QString action = reader.text(QLatin1StringView("action"));
    const QJsonObject itemObject = reader.object(QLatin1StringView("item"));
    // Checked before the item is read, so a message such as {"action": "create"} ends here.
    if (!reader.ok())
        return std::nullopt;
    // The item is judged by its own rules; one bad field in it rejects the whole message.
    std::optional<SyncItem> item = SyncItem::fromJson(itemObject);
    if (!item)
        return std::nullopt;
    return SyncWebSocketMessage{action, std::move(*item)};
}

std::optional<SyncWebSocketMessage> SyncWebSocketMessage::fromJsonData(const QByteArray& data)
{
    return JSONFieldReader::decode<SyncWebSocketMessage>(data);
}

QJsonObject SyncWebSocketMessage::toJson() const
{
    return {{QStringLiteral("action"), action}, {QStringLiteral("item"), item.toJson()}};
}
