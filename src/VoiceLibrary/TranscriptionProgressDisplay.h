#pragma once

#include "Platform/SpeechRecognizer.h"
#include "VoiceCapture/VoiceRecording.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

// What the Voice tab shows while a transcription runs: the progress area of
// the transcription toolbar (a spinner; a container with a bar and the
// phase, percentage and remaining-time labels), the status and partial
// texts written into the recording's row, and the end of the floating
// indicator's transcribing look. A thin widget reads `display()` whenever
// `changed` fires.
//
// Reports of the model service, the recogniser and the chunking arrive on
// their own threads, one at a time per job; their throttles run there and
// everything visible is handed to the main thread (dropped when this object
// is gone by then). Model and partial-text reports are shown at most once per
// `throttleIntervalMs` (a change of model phase, and the first partial text,
// at once), so a chatty recogniser cannot flood the main thread with
// redraws. The other operations are main thread only.
class TranscriptionProgressDisplay : public QObject {
    Q_OBJECT
public:
    struct Display {
        bool spinnerVisible = false;
        bool spinnerAnimating = false;
        bool containerVisible = false;
        // 0.0 to 1.0 when determinate.
        double barValue = 0;
        bool barIndeterminate = true;
        bool barAnimating = false;
        QString phaseText;
        QString percentageText;
        QString remainingTimeText;
        // Why the last job failed while its recording kept the transcript
        // it had (which therefore does not say so); shown outside the
        // progress area until the next job starts.
        QString failureText;

        friend bool operator==(const Display&, const Display&) = default;
    };

    // The model-progress throttle of one job.
    struct ModelProgressThrottle {
        std::optional<WhisperPhase> lastPhase;
        QDateTime lastShown; // null: never
    };

    // The partial text of one whole-file transcription.
    struct LiveText {
        int lastWindowId = -1;
        QString lastWindowText;
        QString committedText;
        bool firstReport = true;
        QDateTime lastShown; // null: never
    };

    static constexpr int defaultThrottleIntervalMs = 300;

    explicit TranscriptionProgressDisplay(QObject* parent = nullptr);

    const Display& display() const { return m_display; }

    // Fires after every change of `display()`; main thread.
    std::function<void()> changed;
    // Reloads the recording's row (column 0) when the list shows it.
    std::function<void(const VoiceRecordingPtr&)> reloadRow;
    // Shows the recording again in the preview when it is the selected one.
    std::function<void(const VoiceRecordingPtr&)> refreshRecording;

    // The model named in the start text.
    QString selectedModel;
    // The recording whose stop switched the floating indicator to its
    // transcribing look; set by recording control.
    std::optional<QUuid> capsuleRecordingId;
    // Shortened by tests.
    int throttleIntervalMs = defaultThrottleIntervalMs;

    // Main thread.
    void showTranscriptionStart(DecodingTask task, bool coldStart);
    void showTranscribingStatus(const QString& text, const VoiceRecordingPtr& recording);
    void showTranscriptionPhase(const QString& text);
    void showChannelStatus(const QString& labelText, const QString& rowText, const VoiceRecordingPtr& recording);
    void endTranscriptionProgress(bool cancelled);
    // A failed job that kept the recording's earlier transcript: the
    // progress area goes back to rest as at any end, and the failure text
    // stays in `failureText` until the next job starts.
    void showTranscriptionFailure(const QString& failureText);
    void hideTranscriptionProgress(const VoiceRecordingPtr& recording);

    // Any thread; one report at a time per state.
    void handleModelProgress(const WhisperDownloadProgress& progress, ModelProgressThrottle& throttle);
    void handleLiveProgress(const TranscriptionProgress& report, LiveText& live, const VoiceRecordingPtr& recording);
    void handleChunkProgress(const QString& text, double fraction, const VoiceRecordingPtr& recording);

    // The three handlers as callbacks of one job, each with its own fresh
    // state, holding this object weakly.
    WhisperModelService::ProgressCallback modelProgressCallback();
    SpeechRecognizer::ProgressCallback liveProgressCallback(const VoiceRecordingPtr& recording);
    std::function<void(const QString& text, double fraction)> chunkProgressCallback(const VoiceRecordingPtr& recording);

    // The texts of a partial report without control tokens ("<|…|>"), trimmed.
    static QString cleanLiveText(const QString& text);

private:
    // The main-thread halves of the three handlers.
    void applyModelProgress(const WhisperDownloadProgress& progress);
    void applyLiveText(const VoiceRecordingPtr& recording, const QString& text);
    void applyChunkProgress(const QString& text, double fraction, const VoiceRecordingPtr& recording);
    // The reporting-thread halves: the throttles, then the hand-off to the
    // main thread, where a display gone by then is skipped.
    static void reportModelProgress(const QPointer<TranscriptionProgressDisplay>& self, int intervalMs,
                                    const WhisperDownloadProgress& progress, ModelProgressThrottle& throttle);
    static void reportLiveProgress(const QPointer<TranscriptionProgressDisplay>& self, int intervalMs,
                                   const TranscriptionProgress& report, LiveText& live,
                                   const VoiceRecordingPtr& recording);
    static void reportChunkProgress(const QPointer<TranscriptionProgressDisplay>& self, const QString& text,
                                    double fraction, const VoiceRecordingPtr& recording);
    void setRowText(const VoiceRecordingPtr& recording, const QString& text);
    void setBarIndeterminate();
    void announce();

    Display m_display;
};
