/*
 * Converts clipboard items to and from JSON. decodeArray parses a whole document and hands each
 * object to fromJson, which checks the fields one after another and stops at the first bad one;
 * its reason travels back through the error pointer, with the entry's index put in front. toJson
 * writes the same keys in a form that fromJson accepts, so the two must change together.
 */
#include "SerializableClipboardItem.h"

#include "Platform/UUIDString.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// The false it returns is dropped: callers put the call before a comma and return nullopt, which
// keeps the message and the exit in one statement. error may be null.
bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

// ISO 8601 date and time with a zone designator, as the older stores wrote it.
std::optional<QDateTime> parseTimestamp(const QString& text)
{
    // Without a zone the text would be read as local time and mean another moment on another
    // machine, so it is refused. Z, +02:00 and +0200 pass this check; whether the rest is a real
    // date is left to fromString.
    static const QRegularExpression zoned(QStringLiteral(R"((Z|[+-]\d{2}:?\d{2})$)"));
    if (!text.contains(u'T') || !zoned.match(text).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

std::optional<SerializableClipboardItem> SerializableClipboardItem::fromJson(const QJsonObject& object, QString* error)
{
    SerializableClipboardItem item;

    const QJsonValue id = object.value(QLatin1String("id"));
    if (!id.isString())
        return fail(error, QStringLiteral("\"id\" is missing or not a string")), std::nullopt;
    const std::optional<QUuid> uuid = UUIDString::parse(id.toString());
    if (!uuid)
        return fail(error, QStringLiteral("\"id\" is not a UUID")), std::nullopt;
    item.id = *uuid;

    const QJsonValue content = object.value(QLatin1String("contentData"));
    if (!content.isString())
        return fail(error, QStringLiteral("\"contentData\" is missing or not a string")), std::nullopt;
    // By default Qt skips characters outside the base64 alphabet, which would turn damaged text
    // into wrong content without a word; this option makes it an error. Characters beyond Latin-1
    // become question marks first and so fail as well.
    const auto decoded = QByteArray::fromBase64Encoding(content.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(error, QStringLiteral("\"contentData\" is not base64")), std::nullopt;
    item.contentData = *decoded;

    const QJsonValue type = object.value(QLatin1String("typeRawValue"));
    if (!type.isString())
        return fail(error, QStringLiteral("\"typeRawValue\" is missing or not a string")), std::nullopt;
    // Any string is taken here, a type this program does not know included, so callers must check
    // the value before relying on it.
    item.typeRawValue = type.toString();

    const QJsonValue timestamp = object.value(QLatin1String("timestamp"));
    if (!timestamp.isString())
        return fail(error, QStringLiteral("\"timestamp\" is missing or not a string")), std::nullopt;
    const std::optional<QDateTime> date = parseTimestamp(timestamp.toString());
    if (!date)
        return fail(error, QStringLiteral("\"timestamp\" is not an ISO 8601 date")), std::nullopt;
    item.timestamp = *date;

    const QJsonValue name = object.value(QLatin1String("name"));
    // A missing key and an explicit null both mean no name; a value of any other type than string
    // fails the whole item.
    if (!name.isUndefined() && !name.isNull()) {
        if (!name.isString())
            return fail(error, QStringLiteral("\"name\" is not a string")), std::nullopt;
        item.name = name.toString();
    }
    return item;
}

std::optional<QList<SerializableClipboardItem>> SerializableClipboardItem::decodeArray(const QByteArray& json,
                                                                                       QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error, parseError.errorString()), std::nullopt;
    if (!document.isArray())
        return fail(error, QStringLiteral("the top level is not an array")), std::nullopt;

    QList<SerializableClipboardItem> items;
    const QJsonArray array = document.array();
    items.reserve(array.size());
    // One bad entry fails the whole list, so a caller never gets part of it. Indexes count from 0:
    // a fault in the third entry is reported as entry 2. An empty array gives an empty list, not a
    // failure.
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        QString reason;
        std::optional<SerializableClipboardItem> item;
        if (!value.isObject())
            reason = QStringLiteral("not an object");
        else
            item = fromJson(value.toObject(), &reason);
        if (!item)
            return fail(error, QStringLiteral("entry %1: %2").arg(i).arg(reason)), std::nullopt;
        items.append(*item);
    }
    return items;
}

QJsonObject SerializableClipboardItem::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String("id"), UUIDString::string(id));
    object.insert(QLatin1String("contentData"), QString::fromLatin1(contentData.toBase64()));
    object.insert(QLatin1String("typeRawValue"), typeRawValue);
    // UTC makes the text end in Z, the zone that parseTimestamp insists on. ISODate writes whole
    // seconds, so milliseconds read by fromJson are lost when the item is written again.
    object.insert(QLatin1String("timestamp"), timestamp.toUTC().toString(Qt::ISODate));
    // With no name the key is left out rather than written as null; fromJson reads both the same
    // way.
    if (name)
        object.insert(QLatin1String("name"), *name);
    return object;
}
