/*
 * Holds one recording in memory and converts it to and from the event row that stores it. Audio
 * bytes never enter the row: toEventRecord writes a file name, fromEventRecord turns that name
 * back into a path in the audio folder, and audioData() reads the file on first use. Fields
 * without a column of their own travel as JSON metadata, so both conversions must agree on its
 * keys.
 */
#include "VoiceRecording.h"

#include "Database/EventRecord.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

VoiceRecording::VoiceRecording(QString transcription, std::optional<QByteArray> audioData, double duration,
                               RecordingMode recordingMode)
    : VoiceRecording(QUuid::createUuid(), std::move(transcription), std::move(audioData), Clock::now(), duration,
                     recordingMode)
{
}

// audioFileURL, isFavorite and isTranscribing keep their defaults here; whoever restores a stored
// recording sets them afterwards, as fromEventRecord does.
VoiceRecording::VoiceRecording(QUuid id, QString transcription, std::optional<QByteArray> audioData,
                               QDateTime timestamp, double duration, RecordingMode recordingMode)
    : id(id)
    , transcription(std::move(transcription))
    , timestamp(std::move(timestamp))
    , duration(duration)
    , recordingMode(recordingMode)
    , _audioData(std::move(audioData))
{
}

std::optional<QByteArray> VoiceRecording::audioData()
{
    // An empty array still counts as cached bytes; only a missing value leads to the file.
    if (_audioData)
        return _audioData;
    if (!audioFileURL)
        return std::nullopt;
    QFile file(*audioFileURL);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    _audioData = file.readAll();
    return _audioData;
}

void VoiceRecording::setAudioData(std::optional<QByteArray> data)
{
    // Passing no value empties the cache, so the next audioData() goes back to the file if one is
    // named.
    _audioData = std::move(data);
}

bool VoiceRecording::hasAudio() const
{
    return _audioData.has_value() || audioFileURL.has_value();
}

QString VoiceRecording::relativeTimeText() const
{
    // Negative when the timestamp lies ahead of this clock, which the first test below also turns
    // into "Now". The later steps cut off the remainder: 7199 seconds give "1h ago", not "2h ago".
    const double seconds = double(timestamp.msecsTo(Clock::now())) / 1000.0;
    if (seconds < 60)
        return QStringLiteral("Now");
    if (seconds < 3600)
        return QString::number(qint64(seconds / 60)) + QStringLiteral("m ago");
    if (seconds < 86400)
        return QString::number(qint64(seconds / 3600)) + QStringLiteral("h ago");
    return QString::number(qint64(seconds / 86400)) + QStringLiteral("d ago");
}

EventRecord VoiceRecording::toEventRecord(const std::optional<QString>& audioFileName, const QString& deviceId) const
{
    // fromEventRecord reads these same three keys; renaming one here would make stored rows lose
    // that value.
    const QJsonObject meta{
        {QStringLiteral("isFavorite"), isFavorite},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("recordingMode"), rawValue(recordingMode)},
    };
    const QByteArray metaJson = QJsonDocument(meta).toJson(QJsonDocument::Compact);

    EventRecord record;
    record.id = UUIDString::string(id);
    record.channel = EventRecord::voiceChannel;
    record.type = QStringLiteral("recording");
    record.sourceDevice = deviceId;
    record.sourcePlugin = QStringLiteral("voice");
    record.author = QStringLiteral("system");
    record.contentType = QStringLiteral("audio");
    record.content = transcription;
    record.contentPath = audioFileName;
    record.metadata = metaJson.isEmpty() ? QStringLiteral("{}") : QString::fromUtf8(metaJson);
    record.createdAt = timestamp;
    // The time of this call, so each conversion stamps the row anew, while createdAt and createdMs
    // both keep the recording's own moment.
    record.updatedAt = Clock::now();
    record.createdMs = timestamp.toMSecsSinceEpoch();
    // Counts the UTF-8 bytes of the transcript, not the audio: "é" adds 2.
    record.sizeBytes = transcription.toUtf8().size();
    return record;
}

std::shared_ptr<VoiceRecording> VoiceRecording::fromEventRecord(const EventRecord& record)
{
    if (record.channel != EventRecord::voiceChannel)
        return nullptr;
    const std::optional<QUuid> uuid = UUIDString::parse(record.id);
    if (!uuid)
        return nullptr;
    // A missing mode and an unknown one both end as mic, so neither makes the row unreadable.
    const QString modeText = record.metaString(QStringLiteral("recordingMode")).value_or(QStringLiteral("mic"));
    const RecordingMode mode = recordingModeFromRawValue(modeText).value_or(RecordingMode::mic);

    // Rows come from other devices too: a length that is no finite,
    // non-negative number counts as none.
    double duration = record.metaDouble(QStringLiteral("duration")).value_or(0.0);
    if (!std::isfinite(duration) || duration < 0)
        duration = 0;

    // No bytes are loaded here, which keeps building a long list cheap.
    auto recording = std::make_shared<VoiceRecording>(*uuid, record.content.value_or(QString()), std::nullopt,
                                                      record.createdAt, duration, mode);
    recording->isTranscribing = false;
    recording->isFavorite = record.metaBool(QStringLiteral("isFavorite"));
    // Only a plain name: anything else would have the recording read, share
    // or upload a file outside the audio folder.
    if (record.contentPath && VoicePersistence::isPlainFileName(*record.contentPath))
        recording->audioFileURL = VoicePersistence::audioDirectory() + u'/' + *record.contentPath;
    return recording;
}
