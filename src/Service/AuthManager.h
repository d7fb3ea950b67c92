#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <mutex>
#include <optional>

// The account session: the tokens of the signed-in user, held in memory.
// Nobody can sign in from this build yet, so both tokens stay absent unless
// a session is set through setTokens.
class AuthManager {
public:
    static AuthManager& shared();

    // Present while the user is signed in. Any thread.
    std::optional<QString> accessToken() const;
    std::optional<QString> refreshToken() const;

    // Replaces both tokens; none for either means it is absent.
    void setTokens(std::optional<QString> accessToken, std::optional<QString> refreshToken);
    // Signed out: both tokens absent.
    void clearTokens();

    // The claim `name` of the held access token; none when signed out, when
    // the token is no readable JWT or has no such claim.
    std::optional<QJsonValue> jwtClaim(const QString& name) const;
    // The "exp" claim as a time; none when absent or not a number.
    std::optional<QDateTime> accessTokenExpiry() const;
    // The "user_id" claim of `token`: an integer, or a text holding a decimal
    // integer (optional sign, digits only, no overflow); none otherwise.
    static std::optional<qint64> userID(const QString& token);

private:
    AuthManager() = default;

    mutable std::mutex m_lock;
    std::optional<QString> m_accessToken;
    std::optional<QString> m_refreshToken;
};
