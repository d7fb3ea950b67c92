#pragma once

// Access tokens shaped as the service issues them: JWTs whose payload holds
// the given claims. The signature is not checked by the client.

#include <QJsonDocument>
#include <QJsonObject>

// Any payload bytes, JSON or not, for tests of tokens that do not parse.
inline QString testJWTWithPayload(const QByteArray& payload)
{
    const auto part = [](const QByteArray& bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return part(R"({"alg":"HS256","typ":"JWT"})") + u'.' + part(payload) + QStringLiteral(".c2lnbmF0dXJl");
}

inline QString testJWT(const QJsonObject& claims)
{
    return testJWTWithPayload(QJsonDocument(claims).toJson(QJsonDocument::Compact));
}
