#pragma once

#include "Platform/Dispatch.h"
#include "Platform/SpeechRecognizer.h"
#include "VoiceCapture/GroqTranscriptionResult.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

class GroqService;

// The cloud branch of a transcription job: the recording's audio goes to the
// cloud speech service instead of an on-device recogniser, and the answer
// becomes time-stamped transcript lines stored in the recording. Main
// thread; the request itself runs in the service client.
class CloudTranscription : public QObject {
    Q_OBJECT
public:
    explicit CloudTranscription(QObject* parent = nullptr);

    // The client used; the shared one when null (tests point one at a fake).
    GroqService* service = nullptr;

    // Calls out to the rest of the Voice tab, wired by its controller; an
    // unset one is skipped. All on the main thread.
    // The status text in the progress area's phase label (bar indeterminate,
    // percentage and remaining time emptied) and as the recording's row text.
    std::function<void(const QString& text, const VoiceRecordingPtr& recording)> showTranscribingStatus;
    // The progress area back to rest.
    std::function<void(bool cancelled)> endTranscriptionProgress;
    // Reloads the recording's row when the list shows it.
    std::function<void(const VoiceRecordingPtr& recording)> reloadRow;
    // Re-shows the preview when the recording is the selected one.
    std::function<void(const VoiceRecordingPtr& recording)> refreshRecording;
    // Saves the recordings under the local-write guard (set, save, clear on
    // the next turn of the main queue).
    std::function<void()> saveVoiceRecordings;
    // The transcript made of the earlier segments' texts (oldest first) and
    // this run's text.
    std::function<QString(const QString& text, const QStringList& earlierTexts)> composeTranscript;

    // Uploads `audioURL` and stores the answer's transcript in the recording,
    // saved; the texts of the recording's earlier segments come first. The
    // future finishes on this object's thread, with the service's error or
    // CancellationError (the answer is then dropped, nothing stored).
    QFuture<void> transcribeViaGroq(const VoiceRecordingPtr& recording, const QString& audioURL,
                                    DecodingTask effectiveTask, const QDateTime& pipelineStart,
                                    const std::optional<QString>& language, bool wordTimestamps,
                                    const QStringList& earlierTexts, const Dispatch::CancellationToken& cancellation);

    // The answer as transcript lines "[m:ss] text", one per segment with
    // text (the segment's own words with their start times when
    // `wordTimestamps` and the answer has words); the trimmed text when the
    // answer has no segments. Possibly empty.
    static QString formatCloudSegments(const GroqTranscriptionResult& result, bool wordTimestamps);
    // "Translating via Groq…" or "Transcribing via Groq…".
    static QString statusText(DecodingTask task);

    // How far outside a segment a word may start or end and still belong to it.
    static constexpr double wordTolerance = 0.05;
};
