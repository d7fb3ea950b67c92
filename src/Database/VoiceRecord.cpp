/*
 * Maps a voice recording to its table's columns and back, with encode and decode naming the same
 * eight columns. Dates pass through DatabaseDate as text, and absent file names are stored as
 * NULL.
 */
#include "VoiceRecord.h"

#include "DatabaseDate.h"

namespace {
// Keeps an absent name apart from an empty one: absent becomes an invalid QVariant, the form Row
// uses for NULL, while an empty string stays a value.
QVariant optionalValue(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}
} // namespace

QVariantMap VoiceRecord::encode() const
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("transcription"), transcription},
        {QStringLiteral("audioFileName"), optionalValue(audioFileName)},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("isFavorite"), isFavorite},
        {QStringLiteral("timestamp"), DatabaseDate::toText(timestamp)},
        {QStringLiteral("recordingMode"), recordingMode},
        {QStringLiteral("systemAudioFileName"), optionalValue(systemAudioFileName)},
    };
}

// Each field is overwritten from the row, so the struct's defaults do not survive: a NULL
// recordingMode reads as empty text, not "mic", and a NULL duration as 0.
VoiceRecord VoiceRecord::decode(const Row& row)
{
    VoiceRecord record;
    record.id = row.text(QStringLiteral("id"));
    record.transcription = row.text(QStringLiteral("transcription"));
    record.audioFileName = row.optionalText(QStringLiteral("audioFileName"));
    record.duration = row.real(QStringLiteral("duration"));
    record.isFavorite = row.boolean(QStringLiteral("isFavorite"));
    record.timestamp = DatabaseDate::fromText(row.text(QStringLiteral("timestamp")));
    record.recordingMode = row.text(QStringLiteral("recordingMode"));
    record.systemAudioFileName = row.optionalText(QStringLiteral("systemAudioFileName"));
    return record;
}
