#pragma once

#include "Platform/Dispatch.h"
#include "Platform/SpeechRecognizer.h"
#include "VoiceCapture/RecordedSegment.h"
#include "VoiceCapture/VoiceRecording.h"
#include "VoiceCapture/WhisperModelService.h"
#include "VoiceLibrary/CloudTranscription.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Turns a recording's audio into its transcript: the cloud service, the
// Parakeet recogniser or the Whisper-family recogniser (whole, in chunks,
// or per channel for a call), the texts of earlier segments first, then the
// finishing step that stores and delivers the transcript.
//
// One job runs at a time. A call for another recording waits for the
// running job and the ones called before it; a call for the recording whose
// job runs, cancelActiveTranscription and a model change cancel the running
// job. The job lives on the main thread between its awaits (QFuture
// continuations); recognisers, files and the network work elsewhere.
class TranscriptionPipeline : public QObject {
    Q_OBJECT
public:
    // The transcription settings as the settings panel holds them.
    struct Settings {
        QString selectedModel = QStringLiteral("tiny");
        // A language code; none detects the language.
        std::optional<QString> selectedLanguage;
        DecodingTask selectedTask = DecodingTask::transcribe;
        float temperature = 0.0f;
        float noSpeechThreshold = 0.6f;
        bool wordTimestamps = false;
        // "local" or "groq".
        QString selectedEngine = QStringLiteral("local");
    };

    // Longest single-track recording the cloud takes, in seconds.
    static constexpr double cloudMaxDuration = 1500;
    // Whisper recordings longer than this are transcribed in chunks.
    static constexpr double chunkingThreshold = 900;
    // Dual-track jobs use at least this no-speech threshold.
    static constexpr float dualTrackNoSpeechThreshold = 0.8f;
    static inline const QString noSpeechText = QStringLiteral("(no speech detected)");

    explicit TranscriptionPipeline(QObject* parent = nullptr);
    ~TranscriptionPipeline() override;

    // The settings in force, read anew at each step that needs them;
    // the defaults when unset.
    std::function<Settings()> settings;

    // Calls out to the rest of the Voice tab, wired by its controller; an
    // unset one is skipped. Main thread unless marked "any thread".
    std::function<void(DecodingTask task, bool coldStart)> showTranscriptionStart;
    // Any thread: a model preparation report.
    std::function<void(const WhisperDownloadProgress& progress)> handleModelProgress;
    std::function<void(const QString& text, const VoiceRecordingPtr& recording)> showTranscribingStatus;
    std::function<void(const QString& text)> showTranscriptionPhase;
    std::function<void(const QString& labelText, const QString& rowText, const VoiceRecordingPtr& recording)>
        showChannelStatus;
    // Any thread: partial text of a whole-file transcription.
    std::function<void(const TranscriptionProgress& progress)> handleLiveProgress;
    // Any thread: chunk status text and completed fraction.
    std::function<void(const QString& text, double fraction)> handleChunkProgress;
    std::function<void(bool cancelled)> endTranscriptionProgress;
    std::function<void(const VoiceRecordingPtr& recording)> hideTranscriptionProgress;
    // One recogniser segment as "[m:ss] text", none when no text is left.
    std::function<std::optional<QString>(const TranscriptionSegment& segment)> formatSegmentLine;
    // Success: composes, stores, saves, delivers, ends the progress display
    // and hides the indicator for the recording.
    std::function<void(const VoiceRecordingPtr& recording, const QString& text, const QStringList& earlierTexts)>
        finishTranscription;
    // Failure: `error` is the error's localized description;
    // `previousTranscript` the transcript the recording had before its job
    // (none for a new recording), which a failure keeps.
    std::function<void(const VoiceRecordingPtr& recording, const QString& error,
                       const std::optional<QString>& previousTranscript)>
        failTranscription;
    // Pastes or copies a transcript as the user chose (the cloud path).
    std::function<void(const QString& transcript)> deliver;
    std::function<void(const VoiceRecordingPtr& recording)> reloadRow;
    std::function<void(const VoiceRecordingPtr& recording)> refreshRecording;
    // Saves the recordings under the local-write guard.
    std::function<void()> saveVoiceRecordings;

    // The cloud branch; its calls out are wired like the ones above.
    CloudTranscription cloud;

    // Transcribes the recording with `task` (the selected task when none).
    // `earlierSegments` are the closed earlier segments of this recording,
    // handed over by the stop that closed them and taken by this call alone;
    // their files are deleted once transcribed. `previousTranscript` is the
    // transcript the recording had before the caller marked it transcribing
    // (a re-transcription); a failure or a cancellation gives it back. A
    // recording without readable audio is ignored.
    void transcribeRecording(const VoiceRecordingPtr& recording, std::optional<DecodingTask> task = std::nullopt,
                             RecordedSegmentList earlierSegments = {},
                             std::optional<QString> previousTranscript = std::nullopt);
    // Cancels the running job (the settings panel's cancel and a model
    // change): its recording gets back the text it had before, and the next
    // waiting job starts.
    void cancelActiveTranscription();

    // The recording whose job runs, if any, and the number of calls waiting.
    std::optional<QUuid> activeRecordingId() const;
    qsizetype waitingCount() const;

    // The options handed to the Whisper-family recogniser.
    static DecodingOptions decodingOptions(const Settings& settings, DecodingTask task, bool dualTrack);
    // `SpeechEngine`: "parakeet" or else Whisper.
    static bool parakeetSelected();

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;

    Settings currentSettings() const;
    void startNext();
    void writeTemporaryFile(const JobPtr& job);
    void afterWrite(const JobPtr& job);
    void transcribeEarlierSegments(const JobPtr& job, std::function<void()> next);
    void makeModelReady(const JobPtr& job);
    void transcribe(const JobPtr& job);
    void transcribeSingleTrack(const JobPtr& job);
    void complete(const JobPtr& job, const QString& text);
    void fail(const JobPtr& job, std::exception_ptr error);
    void endCancelled(const JobPtr& job);
    void end(const JobPtr& job);
    static void checkCancelled(const JobPtr& job);

    // Runs `handler` on this thread with the finished future unless the job
    // ended meanwhile; what it throws fails the job. `always` runs first in
    // either case.
    template <typename T, typename Handler>
    void await(const JobPtr& job, QFuture<T> future, Handler handler, std::function<void()> always = {});

    JobPtr m_active;
    std::deque<JobPtr> m_waiting;
};
