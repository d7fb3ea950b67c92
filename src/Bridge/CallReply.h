#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>

// How a bridge call is answered: an error text or a result, either of which
// may be absent (a call may succeed with no result).
struct CallReply {
    std::optional<QString> error;
    std::optional<QJsonValue> result;

    static CallReply failure(const QString& text) { return {text, std::nullopt}; }
    static CallReply success(std::optional<QJsonValue> value) { return {std::nullopt, std::move(value)}; }
};
