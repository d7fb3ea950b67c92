#include "AuthManager.h"

AuthManager& AuthManager::shared()
{
    static auto* instance = new AuthManager;
    return *instance;
}

std::optional<QString> AuthManager::accessToken() const
{
    return std::nullopt;
}

std::optional<QString> AuthManager::refreshToken() const
{
    return std::nullopt;
}
