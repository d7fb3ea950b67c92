#pragma once

#include "AnyCodable.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QLatin1StringView>
#include <QString>
#include <QUuid>
#include <optional>

// Reads the fields of one JSON object under the rules every record shared
// with the service follows: a required field must be present with a value of
// its kind; an optional field may also be missing or null, both reading as
// absent. The first broken rule fails the reader for good, so a record reads
// all its fields and then asks ok() once; no partial record escapes.
class JSONFieldReader {
public:
    explicit JSONFieldReader(const QJsonObject& object) : m_object(object) {}

    bool ok() const { return m_ok; }

    QString text(QLatin1StringView key);
    std::optional<QString> optionalText(QLatin1StringView key);
    bool flag(QLatin1StringView key);
    std::optional<bool> optionalFlag(QLatin1StringView key);
    // A JSON number without a fractional part that fits 64 bits.
    qint64 integer(QLatin1StringView key);
    // The canonical 36-character text, either case.
    QUuid uuid(QLatin1StringView key);
    QJsonObject object(QLatin1StringView key);
    // A JSON object, each value wrapped as it reads.
    AnyCodableMap anyMap(QLatin1StringView key);

    // The bytes as one JSON object, nothing for anything else.
    static std::optional<QJsonObject> parseObject(const QByteArray& data);
    // A record read from bytes: one JSON object whose fields the record's
    // own fromJson(const QJsonObject&) reads.
    template <typename Record>
    static std::optional<Record> decode(const QByteArray& data)
    {
        const std::optional<QJsonObject> object = parseObject(data);
        return object ? Record::fromJson(*object) : std::nullopt;
    }

    // A JSON number without a fractional part that fits 64 bits; nothing
    // for anything else.
    static std::optional<qint64> wholeNumber(const QJsonValue& value);
    // The objects of a JSON array of objects only; nothing for anything else.
    static std::optional<QList<QJsonObject>> objects(const QJsonValue& value);

    // Writing leaves an absent optional field out; it is never null.
    static void insertOptional(QJsonObject& object, QLatin1StringView key, const std::optional<QString>& value);

private:
    // The value when it is present and not null; a failure otherwise.
    std::optional<QJsonValue> required(QLatin1StringView key);
    void fail() { m_ok = false; }

    const QJsonObject& m_object;
    bool m_ok = true;
};
