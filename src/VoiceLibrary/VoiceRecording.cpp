/*
 * Holds one recording, hands out its audio from memory or, on first need, from the file that
 * audioFileURL names, and words its age for display.
 */
#include "VoiceRecording.h"

#include "Platform/Clock.h"

#include <QFile>

VoiceRecording::VoiceRecording(QString transcription, std::optional<QByteArray> audioData, double duration,
                               RecordingMode recordingMode)
    : VoiceRecording(QUuid::createUuid(), std::move(transcription), std::move(audioData), Clock::now(), duration,
                     recordingMode)
{
}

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
    if (_audioData)
        return _audioData;
    if (!audioFileURL)
        return std::nullopt;
    QFile file(*audioFileURL);
    // A file that can't be opened leaves the cache unset, so the next call tries again.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    _audioData = file.readAll();
    return _audioData;
}

void VoiceRecording::setAudioData(std::optional<QByteArray> data)
{
    // Passing nullopt drops only the bytes in memory: with audioFileURL set, audioData() reads the
    // file again.
    _audioData = std::move(data);
}

bool VoiceRecording::hasAudio() const
{
    // The disk isn't looked at, so audioData() can still come back empty after a true here.
    return _audioData.has_value() || audioFileURL.has_value();
}

QString VoiceRecording::relativeTimeText() const
{
    // A timestamp ahead of the clock gives a negative number and reads "Now"; 5400 seconds are 1.5
    // hours, cut to "1h ago".
    const double seconds = double(timestamp.msecsTo(Clock::now())) / 1000.0;
    if (seconds < 60)
        return QStringLiteral("Now");
    if (seconds < 3600)
        return QString::number(qint64(seconds / 60)) + QStringLiteral("m ago");
    if (seconds < 86400)
        return QString::number(qint64(seconds / 3600)) + QStringLiteral("h ago");
    return QString::number(qint64(seconds / 86400)) + QStringLiteral("d ago");
}
