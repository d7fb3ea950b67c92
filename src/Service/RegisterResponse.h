#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The reply of a registration. Both fields required texts.
struct RegisterResponse {
    QString username;
    QString email;

    static std::optional<RegisterResponse> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;

    bool operator==(const RegisterResponse& other) const = default;
};
