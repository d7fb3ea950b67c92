#pragma once

#include <QString>
#include <optional>

// The account session: the tokens of the signed-in user. Nobody can sign in
// from this build yet, so the session is always signed out and both tokens
// are absent.
class AuthManager {
public:
    static AuthManager& shared();

    // Present while the user is signed in.
    std::optional<QString> accessToken() const;
    std::optional<QString> refreshToken() const;

private:
    AuthManager() = default;
};
