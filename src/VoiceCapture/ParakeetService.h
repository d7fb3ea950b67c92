#pragma once

#include "Platform/PocketSphinxRecognizer.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One token of a Parakeet transcript with its time; a token that starts a
// word begins with U+2581.
struct TokenTiming {
    QString token;
    int tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 1;
};

struct ParakeetTranscript {
    QString text;
    std::vector<TokenTiming> tokenTimings;
};

// The second on-device engine: one recogniser loaded once per process and
// shared, turning audio files into text with or without token timings.
// Concurrent first uses share one load; a failed load leaves the service
// empty, so the next call tries again.
class ParakeetService {
public:
    using Recognizer = std::shared_ptr<SpeechRecognizer>;

    struct Phrase {
        QString text;
        double start = 0;
        double end = 0;
    };

    // The language codes the recogniser takes as a hint, in its order.
    static const QStringList languageCodes;

    static ParakeetService& shared();

    // Starts a background load unless a recogniser is loaded or loading; a
    // failure is logged.
    void prepare();
    // Whether a recogniser is loaded, and whether a load is under way.
    bool hasManager() const;
    bool isLoading() const;

    // The loaded recogniser; every caller during a load waits for that load.
    QFuture<Recognizer> ensureReady();
    // The file's text, trimmed. Runs off the calling thread; the failure of
    // the load or of the recogniser comes through unchanged.
    QFuture<QString> transcribe(const QString& path);
    // The text, trimmed, and one token per recognised word.
    QFuture<ParakeetTranscript> transcribeWithTimings(const QString& path);

    // The hint for a `WhisperLanguage` value: one of the 28 codes, else none.
    static std::optional<QString> languageHint(const std::optional<QString>& setting);
    // Tokens into phrases at gaps above `threshold` seconds.
    static std::vector<Phrase> groupTokensIntoPhrases(const std::vector<TokenTiming>& tokens, double threshold);

    // What a load makes: by default the engine with the packaged model;
    // tests put another model or a scripted recogniser here.
    using Loader = std::function<Recognizer()>;
    void setLoader(Loader loader);
    // Forgets the loaded recogniser (tests only: the application never unloads).
    void resetForTesting();

private:
    ParakeetService();
    void load(Loader loader);
    ParakeetTranscript run(const Recognizer& recognizer, const QString& path);

    mutable std::mutex m_mutex; // guards the fields below
    Recognizer m_manager;
    bool m_loading = false; // a load is under way
    std::vector<std::shared_ptr<QPromise<Recognizer>>> m_waiting;
    Loader m_loader;
};
