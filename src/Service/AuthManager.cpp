#include "AuthManager.h"

#include "Platform/Base64.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace {

// The payload of a JWT: its second of exactly three non-empty pieces,
// base64url with its padding restored, a JSON object.
std::optional<QJsonObject> jwtPayload(const QString& token)
{
    const QStringList pieces = token.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    QString text = pieces.at(1);
    text.replace(u'-', u'+').replace(u'_', u'/');
    while (text.size() % 4 != 0)
        text.append(u'=');
    const std::optional<QByteArray> json = Base64::decode(text);
    if (!json)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*json);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

AuthManager& AuthManager::shared()
{
    static auto* instance = new AuthManager;
    return *instance;
}

std::optional<QString> AuthManager::accessToken() const
{
    std::lock_guard lock(m_lock);
    return m_accessToken;
}

std::optional<QString> AuthManager::refreshToken() const
{
    std::lock_guard lock(m_lock);
    return m_refreshToken;
}

void AuthManager::setTokens(std::optional<QString> accessToken, std::optional<QString> refreshToken)
{
    std::lock_guard lock(m_lock);
    m_accessToken = std::move(accessToken);
    m_refreshToken = std::move(refreshToken);
}

void AuthManager::clearTokens()
{
    setTokens(std::nullopt, std::nullopt);
}

std::optional<QJsonValue> AuthManager::jwtClaim(const QString& name) const
{
    const std::optional<QString> token = accessToken();
    if (!token)
        return std::nullopt;
    const std::optional<QJsonObject> payload = jwtPayload(*token);
    if (!payload || !payload->contains(name))
        return std::nullopt;
    return payload->value(name);
}

std::optional<QDateTime> AuthManager::accessTokenExpiry() const
{
    const std::optional<QJsonValue> exp = jwtClaim(QStringLiteral("exp"));
    if (!exp || !exp->isDouble())
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(exp->toDouble() * 1000.0), QTimeZone::utc());
}

std::optional<qint64> AuthManager::userID(const QString& token)
{
    const std::optional<QJsonObject> payload = jwtPayload(token);
    if (!payload)
        return std::nullopt;
    const QJsonValue value = payload->value(QStringLiteral("user_id"));
    if (value.isDouble()) {
        const double number = value.toDouble();
        // JSON numbers arrive as doubles: only whole ones in range are ids.
        if (number < -9.2e18 || number > 9.2e18 || number != double(qint64(number)))
            return std::nullopt;
        return qint64(number);
    }
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    qsizetype digits = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (digits == text.size())
        return std::nullopt;
    for (qsizetype i = digits; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 id = (text.startsWith(u'+') ? text.mid(1) : text).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}
