/*
 * Converts an outgoing event between JSON and SyncEventPayload, leaving all but the reading of
 * "encrypted" to WireEventFields.
 */
#include "SyncEventPayload.h"

#include "WireEventFields.h"

std::optional<SyncEventPayload> SyncEventPayload::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    SyncEventPayload payload;
    WireEventFields::read(reader, payload);
    // Read as a required flag, whereas SyncEvent falls back to false.
    payload.encrypted = reader.flag(QLatin1StringView("encrypted"));
    if (!reader.ok())
        return std::nullopt;
    return payload;
}

QJsonObject SyncEventPayload::toJson() const
{
    return WireEventFields::write(*this);
}
