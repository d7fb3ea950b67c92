#pragma once

#include "VoiceCapture/RecordingMode.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>
#include <vector>

class EventRecord;

// One voice recording in memory. Held through std::shared_ptr: the voice
// list, the running-recording slot and the transcription pipeline share one
// object and change it in place, so every holder sees the change. Compare
// recordings by `id`, never by pointer. No lock of its own: used on the
// main thread only.
class VoiceRecording {
public:
    // A recording with a new random id, made now.
    VoiceRecording(QString transcription, std::optional<QByteArray> audioData, double duration,
                   RecordingMode recordingMode = RecordingMode::mic);
    VoiceRecording(QUuid id, QString transcription, std::optional<QByteArray> audioData, QDateTime timestamp,
                   double duration, RecordingMode recordingMode = RecordingMode::mic);

    QUuid id;
    QString transcription;
    QDateTime timestamp; // set once at creation
    double duration = 0;
    bool isTranscribing = false;
    bool isFavorite = false;
    RecordingMode recordingMode = RecordingMode::mic;
    // Absolute path of the audio file in the audio folder, once stored.
    std::optional<QString> audioFileURL;

    // The cached bytes, or else the whole file read once and cached; no
    // bytes when neither gives any (a failed read is tried again next time).
    std::optional<QByteArray> audioData();
    void setAudioData(std::optional<QByteArray> data);
    // Bytes cached or a file named; looks at neither the file nor the disk.
    bool hasAudio() const;
    // "Now", "5m ago", "3h ago", "2d ago" relative to Clock::now().
    QString relativeTimeText() const;

    // The row of the "voice.items" channel that stores this recording, made
    // on the device `deviceId`. `audioFileName` is the name of the audio file
    // inside the audio folder (no folder), stored as the row's content path.
    EventRecord toEventRecord(const std::optional<QString>& audioFileName, const QString& deviceId) const;
    // The recording a "voice.items" row stands for; null for a row of another
    // channel or whose id is not a UUID. Neither the audio file nor the
    // row's deletion is looked at. A content path that is not a plain file
    // name gives no audio file; a duration that is not a finite,
    // non-negative number gives 0.
    static std::shared_ptr<VoiceRecording> fromEventRecord(const EventRecord& record);

private:
    std::optional<QByteArray> _audioData;
};

// How every holder keeps a recording: shared, changed in place.
using VoiceRecordingPtr = std::shared_ptr<VoiceRecording>;
using VoiceRecordingList = std::vector<VoiceRecordingPtr>;
