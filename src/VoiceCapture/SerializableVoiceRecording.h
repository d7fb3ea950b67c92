#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// The JSON record in which older versions kept voice recordings
// ("voice_recordings.json"). Only the one-time import reads it.
struct SerializableVoiceRecording {
    // How dates are written is the reader's choice.
    using DateDecoder = std::function<std::optional<QDateTime>(const QJsonValue&)>;
    using DateEncoder = std::function<QJsonValue(const QDateTime&)>;

    QString id;
    QString transcription;
    std::optional<QString> audioFileName;
    QDateTime timestamp;
    double duration = 0;
    std::optional<bool> isFavorite;

    // Fails (no value) when a required key is missing or any of the six
    // keys holds a value of the wrong kind; other keys are ignored.
    static std::optional<SerializableVoiceRecording> decode(const QJsonValue& json,
                                                            const DateDecoder& decodeDate = iso8601Date);
    // One failing element fails the whole array.
    static std::optional<std::vector<SerializableVoiceRecording>> decodeArray(const QJsonValue& json,
                                                                              const DateDecoder& decodeDate = iso8601Date);
    // The optional keys are written only when set.
    QJsonObject encode(const DateEncoder& encodeDate = iso8601Text) const;

    // ISO 8601 internet date-time text with a zone designator, whole seconds
    // ("2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00").
    static std::optional<QDateTime> iso8601Date(const QJsonValue& value);
    static QJsonValue iso8601Text(const QDateTime& date);
};
