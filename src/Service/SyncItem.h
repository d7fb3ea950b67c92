#pragma once

#include "Database/AnyCodable.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

// An item of the older channel message form; read only inside a
// SyncWebSocketMessage, which the channel then ignores.
struct SyncItem {
    QUuid id;
    QString type;
    std::optional<QString> contentText;
    std::optional<QString> fileUrl;
    std::optional<QString> thumbnailUrl;
    AnyCodableMap metadata;
    std::optional<QString> name;
    bool isFavorite = false;
    bool isDeleted = false;
    std::optional<QString> deviceId;
    qint64 syncVersion = 0;
    QString createdAt;
    QString updatedAt;

    // Every field not optional above is required; "sync_version" must be an
    // integer.
    static std::optional<SyncItem> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;

    bool operator==(const SyncItem& other) const = default;
};
