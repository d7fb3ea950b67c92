#pragma once

#include "AnyCodable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

// The item payload of the older operation queue, as the service knows it.
// Keys are the service's snake_case names; absent optional fields are left
// out when writing, and a missing or mistyped required field makes the
// whole payload unreadable.
struct SyncItemPayload {
    QUuid id;
    QString type;
    std::optional<QString> contentText;
    AnyCodableMap metadata;
    std::optional<QString> name;
    bool isFavorite = false;
    bool isDeleted = false;
    QString deviceId;
    std::optional<QString> createdAt;

    static std::optional<SyncItemPayload> fromJson(const QJsonObject& object);
    // Parses the bytes as one JSON object first; anything else is unreadable.
    static std::optional<SyncItemPayload> fromJsonData(const QByteArray& data);
    QJsonObject toJson() const;
    QByteArray toJsonData() const;

    bool operator==(const SyncItemPayload& other) const = default;
};
