#pragma once

#include "Platform/Dispatch.h"
#include "Platform/SpeechRecognizer.h"

#include <QFuture>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Audio work around transcription: channel extraction, voice detection,
// splitting long audio into chunks and transcribing them one by one. Audio
// is read and written in blocks, never held in memory whole. Every file made
// here lives in the temporary folder.
class TranscriptionAudioHelpers {
public:
    using ChunkList = std::vector<std::pair<QString, double>>; // file, start offset in s
    // All blocking: call them off the main thread.
    // Channel 0 (left) or 1 (right) of a stereo file as a new mono 32-bit
    // float WAV file "whisper_ch<channel>_<UUID>.wav" at the source's sample
    // rate; none (and a log line saying why) when the file is not stereo or
    // cannot be read or written.
    static std::optional<QString> extractChannel(const QString& from, int channel);
    // Whether channel 0 holds at least `minVoicedSec` of 0.2 s windows whose
    // RMS is above `rmsThreshold`. True when the file cannot be read or has
    // no frames: a recogniser then decides.
    static bool audioHasVoiceActivity(const QString& url, float minVoicedSec, float rmsThreshold);
    // Audio up to 1.5 chunk lengths: the file itself at 0. Longer audio: M4A
    // chunk files "whisper_chunk_<i>_<UUID>.m4a" with their start offsets.
    // None when the audio cannot be read or a chunk cannot be written; the
    // chunks already made are then deleted.
    static std::optional<ChunkList> splitAudioIntoChunks(const QString& url, double chunkDurationSec);
    // Deletion, every error ignored.
    static void removeTemporaryFile(const QString& path);
    static void removeTemporaryFiles(const std::optional<QString>& first, const std::optional<QString>& second);
    static void removeChunkFiles(const ChunkList& chunks);
    // The whole file, or its chunks of `chunkDuration` one after another, as
    // time-stamped lines in whole-recording time. Fails with
    // VoiceManagerError when the audio cannot be split, CancellationError,
    // or the recogniser's error; the chunk files are gone at every ending.
    // Runs off the calling thread; the progress callback gets a status text and a fraction (any thread).
    static QFuture<QString> transcribeChunked(std::shared_ptr<SpeechRecognizer> pipe, const QString& audioURL,
                                              const DecodingOptions& decodeOptions,
                                              std::function<void(const QString&, double)> progress,
                                              Dispatch::CancellationToken cancellation);

    // The segments of all results as "[m:ss] text" lines joined by line
    // feeds, each start moved by `offset` seconds; a segment whose cleaned
    // text is empty gives no line.
    static QString timestampedLines(const std::vector<TranscriptionResult>& results, double offset);

    // The chunk length transcribeChunked splits at (seconds; tests shorten it).
    static inline std::atomic<double> chunkDuration{600.0};
};
