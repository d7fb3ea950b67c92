#pragma once

#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SpeechRecognizer.h"
#include "VoiceCapture/AudioCaptureService.h"
#include "VoiceCapture/RecordedSegment.h"
#include "VoiceCapture/VoiceRecording.h"
#include "VoiceLibrary/RecordingFeedback.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <atomic>
#include <functional>
#include <optional>

// Starts and stops the Voice tab's recordings: the capture mode and the
// microphone question, the system-audio and low-disk alerts, the capture on
// temporary files, the placeholder row at the top of the list, and after a
// stop the decision whether the recording is kept. A kept recording is
// saved, announced to sync and handed to transcription together with the
// earlier segments its stop closed. A change of the capture settings while
// recording continues the recording in a new segment.
//
// States: idle → recording → finishing (the stop tail) → idle. A start
// asked for in the stop tail flips `pendingRecordStart` instead, so an odd
// number of presses starts a new recording when the stop ends.
//
// Main thread, except the capture steps of stops and rolls, which run one
// after another on `captureControlQueue` and hand their results back to the
// main thread in the order they were queued.
//
// The recording list belongs to the store: this class works on it through
// the `voiceRecordings` pointer (inserting the placeholder or a new
// recording at index 0 and removing a discarded placeholder by id) and
// reads `filteredRecordings` to learn whether a recording shows as a row.
// Both must outlive this object. Everything else it asks of the tab goes
// through the hooks below; a hook left empty is skipped.
class RecordingControl : public QObject {
    Q_OBJECT
public:
    explicit RecordingControl(QObject* parent = nullptr);
    ~RecordingControl() override;

    // ---- entries ----
    void startRecording();
    // The start once the microphone question is settled.
    void beginRecording();
    void stopRecording();
    // The end of a stop, with the placeholder (if any), the capture's result
    // and its bytes.
    void finishStop(const VoiceRecordingPtr& recording, const AudioCaptureService::RecordingResult& result,
                    const std::optional<QByteArray>& audioData);
    // The toggle of the record button, the voice hot key and the panel's
    // stop button.
    void handleVoiceHotkeyRecord();
    void handleCaptureSettingsChanged();
    // Closes the running capture as a segment and continues in a new one.
    void rollSegment();
    // Hears "VoiceHotkeyStartRecord" and "RecordingCaptureSettingsChanged"
    // until this object goes; called once when the tab's view has loaded.
    void observeNotifications();

    // The capture mode setting; anything but the three raw values is `mic`.
    static RecordingMode recordingModeSetting();

    // What the tab shows when a start records nothing for want of the
    // microphone or the capture: "Cannot start the recording: " and why.
    static QString cannotStartText(const QString& reason);

    static constexpr qint64 lowDiskThresholdBytes = 2'000'000'000;
    // Kept only when longer than this and with bytes.
    static constexpr double minimumRecordingSeconds = 0.5;
    // A rolled capture of this length or less is dropped.
    static constexpr double minimumSegmentSeconds = 0.2;

    // ---- state ----
    // Declared before the queue: the queue's last steps use it while the
    // queue winds down.
    AudioCaptureService audioCaptureService;
    bool isRecording = false;
    std::optional<QDateTime> recordingStartTime;
    // Closed earlier segments of the running recording; handed, and
    // cleared, when its stop keeps it.
    RecordedSegmentList recordingSegments;
    double segmentsElapsed = 0;
    bool isFinishingRecording = false;
    std::optional<QUuid> capsuleRecordingId;
    bool pendingRecordStart = false;
    VoiceRecordingPtr activeRecording;
    // Why the last start recorded nothing (cannotStartText); empty from the
    // next start on, and after a start that records. Every way of starting
    // ends up here, so the tab says it whichever way the start came.
    QString startFailure;
    RecordingFeedback feedback{*this};

    // ---- the store's lists ----
    VoiceRecordingList* voiceRecordings = nullptr;
    const VoiceRecordingList* filteredRecordings = nullptr;

    // ---- hooks the tab wires ----
    // Bytes free on the volume of a folder; none when unknown.
    std::function<std::optional<qint64>(const QString& folder)> availableCapacity = &AudioCaptureService::availableCapacity;
    // The store: its local-write guard, and the save of every recording
    // (which writes a new recording's audio file from its cached bytes).
    std::function<void(bool handling)> setHandlingLocalRecording;
    std::function<void()> saveVoiceRecordings;
    // The list: rebuild `filteredRecordings` and reload the table; reload
    // one row; select row 0 and scroll it into view.
    std::function<void()> applyFilter;
    std::function<void(int row)> reloadRow;
    std::function<void()> selectFirstRow;
    // The preview.
    std::function<void(const VoiceRecordingPtr& recording)> showPreview;
    std::function<void(const VoiceRecordingPtr& recording)> refreshRecording;
    // The pipeline: the kept recording, no explicit task (the tab's
    // selected one applies) and the earlier segments that its stop closed,
    // in order; the last capture's offset is the end of the last segment.
    std::function<void(const VoiceRecordingPtr& recording, std::optional<DecodingTask> task,
                       RecordedSegmentList earlierSegments)>
        transcribeRecording;
    // The import button hides while recording.
    std::function<void(bool hidden)> setAttachButtonHidden;
    // `startFailure` changed: show it (and, when it is set, the tab).
    std::function<void()> startFailureChanged;

    // The row of `filteredRecordings` with that id, if shown.
    std::optional<int> filteredRow(const QUuid& id) const;
    // Reloads the recording's row when it is shown.
    void reloadRowOf(const VoiceRecordingPtr& recording);

private:
    void setStartFailure(const QString& text);
    // Logs the reason and shows it.
    void failStart(const QString& reason);
    bool askSystemAudioAlert();
    bool askLowDiskAlert(qint64 availableBytes);
    static std::optional<QByteArray> takeCaptureFile(const QString& path);
    void closeSegment(const AudioCaptureService::RecordingResult& result);
    RecordedSegmentList takeSegments();
    void keepFromLastSegment(const VoiceRecordingPtr& recording);
    void keep(const VoiceRecordingPtr& placeholder, const QByteArray& audioData, double duration, RecordingMode mode,
              RecordedSegmentList earlierSegments);
    void discard(const VoiceRecordingPtr& placeholder);
    void endStop();

    NotificationCenter::Token m_hotkeyObserver = 0;
    NotificationCenter::Token m_settingsObserver = 0;
    // Set first thing in the destructor: queued capture steps then do
    // nothing.
    std::atomic_bool m_released{false};

public:
    // Serial: capture stops and segment rolls never overlap, and each hands
    // its result to the main thread before the next one's. Declared last so
    // that it is destroyed first, finishing its steps while everything they
    // use still exists.
    SerialQueue captureControlQueue{QStringLiteral("voice.capture.control")};
};
