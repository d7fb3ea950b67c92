/*
 * Builds clipboard event rows with fixed id and times, so that a test can compare a record or its
 * converted form with literal values.
 */
#pragma once

// Event rows of the clipboard channel as the record and conversion tests
// build them.

#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace TestEventRows {

inline const QString sampleId = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

inline QDateTime utc(const QString& text)
{
    return DatabaseDate::fromText(text);
}

inline EventRecord clipboardRow(const QString& type, std::optional<QString> content, std::optional<QString> path = {})
{
    EventRecord record;
    record.id = sampleId;
    record.channel = EventRecord::clipboardChannel;
    record.type = type;
    record.sourcePlugin = QStringLiteral("clipboard");
    record.content = std::move(content);
    record.contentPath = std::move(path);
    // Both times are equal, as in a row never updated; the milliseconds show whether a conversion
    // keeps them.
    record.createdAt = utc(QStringLiteral("2025-03-04 09:05:07.123"));
    record.updatedAt = record.createdAt;
    return record;
}

// Text that is not a JSON object, an array included, gives an empty object.
inline QJsonObject parsed(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace TestEventRows
