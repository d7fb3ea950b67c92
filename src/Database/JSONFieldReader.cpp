/*
 * Reads typed fields out of a JSON object and turns raw bytes or arrays into such objects.
 * Required reads go through required(), while optional ones look the key up themselves, since
 * absence is no failure there. A failed read clears m_ok and still returns an empty or zero value,
 * so callers must check ok() before using results. The static parsing helpers touch no reader
 * state and report failure through an empty optional. The reader keeps only a reference, so the
 * object must outlive it.
 */
#include "JSONFieldReader.h"

#include <QJsonArray>

#include "Platform/UUIDString.h"

#include <QJsonDocument>
#include <cmath>

std::optional<QJsonValue> JSONFieldReader::required(QLatin1StringView key)
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull()) {
        fail();
        return std::nullopt;
    }
    return value;
}

QString JSONFieldReader::text(QLatin1StringView key)
{
    const auto value = required(key);
    // An absent value has already failed in required(), so only the wrong kind is left to catch.
    if (value && !value->isString())
        fail();
    return value ? value->toString() : QString();
}

std::optional<QString> JSONFieldReader::optionalText(QLatin1StringView key)
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString()) {
        fail();
        return std::nullopt;
    }
    return value.toString();
}

bool JSONFieldReader::flag(QLatin1StringView key)
{
    const auto value = required(key);
    if (value && !value->isBool())
        fail();
    return value && value->toBool();
}

std::optional<bool> JSONFieldReader::optionalFlag(QLatin1StringView key)
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isBool()) {
        fail();
        return std::nullopt;
    }
    return value.toBool();
}

qint64 JSONFieldReader::integer(QLatin1StringView key)
{
    const auto value = required(key);
    if (!value)
        return 0;
    if (const std::optional<qint64> number = wholeNumber(*value))
        return *number;
    fail();
    return 0;
}

std::optional<qint64> JSONFieldReader::wholeNumber(const QJsonValue& value)
{
    // Qt's reader keeps integral numbers within 64 bits as integers already;
    // a number built as a double counts when it is whole and in range.
    const QVariant number = value.toVariant();
    // Taken before the double path, which would round integers beyond 2^53, such as
    // 9007199254740993.
    if (number.metaType().id() == QMetaType::LongLong)
        return number.toLongLong();
    const double real = value.toDouble();
    // The upper bound is exclusive because 2^63 itself overflows qint64, while -2^63 fits. So 3.0
    // gives 3, and 2.5 gives nothing.
    if (value.isDouble() && std::trunc(real) == real && real >= -9223372036854775808.0
        && real < 9223372036854775808.0)
        return qint64(real);
    return std::nullopt;
}

std::optional<QList<QJsonObject>> JSONFieldReader::objects(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QJsonObject> objects;
    for (const QJsonValue& entry : value.toArray()) {
        // One entry of another kind discards the whole list; an empty array still gives an empty
        // list.
        if (!entry.isObject())
            return std::nullopt;
        objects.append(entry.toObject());
    }
    return objects;
}

QUuid JSONFieldReader::uuid(QLatin1StringView key)
{
    const QString textValue = text(key);
    // m_ok also covers earlier fields, so after any failure the text is not parsed.
    if (!m_ok)
        return {};
    const std::optional<QUuid> parsed = UUIDString::parse(textValue);
    if (!parsed)
        fail();
    return parsed.value_or(QUuid());
}

QJsonObject JSONFieldReader::object(QLatin1StringView key)
{
    const auto value = required(key);
    if (value && !value->isObject())
        fail();
    return value ? value->toObject() : QJsonObject();
}

AnyCodableMap JSONFieldReader::anyMap(QLatin1StringView key)
{
    return AnyCodable::mapFromJson(object(key));
}

void JSONFieldReader::insertOptional(QJsonObject& object, QLatin1StringView key, const std::optional<QString>& value)
{
    if (value)
        object.insert(key, *value);
}

std::optional<QJsonObject> JSONFieldReader::parseObject(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // A valid top-level array is refused too.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}
