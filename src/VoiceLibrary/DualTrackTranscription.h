#pragma once

#include "Platform/Dispatch.h"
#include "Platform/SpeechRecognizer.h"

#include <QDateTime>
#include <QFuture>
#include <QString>
#include <functional>
#include <memory>

class QObject;

// Transcribes a stereo recording (microphone left, system audio right) as a
// dialogue: each channel on its own, phrases merged by time and labelled by
// speaker.
class DualTrackTranscription {
public:
    struct Result { QString text; bool fallback = false; };
    struct Display { // main thread
        std::function<void(const QString& phase)> showTranscriptionPhase;
        std::function<void(const QString& labelText, const QString& rowText)> showChannelStatus;
    };
    // The dual-track branch of one job on the stereo file `audioPath`; resolves on `context`'s thread
    // (the main thread) with the merged text, or fails with the error (CancellationError when cancelled).
    // Deletes the channel files at every ending. The fallback writes its own
    // "[Pipeline] Fallback transcription done in ..." line from the two start times.
    static QFuture<Result> run(QObject* context, const QString& audioPath, bool parakeet,
                               std::shared_ptr<SpeechRecognizer> pipe, const DecodingOptions& options,
                               Display display, Dispatch::CancellationToken cancellation,
                               QDateTime pipelineStart, QDateTime transcriptionStart);
};
