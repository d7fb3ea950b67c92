#pragma once

#include "Platform/SpeechRecognizer.h"

#include <QString>
#include <memory>
#include <mutex>

struct ps_decoder_s;
struct cmd_ln_s;

// The on-device recogniser: PocketSphinx with a US-English acoustic model,
// a pronunciation dictionary and a language model. Audio is fed in blocks of
// about 2,048 samples (a whole file at once recognised worse); each
// utterance the decoder closes at a pause becomes one segment and one live
// window. English only: a request for another language fails.
class PocketSphinxRecognizer : public SpeechRecognizer {
public:
    // The model Debian packages with the engine.
    static const QString packagedModelFolder;

    struct ModelFiles {
        QString acousticModelFolder;
        QString dictionaryPath;
        QString languageModelPath;

        // The packaged US-English model.
        static ModelFiles packaged();
        // A downloaded model folder: the acoustic model's files side by side
        // with "model.dict" and "model.lm.bin" (or a text "model.lm").
        static ModelFiles inFolder(const QString& folder);
    };

    static constexpr int blockSamples = 2048;
    static constexpr int framesPerSecond = 100;

    // Loads the model; throws SpeechRecognitionError (modelUnavailable) when
    // a file is missing or the engine refuses it.
    explicit PocketSphinxRecognizer(const ModelFiles& model);
    ~PocketSphinxRecognizer() override;
    PocketSphinxRecognizer(const PocketSphinxRecognizer&) = delete;
    PocketSphinxRecognizer& operator=(const PocketSphinxRecognizer&) = delete;

    std::vector<TranscriptionResult> transcribeSamples(const std::vector<int16_t>& samples,
                                                       const DecodingOptions& options,
                                                       const ProgressCallback& progress = {},
                                                       const Dispatch::CancellationToken& cancellation = {}) override;

    // Throws SpeechRecognitionError (notAvailable) unless the options ask for
    // English or leave the language open. Translation of English speech into
    // English is plain transcription, so the task needs no check.
    static void checkLanguage(const DecodingOptions& options);

private:
    // Closes the running utterance and turns it into a segment, when it held words.
    void closeUtterance(bool wantWords, std::vector<TranscriptionSegment>& segments);

    std::mutex m_decodeLock; // one decode at a time: the decoder has one state
    cmd_ln_s* m_config = nullptr;
    ps_decoder_s* m_decoder = nullptr;
};
