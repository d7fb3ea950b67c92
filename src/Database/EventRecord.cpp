/*
 * Translates between a row of the table `event` and an EventRecord, and reads and edits the JSON
 * object kept as text in its metadata. encode and decode are the two directions of the row
 * mapping, with encode reducing a deleted event to a tombstone. The metadata accessors parse the
 * text anew on each call, and setMeta and mergeMetadata write it back to the field in memory;
 * storing the record is a separate step for the caller. toDictionary builds another, smaller form
 * with its own date format.
 */
#include "EventRecord.h"

#include "Database/DatabaseDate.h"
#include "Database/Row.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>
#include <cmath>

namespace {

// Text that is not a JSON object counts as an empty one: getters then find no key, and setMeta
// starts from an empty object, so the old text is replaced.
QJsonObject parseObject(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

// An empty object still serializes to "{}", so nullopt stands for a failure only, and the callers
// then keep the metadata they had.
std::optional<QString> serialize(const QJsonObject& object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

// EventErasure::lockedSQL applies the same reading in SQL. The two must agree, or the full-text
// index would treat a row as locked where fullTextContent does not, or the reverse.
bool flagValue(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isString())
        return value.toString() == QLatin1String("true");
    if (value.isDouble()) {
        // Any whole number except 0 counts as set: 1, 2.0 and -1 give true, while 0 and 0.5 give
        // false. Text is compared exactly, so "TRUE" and "1" are false.
        const double number = value.toDouble();
        return std::isfinite(number) && std::trunc(number) == number && number != 0;
    }
    return false;
}

// Nothing is converted: the number 5 gives nullopt, while an empty text is a value that is
// present.
std::optional<QString> stringValue(const QJsonValue& value)
{
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// An invalid QVariant stands for NULL, which keeps a missing value apart from an empty text.
QVariant optionalColumn(const std::optional<QString>& value)
{
    return value ? QVariant(*value) : QVariant();
}


} // namespace

// ---- Record mapping ------------------------------------------------------

QString EventRecord::databaseTableName()
{
    return QStringLiteral("event");
}

QStringList EventRecord::primaryKeyColumns()
{
    return {QStringLiteral("id")};
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. It names the same columns that encode writes and decode reads; a new column has to be
// added in all three places.
const QStringList& EventRecord::columnNames()
{
    static const QStringList names = {
        "id",        "channel",   "type",      "sourceDevice", "sourcePlugin", "author",    "contentType",
        "content",   "contentPath", "metadata", "parentId",    "createdAt",    "updatedAt", "isDeleted",
        "synced",    "encrypted", "createdMs", "originSeq",    "hasPayload",   "sizeBytes",
    };
    return names;
}

// A deleted row is written as a tombstone: what sync and the order of rows
// need (id, channel, kind, device, dates, flags, sequence) without its
// content, file, metadata (name, lock, hash) or size.
QVariantMap EventRecord::encode() const
{
    QVariantMap columns = {
        {QStringLiteral("id"), id},
        {QStringLiteral("channel"), channel},
        {QStringLiteral("type"), type},
        {QStringLiteral("sourceDevice"), sourceDevice},
        {QStringLiteral("sourcePlugin"), sourcePlugin},
        {QStringLiteral("author"), author},
        {QStringLiteral("contentType"), contentType},
        {QStringLiteral("content"), optionalColumn(content)},
        {QStringLiteral("contentPath"), optionalColumn(contentPath)},
        {QStringLiteral("metadata"), metadata},
        {QStringLiteral("parentId"), optionalColumn(parentId)},
        {QStringLiteral("createdAt"), DatabaseDate::toText(createdAt)},
        {QStringLiteral("updatedAt"), DatabaseDate::toText(updatedAt)},
        {QStringLiteral("isDeleted"), isDeleted},
        {QStringLiteral("synced"), synced},
        {QStringLiteral("encrypted"), encrypted},
        {QStringLiteral("createdMs"), createdMs},
        {QStringLiteral("originSeq"), originSeq},
        {QStringLiteral("hasPayload"), hasPayload},
        {QStringLiteral("sizeBytes"), sizeBytes},
    };
    // insert replaces the values set above. Only the map is reduced: the record in memory keeps
    // its content until it is decoded from the row again. The metadata becomes "{}" and not NULL,
    // so it still parses as an object, without a lock.
    if (isDeleted) {
        const std::optional<QString> none;
        columns.insert(QStringLiteral("content"), optionalColumn(none));
        columns.insert(QStringLiteral("contentPath"), optionalColumn(none));
        columns.insert(QStringLiteral("metadata"), QStringLiteral("{}"));
        columns.insert(QStringLiteral("sizeBytes"), 0);
    }
    return columns;
}

// A row written as a tombstone comes back with isDeleted set, no content or path and the metadata
// "{}". Reading content, contentPath and parentId as optional text keeps NULL distinct from empty
// text.
EventRecord EventRecord::decode(const Row& row)
{
    EventRecord record;
    record.id = row.text(QStringLiteral("id"));
    record.channel = row.text(QStringLiteral("channel"));
    record.type = row.text(QStringLiteral("type"));
    record.sourceDevice = row.text(QStringLiteral("sourceDevice"));
    record.sourcePlugin = row.text(QStringLiteral("sourcePlugin"));
    record.author = row.text(QStringLiteral("author"));
    record.contentType = row.text(QStringLiteral("contentType"));
    record.content = row.optionalText(QStringLiteral("content"));
    record.contentPath = row.optionalText(QStringLiteral("contentPath"));
    record.metadata = row.text(QStringLiteral("metadata"));
    record.parentId = row.optionalText(QStringLiteral("parentId"));
    record.createdAt = DatabaseDate::fromText(row.text(QStringLiteral("createdAt")));
    record.updatedAt = DatabaseDate::fromText(row.text(QStringLiteral("updatedAt")));
    record.isDeleted = row.boolean(QStringLiteral("isDeleted"));
    record.synced = row.boolean(QStringLiteral("synced"));
    record.encrypted = row.boolean(QStringLiteral("encrypted"));
    record.createdMs = row.integer(QStringLiteral("createdMs"));
    record.originSeq = row.integer(QStringLiteral("originSeq"));
    record.hasPayload = row.boolean(QStringLiteral("hasPayload"));
    record.sizeBytes = row.integer(QStringLiteral("sizeBytes"));
    return record;
}

// ---- Metadata --------------------------------------------------------------

QJsonObject EventRecord::metadataObject() const
{
    // Each call parses the whole text, so code that needs several keys does better to keep the
    // returned object. It is a copy: changing it does not change the record.
    return parseObject(metadata);
}

// An absent key reads as undefined and so gives false; a caller that must tell "not set" from "set
// to false" has to look in metadataObject.
bool EventRecord::metaBool(const QString& key) const
{
    return flagValue(metadataObject().value(key));
}

std::optional<QString> EventRecord::metaString(const QString& key) const
{
    return stringValue(metadataObject().value(key));
}

// Only a JSON number qualifies; the text "3.5" gives nullopt.
std::optional<double> EventRecord::metaDouble(const QString& key) const
{
    const QJsonValue value = metadataObject().value(key);
    return value.isDouble() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

// Without a value, or with an undefined one, the key is removed; a JSON null is a value and is
// stored.
void EventRecord::setMeta(const QString& key, const std::optional<QJsonValue>& value)
{
    QJsonObject object = metadataObject();
    if (value && !value->isUndefined())
        object.insert(key, *value);
    else
        object.remove(key);
    if (const auto text = serialize(object))
        metadata = *text;
    // The date moves on each call, even if the key already had this value or was not there to
    // remove.
    updatedAt = Clock::now();
}

// For these three keys the other record wins, and a key it lacks keeps the value held here. With
// {"isLocked":true,"name":"a"} here and {"isLocked":false,"name":"b"} there, the result is
// {"isLocked":false,"name":"a"}. Unlike setMeta, this leaves updatedAt alone.
void EventRecord::mergeMetadata(const EventRecord& other)
{
    QJsonObject object = metadataObject();
    const QJsonObject theirs = other.metadataObject();
    for (const char* key : {"isLocked", "passwordHash", "_encrypted"}) {
        const QString name = QString::fromLatin1(key);
        if (theirs.contains(name))
            object.insert(name, theirs.value(name));
    }
    if (const auto text = serialize(object))
        metadata = *text;
}

// Dates are written in UTC to the second, so a time ending in 10:00:00.750 becomes 10:00:00Z and
// the fraction is lost. The flags and numbers `encrypted`, `createdMs`, `originSeq`, `hasPayload`
// and `sizeBytes` are not part of this form.
QVariantMap EventRecord::toDictionary() const
{
    QVariantMap dictionary{
        {QStringLiteral("id"), id},
        {QStringLiteral("channel"), channel},
        {QStringLiteral("type"), type},
        {QStringLiteral("sourceDevice"), sourceDevice},
        {QStringLiteral("sourcePlugin"), sourcePlugin},
        {QStringLiteral("author"), author},
        {QStringLiteral("contentType"), contentType},
        {QStringLiteral("metadata"), metadata},
        {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("updatedAt"), updatedAt.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("isDeleted"), isDeleted},
        {QStringLiteral("synced"), synced},
    };
    // An optional value that is missing leaves its key out instead of adding a null, so readers
    // must test for the key. The tombstone rule of encode does not apply here: a deleted record
    // that still holds content in memory hands it on.
    if (content)
        dictionary.insert(QStringLiteral("content"), *content);
    if (contentPath)
        dictionary.insert(QStringLiteral("contentPath"), *contentPath);
    if (parentId)
        dictionary.insert(QStringLiteral("parentId"), *parentId);
    return dictionary;
}
