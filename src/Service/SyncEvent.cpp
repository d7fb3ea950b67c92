/*
 * Converts an incoming event between JSON and SyncEvent. The fields shared with SyncEventPayload
 * go through WireEventFields, and only the received extras are handled here.
 */
#include "SyncEvent.h"

#include "WireEventFields.h"

std::optional<SyncEvent> SyncEvent::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    SyncEvent event;
    WireEventFields::read(reader, event);
    event.fileUrl = reader.optionalText(QLatin1StringView("file_url"));
    event.thumbnailUrl = reader.optionalText(QLatin1StringView("thumbnail_url"));
    event.encrypted = reader.optionalFlag(QLatin1StringView("encrypted")).value_or(false);
    event.updatedAt = reader.text(QLatin1StringView("updated_at"));
    // One check after the last read covers the shared fields and the extras alike, so a
    // half-filled event never leaves this method.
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
    // The shared writer has to supply "encrypted", as nothing below adds it.
    QJsonObject object = WireEventFields::write(*this);
    JSONFieldReader::insertOptional(object, QLatin1StringView("file_url"), fileUrl);
    JSONFieldReader::insertOptional(object, QLatin1StringView("thumbnail_url"), thumbnailUrl);
    object.insert(QStringLiteral("updated_at"), updatedAt);
    return object;
}
