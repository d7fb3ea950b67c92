/*
 * Converts one envelope between its fields and a flat JSON record in which the payload object
 * travels as text. fromJson undoes what toJson writes, so key names and the payload's text form
 * must change in both together.
 */
#include "MailboxEnvelope.h"

#include "Database/JSONFieldReader.h"

#include <QJsonArray>
#include <QJsonDocument>

std::optional<MailboxEnvelope> MailboxEnvelope::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    MailboxEnvelope envelope;
    envelope.id = reader.text(QLatin1StringView("id"));
    envelope.kind = reader.text(QLatin1StringView("kind"));
    envelope.channel = reader.text(QLatin1StringView("channel"));
    const QString payloadText = reader.text(QLatin1StringView("payload"));
    envelope.recipientDeviceId = reader.text(QLatin1StringView("recipient_device_id"));
    if (!reader.ok())
        return std::nullopt;
    // Qt reads only objects and arrays at the top level; inside an array a
    // lone number, text or null is JSON too.
    QJsonParseError error;
    // The size test refuses texts that only the brackets make valid: an empty one gives [] with 0
    // elements and "1,2" gives [1,2] with 2, while "5" gives one element and passes.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + payloadText.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || wrapped.array().size() != 1)
        return std::nullopt;
    envelope.payload = wrapped.array().first().toObject();
    return envelope;
}

QJsonObject MailboxEnvelope::toJson() const
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("channel"), channel},
            {QStringLiteral("payload"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))},
            {QStringLiteral("recipient_device_id"), recipientDeviceId}};
}
