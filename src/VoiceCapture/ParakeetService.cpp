/*
 * Loads a speech recogniser on demand and turns audio files into text, with or without word times.
 * ensureReady() gives each caller a future and starts at most one load at a time; load() settles
 * the state and then the waiting callers, and whenReady() passes the recogniser to run() on the
 * global pool. m_mutex guards the recogniser, the loading flag, the loader and the waiting list,
 * and is not held while a model loads. groupTokensIntoPhrases() stands apart: it works on tokens
 * such as run() produces and uses no shared state.
 */
#include "ParakeetService.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/ExceptionText.h"
#include "Platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QPromise>

// languageHint() compares a setting with these exactly, so case matters.
const QStringList ParakeetService::languageCodes{
    QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("it"),
    QStringLiteral("pt"), QStringLiteral("ro"), QStringLiteral("nl"), QStringLiteral("da"), QStringLiteral("sv"),
    QStringLiteral("fi"), QStringLiteral("hu"), QStringLiteral("et"), QStringLiteral("lv"), QStringLiteral("lt"),
    QStringLiteral("mt"), QStringLiteral("pl"), QStringLiteral("cs"), QStringLiteral("sk"), QStringLiteral("sl"),
    QStringLiteral("hr"), QStringLiteral("bs"), QStringLiteral("ru"), QStringLiteral("uk"), QStringLiteral("be"),
    QStringLiteral("bg"), QStringLiteral("sr"), QStringLiteral("el")};

namespace {
// The U+2581 that marks the start of a word in a token.
const QChar wordMark(0x2581);

// Runs `work` on the global pool once the recogniser is ready, finishing
// the returned future with its result or with the first failure.
template <typename T>
QFuture<T> whenReady(QFuture<ParakeetService::Recognizer> ready,
                     std::function<T(const ParakeetService::Recognizer&)> work)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // Taking the future rather than its value makes this run after a failed load as well; result()
    // then rethrows the load's error into the promise. The continuation only hands the work on, so
    // a long transcription does not hold up the thread that is settling the waiters.
    ready.then(QtFuture::Launch::Sync, [promise, work](QFuture<ParakeetService::Recognizer> outcome) {
        Dispatch::globalAsync([promise, work, outcome]() mutable {
            try {
                promise->addResult(work(outcome.result()));
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    });
    return future;
}
} // namespace

ParakeetService& ParakeetService::shared()
{
    static auto* instance = new ParakeetService;
    return *instance;
}

// The loader is only stored here; the model files are looked up when load() calls it.
ParakeetService::ParakeetService()
    : m_loader([] { return std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged()); })
{
}

bool ParakeetService::hasManager() const
{
    std::lock_guard lock(m_mutex);
    return m_manager != nullptr;
}

bool ParakeetService::isLoading() const
{
    std::lock_guard lock(m_mutex);
    return m_loading;
}

void ParakeetService::setLoader(Loader loader)
{
    std::lock_guard lock(m_mutex);
    m_loader = std::move(loader);
}

void ParakeetService::resetForTesting()
{
    std::lock_guard lock(m_mutex);
    // Work already under way keeps its own reference, and a load in progress still stores its
    // recogniser when it ends.
    m_manager.reset();
}

void ParakeetService::prepare()
{
    {
        // Released before ensureReady(), which takes the same mutex. Another caller may get in
        // between, but ensureReady() looks again, so that does not start a second load.
        std::lock_guard lock(m_mutex);
        if (m_manager || m_loading)
            return;
    }
    ensureReady().then(QtFuture::Launch::Sync, [](QFuture<Recognizer> outcome) {
        try {
            // The future goes to no caller, so result() is called here to bring a failure out for
            // the log.
            outcome.result();
        } catch (...) {
            LOG(QStringLiteral("ParakeetService: could not load: %1").arg(exceptionText(std::current_exception())));
        }
    });
}

QFuture<ParakeetService::Recognizer> ParakeetService::ensureReady()
{
    // Each caller gets a future of its own: a future takes one continuation,
    // so callers sharing one would replace each other's.
    auto promise = std::make_shared<QPromise<Recognizer>>();
    promise->start();
    QFuture<Recognizer> future = promise->future();
    Loader loader;
    {
        std::lock_guard lock(m_mutex);
        if (m_manager) {
            promise->addResult(m_manager);
            promise->finish();
            return future;
        }
        // Queued before the flag is looked at, so the caller that starts the load is answered by
        // load() just like those who join it.
        m_waiting.push_back(promise);
        if (m_loading)
            return future;
        m_loading = true;
        // Copied under the lock: a setLoader() during a load affects only later ones.
        loader = m_loader;
    }
    // The shared service is never destroyed, so the task may hold it.
    Dispatch::globalAsync([this, loader] { load(loader); });
    return future;
}

void ParakeetService::load(Loader loader)
{
    QElapsedTimer started;
    started.start();
    // Stays null if the loader throws, which leaves m_manager null too. The loader runs without
    // the lock, so others can queue meanwhile.
    Recognizer recognizer;
    std::exception_ptr error;
    try {
        recognizer = loader();
        LOG(QStringLiteral("ParakeetService: ready in %1ms").arg(started.elapsed()));
    } catch (...) {
        error = std::current_exception();
    }
    std::vector<std::shared_ptr<QPromise<Recognizer>>> waiting;
    {
        // Settled before the waiters hear, so that a caller after a failure
        // starts a new load.
        std::lock_guard lock(m_mutex);
        m_manager = recognizer;
        m_loading = false;
        waiting.swap(m_waiting);
    }
    // Done outside the lock because finishing a promise may run a continuation on this thread, and
    // that may call back into the service.
    for (const auto& promise : waiting) {
        if (error)
            promise->setException(error);
        else
            promise->addResult(recognizer);
        promise->finish();
    }
}

std::optional<QString> ParakeetService::languageHint(const std::optional<QString>& setting)
{
    // "de" is passed on; "auto", "DE" and an absent setting give none, and run() then asks for the
    // language to be detected.
    if (setting && languageCodes.contains(*setting))
        return setting;
    return std::nullopt;
}

ParakeetTranscript ParakeetService::run(const Recognizer& recognizer, const QString& path)
{
    DecodingOptions options;
    // Read for each run, so a changed setting applies from the next one.
    options.language = languageHint(UserDefaults::shared().string(QStringLiteral("WhisperLanguage")));
    options.detectLanguage = !options.language;
    options.wordTimestamps = true;
    ParakeetTranscript transcript;
    QStringList texts;
    // Counts on across results, so the ids are positions in tokenTimings (0, 1, 2 and so on), not
    // entries of a model's vocabulary.
    int tokenId = 0;
    for (const TranscriptionResult& result : recognizer->transcribe(path, options)) {
        texts << result.text;
        // A whole word becomes one token with the mark in front, which groupTokensIntoPhrases()
        // later turns into the space between words.
        for (const TranscriptionSegment& segment : result.segments)
            for (const WordTiming& word : segment.words)
                transcript.tokenTimings.push_back({wordMark + word.word, tokenId++, word.start, word.end, word.probability});
    }
    transcript.text = texts.join(u' ').trimmed();
    return transcript;
}

QFuture<QString> ParakeetService::transcribe(const QString& path)
{
    return whenReady<QString>(ensureReady(), [this, path](const Recognizer& recognizer) { return run(recognizer, path).text; });
}

QFuture<ParakeetTranscript> ParakeetService::transcribeWithTimings(const QString& path)
{
    return whenReady<ParakeetTranscript>(ensureReady(), [this, path](const Recognizer& recognizer) { return run(recognizer, path); });
}

std::vector<ParakeetService::Phrase> ParakeetService::groupTokensIntoPhrases(const std::vector<TokenTiming>& tokens,
                                                                             double threshold)
{
    // Tokens must come in time order. With a threshold of 0.5, words at 0 to 0.4, 0.6 to 1.0 and
    // 1.8 to 2.0 have gaps of 0.2 and 0.8 and so give two phrases, 0 to 1.0 and 1.8 to 2.0. A gap
    // equal to the threshold does not split.
    std::vector<Phrase> phrases;
    QString current;
    double phraseStart = 0;
    double previousEnd = 0;
    for (const TokenTiming& token : tokens) {
        // An empty text also means that no phrase is open, so the start time comes from the first
        // token that has text.
        if (current.isEmpty()) {
            current = token.token;
            phraseStart = token.startTime;
        } else if (token.startTime - previousEnd > threshold) {
            phrases.push_back({current, phraseStart, previousEnd});
            current = token.token;
            phraseStart = token.startTime;
        } else {
            current += token.token;
        }
        previousEnd = token.endTime;
    }
    // The last phrase has no later token to close it.
    if (!current.isEmpty())
        phrases.push_back({current, phraseStart, previousEnd});

    std::vector<Phrase> kept;
    for (Phrase& phrase : phrases) {
        // Two marked words "a" and "b" become " a b" here and "a b" after trimming; a phrase of
        // marks alone ends up empty and is dropped.
        QString text = phrase.text.replace(wordMark, u' ');
        // White space but line breaks off both ends.
        qsizetype from = 0, to = text.size();
        // A line break stops the trimming, so white space on its inner side stays as well.
        while (from < to && text[from].isSpace() && text[from] != u'\n' && text[from] != u'\r')
            ++from;
        while (to > from && text[to - 1].isSpace() && text[to - 1] != u'\n' && text[to - 1] != u'\r')
            --to;
        text = text.mid(from, to - from);
        if (!text.isEmpty())
            kept.push_back({text, phrase.start, phrase.end});
    }
    return kept;
}
