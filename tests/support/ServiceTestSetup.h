#pragma once

// What a test of the service client starts from and leaves behind: a
// signing key for the device signature, and the fake service on loopback as
// the configured server.

#include "FakeService.h"
#include "Platform/Crypto.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/RequestSigner.h"

#include <memory>

namespace ServiceTestSetup {

inline void serveFrom(const QString& url)
{
    UserDefaults::shared().set(QStringLiteral("SyncServerURL"), url);
}

// A key of this run signs every request.
inline void installSigningKey()
{
    const auto key = Crypto::Ed25519Key::generate();
    RequestSigner::setSigningKeyProvider([key] { return key; });
}

inline std::unique_ptr<FakeService> startService()
{
    auto service = std::make_unique<FakeService>();
    serveFrom(service->baseURL().toString());
    return service;
}

// The fake service as the configured server, with a session of the user
// signed in to it.
inline std::unique_ptr<FakeService> startSignedIn(qint64 userId)
{
    auto service = startService();
    service->issueTokens(userId);
    AuthManager::shared().setTokens(service->accessToken(), service->refreshTokenValue());
    return service;
}

// The service gone, the session signed out, no server configured.
inline void stopService(std::unique_ptr<FakeService>& service)
{
    service.reset();
    AuthManager::shared().clearTokens();
    UserDefaults::shared().remove(QStringLiteral("SyncServerURL"));
}

} // namespace ServiceTestSetup
