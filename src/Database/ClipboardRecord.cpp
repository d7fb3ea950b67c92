/*
 * Maps a ClipboardRecord to column values and back under the same eight column names, the
 * timestamp going through DatabaseDate as text both ways; a column added on one side must be added
 * on the other.
 */
#include "ClipboardRecord.h"

#include "DatabaseDate.h"

namespace {
QVariant optionalValue(const std::optional<QString>& text)
{
    // A missing text becomes an invalid QVariant while an empty string stays a valid one, so
    // encode keeps the two apart.
    return text ? QVariant(*text) : QVariant();
}
} // namespace

QVariantMap ClipboardRecord::encode() const
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("contentText"), optionalValue(contentText)},
        {QStringLiteral("type"), type},
        {QStringLiteral("imagePath"), optionalValue(imagePath)},
        {QStringLiteral("name"), optionalValue(name)},
        {QStringLiteral("isFavorite"), isFavorite},
        {QStringLiteral("timestamp"), DatabaseDate::toText(timestamp)},
        {QStringLiteral("imageHash"), optionalValue(imageHash)},
    };
}

ClipboardRecord ClipboardRecord::decode(const Row& row)
{
    ClipboardRecord record;
    record.id = row.text(QStringLiteral("id"));
    record.contentText = row.optionalText(QStringLiteral("contentText"));
    record.type = row.text(QStringLiteral("type"));
    record.imagePath = row.optionalText(QStringLiteral("imagePath"));
    record.name = row.optionalText(QStringLiteral("name"));
    record.isFavorite = row.boolean(QStringLiteral("isFavorite"));
    record.timestamp = DatabaseDate::fromText(row.text(QStringLiteral("timestamp")));
    record.imageHash = row.optionalText(QStringLiteral("imageHash"));
    return record;
}
