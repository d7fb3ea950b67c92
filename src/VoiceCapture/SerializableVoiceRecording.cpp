/*
 * Turns voice recordings into JSON objects and back, checking the kind of each known key by hand.
 * decode() fills a record field by field and gives up at the first one that does not fit, and
 * decodeArray() applies it to the elements in order. Dates pass through a function the caller may
 * supply, with iso8601Date() and iso8601Text() as the default pair.
 */
#include "SerializableVoiceRecording.h"

#include <QRegularExpression>
#include <QTimeZone>

std::optional<SerializableVoiceRecording> SerializableVoiceRecording::decode(const QJsonValue& json,
                                                                              const DateDecoder& decodeDate)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    SerializableVoiceRecording record;

    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue transcription = object.value(QLatin1String("transcription"));
    const QJsonValue duration = object.value(QLatin1String("duration"));
    // value() returns an undefined value for a missing key, which fails these checks just as a
    // wrong kind does.
    if (!id.isString() || !transcription.isString() || !duration.isDouble())
        return std::nullopt;
    record.id = id.toString();
    record.transcription = transcription.toString();
    record.duration = duration.toDouble();

    // Tested before the decoder runs, so a caller's decoder that accepts undefined values cannot
    // supply a time for a missing key.
    if (!object.contains(QLatin1String("timestamp")))
        return std::nullopt;
    const std::optional<QDateTime> timestamp = decodeDate(object.value(QLatin1String("timestamp")));
    if (!timestamp)
        return std::nullopt;
    record.timestamp = *timestamp;

    // An optional key may be missing or null; any other kind fails.
    const QJsonValue audioFileName = object.value(QLatin1String("audioFileName"));
    if (audioFileName.isString())
        record.audioFileName = audioFileName.toString();
    else if (!audioFileName.isUndefined() && !audioFileName.isNull())
        return std::nullopt;

    const QJsonValue isFavorite = object.value(QLatin1String("isFavorite"));
    if (isFavorite.isBool())
        record.isFavorite = isFavorite.toBool();
    else if (!isFavorite.isUndefined() && !isFavorite.isNull())
        return std::nullopt;

    return record;
}

std::optional<std::vector<SerializableVoiceRecording>>
SerializableVoiceRecording::decodeArray(const QJsonValue& json, const DateDecoder& decodeDate)
{
    if (!json.isArray())
        return std::nullopt;
    std::vector<SerializableVoiceRecording> records;
    for (const QJsonValue& element : json.toArray()) {
        auto record = decode(element, decodeDate);
        if (!record)
            return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

QJsonObject SerializableVoiceRecording::encode(const DateEncoder& encodeDate) const
{
    QJsonObject object;
    object.insert(QLatin1String("id"), id);
    object.insert(QLatin1String("transcription"), transcription);
    // An unset field leaves its key out instead of writing null; decode() reads both as unset.
    if (audioFileName)
        object.insert(QLatin1String("audioFileName"), *audioFileName);
    object.insert(QLatin1String("timestamp"), encodeDate(timestamp));
    object.insert(QLatin1String("duration"), duration);
    if (isFavorite)
        object.insert(QLatin1String("isFavorite"), *isFavorite);
    return object;
}

std::optional<QDateTime> SerializableVoiceRecording::iso8601Date(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // Stricter than Qt::ISODate, which also takes a date alone or a time without a zone. \A and \z
    // bind the whole text, where $ would let a final line break through. Ranges are left to
    // fromString(): "2024-13-01T10:00:00Z" matches here but gives an invalid date.
    static const QRegularExpression form(
        QStringLiteral("\\A\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:?\\d{2})\\z"));
    const QString text = value.toString();
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(text, Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    // An offset is resolved to the same instant: "2024-05-01T12:00:00+02:00" becomes 10:00:00 UTC.
    return date.toUTC();
}

QJsonValue SerializableVoiceRecording::iso8601Text(const QDateTime& date)
{
    // Converted to UTC first so that the text ends in "Z". Qt::ISODate leaves out milliseconds, so
    // a fraction of a second is lost on the way.
    return date.toUTC().toString(Qt::ISODate);
}
