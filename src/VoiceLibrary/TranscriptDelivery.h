#pragma once

#include "VoiceCapture/VoiceRecording.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class ClipboardManager;
struct TranscriptionSegment;

// The last steps of a transcription: what a finished transcript looks like
// (`TranscriptFormat`: "speakers" or "plain"), storing it in its recording,
// and where it goes (`VoiceTranscriptDelivery`: "paste", "copy" or "none").
// Both settings are read at each use. Main thread only.
//
// The Voice tab wires the outward calls below; each may be left empty.
class TranscriptDelivery {
public:
    // The progress area back to rest (`cancelled` false: the finished
    // variant).
    std::function<void(bool cancelled)> endTranscriptionProgress;
    // A failed job that kept an earlier transcript says so in the progress
    // area's phase label, which stays up until its Cancel or the next job.
    std::function<void(const QString& failureText)> showTranscriptionFailure;
    // Reloads the recording's row (column 0) when the list shows it.
    std::function<void(const VoiceRecordingPtr&)> reloadRow;
    // Shows the recording again in the preview when it is the selected one.
    std::function<void(const VoiceRecordingPtr&)> refreshRecording;
    // Stores every recording.
    std::function<void()> saveVoiceRecordings;
    // The store's local-write guard (`isHandlingLocalRecording`): set around
    // our own saves so the store's change observation ignores them.
    std::function<void(bool)> setHandlingLocalRecording;
    // The floating indicator's end for the recording's job.
    std::function<void(const VoiceRecordingPtr&)> hideTranscriptionProgress;

    // The clipboard history the delivery adds to and whose pasteboard it
    // writes; the shared manager (on the system clipboard) when null.
    ClipboardManager* clipboardManager = nullptr;

    // "[m:ss] text" for one segment of an on-device result, its text without
    // control tokens ("<|…|>") and "[BLANK_AUDIO]" markers; nothing when no
    // text is left.
    static std::optional<QString> formatSegmentLine(const TranscriptionSegment& segment);

    // The final transcript: the earlier parts (oldest first) and this run's
    // text, trimmed, without empty parts and "(no speech detected)", one per
    // line; "(no speech detected)" when none is left. With "plain" the lines
    // become one line: each loses its leading time stamp, and "speaker: "
    // after it only when the speaker is one of the two labels in force, so a
    // colon in the user's own words stays.
    static QString composeTranscript(const QString& text, const QStringList& earlierTexts);

    // A successful run: the composed transcript goes into the recording, the
    // progress area rests, the row and preview are redrawn, everything is
    // saved under the local-write guard, the transcript is delivered and the
    // indicator's job ends.
    void finishTranscription(const VoiceRecordingPtr& recording, const QString& text, const QStringList& earlierTexts);

    // A failed run, nothing delivered. `errorDescription` is the error's
    // localized description. `previousTranscript` is the text the recording
    // held before the caller marked it transcribing (a re-transcription's
    // old transcript). A real transcript there is kept, and the failure text
    // goes to the progress area's phase label instead; a recording that never
    // had one (none given, blank, a status text such as "Transcribing...", or
    // an earlier failure text) stores the failure text.
    void failTranscription(const VoiceRecordingPtr& recording, const QString& errorDescription,
                           const std::optional<QString>& previousTranscript = std::nullopt);

    // Copies the trimmed transcript to the clipboard and its history, and
    // with "paste" posts the paste keystroke, unless synthetic input is not
    // available or one of our own windows is the active one (then it stays
    // a copy). "none" or a blank transcript does nothing at all.
    void deliver(const QString& transcript);

    // Whether the text is one a recording holds before its first transcript
    // or after a failed one, never a transcript of its own.
    static bool isPlaceholderText(const QString& text);
    // Whether the active window (_NET_ACTIVE_WINDOW) belongs to this process.
    static bool isOwnApplicationFrontmost();

    static inline const QString noSpeechText = QStringLiteral("(no speech detected)");
    static inline const QString failurePrefix = QStringLiteral("Transcription failed: ");

private:
    // Steps shared by success and failure after the text is stored.
    void endJob(const VoiceRecordingPtr& recording, bool failedKeepingTranscript, const QString& failureText);
    void saveUnderLocalWriteGuard();
};
