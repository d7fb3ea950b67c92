#pragma once

// Access tokens shaped as the service issues them: JWTs whose payload holds
// the given claims. The signature is not checked by the client.

#include <QJsonDocument>
#include <QJsonObject>

inline QString testJWT(const QJsonObject& claims)
{
    const auto part = [](const QByteArray& bytes) {
        return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return part(R"({"alg":"HS256","typ":"JWT"})") + u'.' + part(QJsonDocument(claims).toJson(QJsonDocument::Compact))
           + QStringLiteral(".c2lnbmF0dXJl");
}
