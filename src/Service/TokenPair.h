#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// The reply of a login: the access and refresh tokens. Both required texts.
// The session moves them into its own keeping at once.
struct TokenPair {
    QString access;
    QString refresh;

    static std::optional<TokenPair> fromJson(const QJsonObject& object);
    QJsonObject toJson() const;

    bool operator==(const TokenPair& other) const = default;
};
