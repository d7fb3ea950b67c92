#pragma once

#include "Database/JSONFieldReader.h"

#include <QJsonObject>

// The fields an event carries in all its forms: the local row, the received
// SyncEvent and the sent SyncEventPayload share their names, so one place
// reads, writes and copies them.
namespace WireEventFields {

// id, channel, type, source_device, source_plugin, author, content_type,
// content, metadata, parent_id, is_deleted and created_at; "encrypted" and
// whatever else one form has the record handles itself.
template <typename Record>
void read(JSONFieldReader& reader, Record& record)
{
    record.id = reader.text(QLatin1StringView("id"));
    record.channel = reader.text(QLatin1StringView("channel"));
    record.type = reader.text(QLatin1StringView("type"));
    record.sourceDevice = reader.text(QLatin1StringView("source_device"));
    record.sourcePlugin = reader.text(QLatin1StringView("source_plugin"));
    record.author = reader.text(QLatin1StringView("author"));
    record.contentType = reader.text(QLatin1StringView("content_type"));
    record.content = reader.optionalText(QLatin1StringView("content"));
    record.metadata = reader.anyMap(QLatin1StringView("metadata"));
    record.parentId = reader.optionalText(QLatin1StringView("parent_id"));
    record.isDeleted = reader.flag(QLatin1StringView("is_deleted"));
    record.createdAt = reader.text(QLatin1StringView("created_at"));
}

template <typename Record>
QJsonObject write(const Record& record)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), record.id);
    object.insert(QStringLiteral("channel"), record.channel);
    object.insert(QStringLiteral("type"), record.type);
    object.insert(QStringLiteral("source_device"), record.sourceDevice);
    object.insert(QStringLiteral("source_plugin"), record.sourcePlugin);
    object.insert(QStringLiteral("author"), record.author);
    object.insert(QStringLiteral("content_type"), record.contentType);
    JSONFieldReader::insertOptional(object, QLatin1StringView("content"), record.content);
    object.insert(QStringLiteral("metadata"), AnyCodable::mapToJson(record.metadata));
    JSONFieldReader::insertOptional(object, QLatin1StringView("parent_id"), record.parentId);
    object.insert(QStringLiteral("is_deleted"), record.isDeleted);
    object.insert(QStringLiteral("encrypted"), record.encrypted);
    object.insert(QStringLiteral("created_at"), record.createdAt);
    return object;
}

// The fields every form copies unchanged into another.
template <typename From, typename To>
void copyUnchanged(const From& from, To& to)
{
    to.id = from.id;
    to.channel = from.channel;
    to.type = from.type;
    to.sourceDevice = from.sourceDevice;
    to.sourcePlugin = from.sourcePlugin;
    to.author = from.author;
    to.contentType = from.contentType;
    to.parentId = from.parentId;
    to.isDeleted = from.isDeleted;
}

} // namespace WireEventFields
