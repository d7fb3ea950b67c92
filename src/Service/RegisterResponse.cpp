/*
 * Converts a registration reply between JSON and its struct under the same two keys; reading gives
 * none once the reader reports a field it couldn't take.
 */
#include "RegisterResponse.h"

#include "Database/JSONFieldReader.h"

std::optional<RegisterResponse> RegisterResponse::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    RegisterResponse response{reader.text(QLatin1StringView("username")), reader.text(QLatin1StringView("email"))};
    if (!reader.ok())
        return std::nullopt;
    return response;
}

QJsonObject RegisterResponse::toJson() const
{
    return {{QStringLiteral("username"), username}, {QStringLiteral("email"), email}};
}
