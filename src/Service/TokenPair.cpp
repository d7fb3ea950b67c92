/*
 * Converts the login reply between JSON and TokenPair.
 */
#include "TokenPair.h"

#include "Database/JSONFieldReader.h"

std::optional<TokenPair> TokenPair::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    TokenPair pair{reader.text(QLatin1StringView("access")), reader.text(QLatin1StringView("refresh"))};
    // Both texts are read before this check, so a reply with only "access" yields no pair.
    if (!reader.ok())
        return std::nullopt;
    return pair;
}

QJsonObject TokenPair::toJson() const
{
    return {{QStringLiteral("access"), access}, {QStringLiteral("refresh"), refresh}};
}
