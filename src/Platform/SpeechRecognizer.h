#pragma once

#include "Platform/Dispatch.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// What the voice services ask of an on-device speech recogniser, whatever
// engine stands behind it. A recogniser decodes one audio at a time; its
// calls block, so they belong on a worker thread.

enum class DecodingTask { transcribe, translate };

// Every decoding option a Whisper-family recogniser takes. Engines accept
// all of them; what an engine has no use for changes nothing.
struct DecodingOptions {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    // A language code; none lets the recogniser detect the language.
    std::optional<QString> language;
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    bool detectLanguage = true;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<int> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens;
    std::optional<std::vector<int>> prefixTokens;
    bool suppressBlank = true;
    std::optional<std::vector<int>> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<int> concurrentWorkerCount;
    std::optional<QString> chunkingStrategy;
};

struct WordTiming {
    QString word;
    float start = 0;
    float end = 0;
    float probability = 1;
};

// One stretch of speech between pauses, times in seconds from the start of
// the audio.
struct TranscriptionSegment {
    int id = 0;
    float start = 0;
    float end = 0;
    QString text;
    // Filled only when word timestamps were asked for.
    std::vector<WordTiming> words;
};

struct TranscriptionResult {
    QString text;
    std::vector<TranscriptionSegment> segments;
    QString language;
};

// A live report while decoding: the text decoded so far in the current
// window (an utterance) and the window's number, counted from 0.
struct TranscriptionProgress {
    QString text;
    int windowId = 0;
};

class SpeechRecognizer {
public:
    using ProgressCallback = std::function<void(const TranscriptionProgress&)>;

    virtual ~SpeechRecognizer() = default;

    // Recognises mono 16 kHz signed 16-bit samples. Reports go to `progress`
    // on the calling thread. Throws CancellationError when `cancellation` is
    // set, SpeechRecognitionError when the options ask for what the engine
    // cannot do or decoding fails.
    virtual std::vector<TranscriptionResult> transcribeSamples(const std::vector<int16_t>& samples,
                                                               const DecodingOptions& options,
                                                               const ProgressCallback& progress = {},
                                                               const Dispatch::CancellationToken& cancellation = {}) = 0;

    // Recognises an audio file of any format the media library reads,
    // turned into mono 16 kHz first. Throws SpeechRecognitionError
    // (unreadableAudio) when the file cannot be read, else as above.
    std::vector<TranscriptionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                                const ProgressCallback& progress = {},
                                                const Dispatch::CancellationToken& cancellation = {});

    static constexpr int sampleRate = 16000;
};
