#include "AuthManager.h"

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
