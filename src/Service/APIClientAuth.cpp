/*
 * Builds the requests for registration, login, the salt and the password change, and turns their
 * replies into typed values. The first three hand a path and a decoder to the client's post and
 * get, while the password change assembles its own request because its body must keep a fixed key
 * order. The decoders report a reply they cannot read by throwing.
 */
#include "APIClient.h"

#include "Database/JSONFieldReader.h"

#include <QJsonArray>
#include <stdexcept>

namespace {

// A typed reply: the body as one JSON object that the record reads whole.
template <typename Record>
Record decodeRecord(const QByteArray& body)
{
    std::optional<Record> record = JSONFieldReader::decode<Record>(body);
    if (!record)
        throw std::runtime_error("the reply does not fit the expected record");
    return std::move(*record);
}

APIClient::StringMap decodeStringMap(const QByteArray& body)
{
    const std::optional<QJsonObject> object = JSONFieldReader::parseObject(body);
    if (!object)
        throw std::runtime_error("the reply is no JSON object");
    APIClient::StringMap map;
    // One value that is no text refuses the whole map: {"a":"x","b":1} throws instead of giving
    // just "a".
    for (auto it = object->begin(); it != object->end(); ++it) {
        if (!it.value().isString())
            throw std::runtime_error("the reply holds a value that is no text");
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

// `text` as a JSON string literal, quotes included.
QByteArray jsonString(const QString& text)
{
    // A JSON document holds an array or an object at its top, so the text travels as the only
    // element of an array. Compact form adds no spaces, so cutting one byte at each end leaves the
    // literal: ["a\"b"] becomes "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

std::optional<APIClient::SaltResponse> APIClient::SaltResponse::fromJson(const QJsonObject& object)
{
    JSONFieldReader reader(object);
    // The reader notes a field it could not read, so ok() has meaning only after the fields were
    // asked for.
    SaltResponse response{reader.text(QLatin1StringView("salt"))};
    if (!reader.ok())
        return std::nullopt;
    return response;
}

QByteArray APIClient::Body::toJson() const
{
    // QJsonObject would sort the keys; the record's own order is kept.
    return "{\"old_password\":" + jsonString(old_password) + ",\"new_password\":" + jsonString(new_password) + '}';
}

QFuture<RegisterResponse> APIClient::registerAccount(const QString& username, const QString& password)
{
    const QJsonObject body{{QStringLiteral("username"), username},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("password2"), password}};
    return post<RegisterResponse>(QStringLiteral("/auth/register/"), body, false, decodeRecord<RegisterResponse>);
}

QFuture<TokenPair> APIClient::login(const QString& username, const QString& password)
{
    const QJsonObject body{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    return post<TokenPair>(QStringLiteral("/auth/login/"), body, false, decodeRecord<TokenPair>);
}

QFuture<APIClient::SaltResponse> APIClient::fetchSalt()
{
    return get<SaltResponse>(QStringLiteral("/auth/e2ee-salt/"), {}, decodeRecord<SaltResponse>);
}

QFuture<APIClient::StringMap> APIClient::changePassword(const QString& oldPassword, const QString& newPassword)
{
    return failEarly<StringMap>([&] {
        APIRequest request = makeRequest(makeURL(QStringLiteral("/auth/change-password/")), "POST");
        request.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.body = Body{oldPassword, newPassword}.toJson();
        authenticate(request);
        return perform<StringMap>(request, true, decodeStringMap);
    });
}
