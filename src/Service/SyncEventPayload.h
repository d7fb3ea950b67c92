#pragma once

#include "Database/AnyCodable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// An event as this device sends it, inside the payload of "event_upsert"
// envelopes, bootstrap pages and media envelopes. EventConversion builds it
// from a local row.
struct SyncEventPayload {
    QString id;
    QString channel;
    QString type;
    QString sourceDevice;
    QString sourcePlugin;
    QString author;
    QString contentType;
    std::optional<QString> content;
    AnyCodableMap metadata;
    std::optional<QString> parentId;
    bool isDeleted = false;
    bool encrypted = false;
    // UTC, whole seconds, "Z" (ServerDate::format).
    QString createdAt;

    // Every key is required but "content" and "parent_id".
    static std::optional<SyncEventPayload> fromJson(const QJsonObject& object);
    // "content" and "parent_id" are left out when absent, never null; there
    // is no "updated_at", "file_url" or "thumbnail_url".
    QJsonObject toJson() const;

    bool operator==(const SyncEventPayload& other) const = default;
};
