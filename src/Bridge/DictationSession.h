#pragma once

#include "Bridge/PluginBridge.h"

#include <QString>
#include <memory>
#include <optional>

class WavRecorder;

// One bridge's dictation: the microphone (the default source) recorded into
// a WAV file of its own in the temporary folder, and at stop the recording
// handed to a DictationTranscription, which answers the stop with its text.
// At most one recording runs per session; starting again drops the running
// one (its file is left to the temporary folder) and records afresh.
//
// Called on the main thread, and answers there. Opening, stopping and
// reading the recording run on one serial queue of their own, in the order
// they were asked for, so the GUI thread never waits for the sound server
// or the disk. Every call is answered exactly once.
class DictationSession : public std::enable_shared_from_this<DictationSession> {
public:
    using Reply = PluginBridge::Completion;

    DictationSession() = default;
    // A recording still running is stopped off the main thread; its file is
    // removed, as nobody can ask for it any more.
    ~DictationSession();
    DictationSession(const DictationSession&) = delete;
    DictationSession& operator=(const DictationSession&) = delete;

    // "recording", or why there is no microphone (no sound server, or no
    // input device on it), "Failed to create recorder: " + reason, "Failed
    // to start recording". Asks for the
    // microphone first when that is undecided, with the main window lowered
    // below the prompt until the answer.
    void start(Reply reply);
    // The recognised text ("" when nothing was recorded or nothing was said),
    // "No recording URL" or "Transcription failed: " + reason. Without a
    // running recording: "" at once.
    void stop(Reply reply);

    // Whether a recording was started and not stopped since.
    bool hasRecorder() const { return m_recorder != nullptr; }
    // The file of that recording; none once it is stopped.
    std::optional<QString> recordingPath() const { return m_url; }

    // The temporary files' prefixes.
    static const QString recordingPrefix;

private:
    void requestMicrophoneAccess(Reply reply);
    void beginRecording(Reply reply);
    // A failed start: the session forgets the recorder it was starting,
    // unless a later start has replaced it already.
    void startFailed(const std::shared_ptr<WavRecorder>& recorder);

    std::shared_ptr<WavRecorder> m_recorder;
    std::optional<QString> m_url;
};
