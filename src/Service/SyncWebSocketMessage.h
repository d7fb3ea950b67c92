#pragma once

#include "SyncItem.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// The older channel message {"action", "item"}; the channel reads it only to
// recognise and ignore it.
struct SyncWebSocketMessage {
    QString action;
    SyncItem item;

    static std::optional<SyncWebSocketMessage> fromJson(const QJsonObject& object);
    static std::optional<SyncWebSocketMessage> fromJsonData(const QByteArray& data);
    QJsonObject toJson() const;

    bool operator==(const SyncWebSocketMessage& other) const = default;
};
