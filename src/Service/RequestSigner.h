#pragma once

#include "Platform/Crypto.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <functional>
#include <optional>

// Signs REST requests made as the signed-in user with this machine's
// identity key, so the service can tell which device made a request and
// when. Five headers: "X-Device-Id", "X-Device-Ts", "X-Device-Nonce",
// "X-Device-Sig", "X-Device-Pk".
//
// The identity key lives above this layer: the Keys side installs the
// provider (IdentityRequestSigner::install(), run where the sync engine is
// made). Without a provider, or when it has no key, requests go out
// unsigned: signing never fails or delays a call.
class RequestSigner {
public:
    // The identity key, or none when it cannot be had now. Any thread.
    using SigningKeyProvider = std::function<std::optional<Crypto::Ed25519Key>()>;
    static void setSigningKeyProvider(SigningKeyProvider provider);

    // Where nonces come from: `size` random bytes, none on failure. The
    // system generator unless replaced; an empty function restores it.
    using RandomSource = std::function<std::optional<QByteArray>(qsizetype size)>;
    static void setRandomSource(RandomSource source);

    // The signed bytes: the context label, the request purpose byte, then
    // length-prefixed the user id in decimal, the device id and
    // "METHOD\nPATH\nTS\nNONCE". `path` is the percent-encoded URL path.
    static QByteArray message(qint64 userID, const QString& deviceID, const QByteArray& method,
                              const QByteArray& path, const QByteArray& timestamp, const QByteArray& nonce);

    // Adds the five headers (replacing earlier values) for a request sent
    // with `method` ("GET" when empty), signed as the holder of the current
    // access token under this machine's device id, at Clock::now() with a
    // fresh nonce. Query, body and other headers are not covered. Leaves
    // the request untouched, and returns false, when there is no access
    // token, no user id in it, no usable URL or no key.
    static bool sign(QNetworkRequest& request, const QByteArray& method);
};
