#pragma once

#include "Database/AnyCodable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// An event as another device or the service delivers it: the payload of an
// "event_upsert" envelope or of a channel "event:change" message.
// EventConversion turns it into a local row.
struct SyncEvent {
    QString id;
    QString channel;
    QString type;
    QString sourceDevice;
    QString sourcePlugin;
    QString author;
    QString contentType;
    std::optional<QString> content;
    std::optional<QString> fileUrl;
    std::optional<QString> thumbnailUrl;
    AnyCodableMap metadata;
    std::optional<QString> parentId;
    bool isDeleted = false;
    // Missing or null reads as false.
    bool encrypted = false;
    // ISO 8601 texts as received; parseServerDate reads them.
    QString createdAt;
    QString updatedAt;

    // Nothing when a required field is missing, null or of another kind
    // ("metadata" must be an object, possibly empty); extra keys are ignored.
    static std::optional<SyncEvent> fromJson(const QJsonObject& object);
    static std::optional<SyncEvent> fromJsonData(const QByteArray& data);
    // Absent optional fields are left out; "encrypted" is always written.
    QJsonObject toJson() const;

    bool operator==(const SyncEvent& other) const = default;
};
