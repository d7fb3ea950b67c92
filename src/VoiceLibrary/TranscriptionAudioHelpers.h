#pragma once

#include "Platform/Dispatch.h"
#include "Platform/SpeechRecognizer.h"

#include <QFuture>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Audio work around transcription: channel extraction, voice detection,
// splitting long audio into chunks and transcribing them one by one.
class TranscriptionAudioHelpers {
public:
    using ChunkList = std::vector<std::pair<QString, double>>; // file, start offset in s
    // All blocking: call them off the main thread.
    static std::optional<QString> extractChannel(const QString& from, int channel);
    static bool audioHasVoiceActivity(const QString& url, float minVoicedSec, float rmsThreshold);
    static std::optional<ChunkList> splitAudioIntoChunks(const QString& url, double chunkDurationSec);
    static void removeTemporaryFiles(const std::optional<QString>& first, const std::optional<QString>& second);
    // Runs off the calling thread; the progress callback gets a status text and a fraction (any thread).
    static QFuture<QString> transcribeChunked(std::shared_ptr<SpeechRecognizer> pipe, const QString& audioURL,
                                              const DecodingOptions& decodeOptions,
                                              std::function<void(const QString&, double)> progress,
                                              Dispatch::CancellationToken cancellation);
};
