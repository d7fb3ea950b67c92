/*
 * Stamps the page's object with its plug-in id and derives the channel: plug-in `notes` with topic
 * `saved` gives `notes.saved`, with an empty topic `notes.message`.
 */
#include "BusEnvelope.h"

std::optional<BusEnvelope> BusEnvelope::from(const QJsonValue& body, const QString& pluginId)
{
    if (!body.isObject())
        return std::nullopt;
    QJsonObject envelope = body.toObject();
    envelope.insert(QStringLiteral("plugin"), pluginId);
    const QJsonValue topic = envelope.value(QStringLiteral("topic"));
    const QString channelTopic =
        topic.isString() && !topic.toString().isEmpty() ? topic.toString() : QStringLiteral("message");
    return BusEnvelope{std::move(envelope), pluginId + u'.' + channelTopic};
}
