#pragma once

#include <QFuture>

// The client of the service's REST interface. So far it only stands where
// callers ask for a new token pair after a 401: nobody can sign in from this
// build, so there is no refresh token to trade and nothing is sent.
class APIClient {
public:
    static APIClient& shared();

    virtual ~APIClient() = default;

    // Trades the refresh token for a new token pair, stored in the account
    // session; true when the session holds the new pair. The future finishes
    // on the calling thread. Without a sign-in there is nothing to trade:
    // false at once, no request made.
    virtual QFuture<bool> attemptTokenRefresh();

protected:
    APIClient() = default;
};
