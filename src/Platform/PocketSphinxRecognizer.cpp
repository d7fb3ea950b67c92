/*
 * Turns 16-bit samples into timed text with one PocketSphinx decoder that lives as long as the
 * object. `transcribeSamples` feeds the audio block by block, watches the decoder's speech flag
 * for pauses and lets `closeUtterance` try to make a segment at each one and once more at the end.
 * The decoder carries state from call to call, so a decode holds the lock throughout, and a
 * started utterance has to be ended before the next can start.
 */
#include "PocketSphinxRecognizer.h"

#include "Platform/CancellationError.h"
#include "Platform/SpeechRecognitionError.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <pocketsphinx.h>

const QString PocketSphinxRecognizer::packagedModelFolder = QStringLiteral("/usr/share/pocketsphinx/model/en-us");

PocketSphinxRecognizer::ModelFiles PocketSphinxRecognizer::ModelFiles::packaged()
{
    const QDir folder(packagedModelFolder);
    return {folder.filePath(QStringLiteral("en-us")), folder.filePath(QStringLiteral("cmudict-en-us.dict")),
            folder.filePath(QStringLiteral("en-us.lm.bin"))};
}

PocketSphinxRecognizer::ModelFiles PocketSphinxRecognizer::ModelFiles::inFolder(const QString& folder)
{
    const QDir dir(folder);
    QString languageModel = dir.filePath(QStringLiteral("model.lm.bin"));
    // When neither file exists the text path is still returned, and the constructor then names it
    // in its error.
    if (!QFileInfo::exists(languageModel))
        languageModel = dir.filePath(QStringLiteral("model.lm"));
    return {folder, dir.filePath(QStringLiteral("model.dict")), languageModel};
}

PocketSphinxRecognizer::PocketSphinxRecognizer(const ModelFiles& model)
{
    // A folder would not pass `isFile`, so its "mdef" stands for the acoustic model. The first
    // missing path is the one the message names.
    for (const QString& path : {model.acousticModelFolder + QStringLiteral("/mdef"), model.dictionaryPath,
                                model.languageModelPath}) {
        if (!QFileInfo(path).isFile())
            throw SpeechRecognitionError(SpeechRecognitionError::Kind::modelUnavailable,
                                         QStringLiteral("The speech model is not available: %1 is missing").arg(path));
    }
    const QByteArray hmm = QFile::encodeName(model.acousticModelFolder);
    const QByteArray dict = QFile::encodeName(model.dictionaryPath);
    const QByteArray lm = QFile::encodeName(model.languageModelPath);
    // The engine's own chatter goes nowhere: our log says what matters.
    m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-dict", dict.constData(), "-lm",
                           lm.constData(), "-logfn", "/dev/null", nullptr);
    if (m_config)
        m_decoder = ps_init(m_config);
    // A throwing constructor runs no destructor, so the configuration has to be freed here when
    // only the decoder failed.
    if (!m_decoder) {
        if (m_config)
            cmd_ln_free_r(m_config);
        throw SpeechRecognitionError(SpeechRecognitionError::Kind::modelUnavailable,
                                     QStringLiteral("The speech model in %1 could not be loaded")
                                         .arg(QFileInfo(model.acousticModelFolder).absoluteFilePath()));
    }
}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
{
    ps_free(m_decoder);
    cmd_ln_free_r(m_config);
}

void PocketSphinxRecognizer::checkLanguage(const DecodingOptions& options)
{
    // An unset language counts as empty. " EN " passes after trimming and lowering; "en-US" is
    // refused, quoted in the message as the caller wrote it.
    const QString language = options.language.value_or(QString()).trimmed().toLower();
    if (language.isEmpty() || language == u"auto" || language == u"en")
        return;
    throw SpeechRecognitionError(SpeechRecognitionError::Kind::notAvailable,
                                 QStringLiteral("Recognition of the language '%1' is not available on this device: "
                                                "only English speech can be recognised")
                                     .arg(options.language.value_or(QString())));
}

namespace {

// Fillers and sentence marks of the dictionary ("<s>", "<sil>", "[NOISE]")
// are no words of the transcript; alternative pronunciations ("read(2)")
// are the word itself.
QString spokenWord(const char* word)
{
    QString text = QString::fromUtf8(word);
    if (text.isEmpty() || text.startsWith(u'<') || text.startsWith(u'[') || text.startsWith(u'+'))
        return {};
    // "read(2)" has its bracket at 4 and is cut to "read"; a bracket at 0 is left alone, as
    // cutting there would leave nothing.
    const qsizetype paren = text.indexOf(u'(');
    if (paren > 0 && text.endsWith(u')'))
        text.truncate(paren);
    return text;
}

QString hypothesis(ps_decoder_t* decoder)
{
    int32 score = 0;
    const char* hyp = ps_get_hyp(decoder, &score);
    return hyp ? QString::fromUtf8(hyp).simplified() : QString();
}

} // namespace

void PocketSphinxRecognizer::closeUtterance(bool wantWords,
                                            std::vector<TranscriptionSegment>& segments)
{
    // Ending comes first: it lets the decoder finish its search, so the words read below are the
    // final ones.
    ps_end_utt(m_decoder);
    // Frames count from the start of the stream, silence included, across
    // the utterances the pauses cut.
    logmath_t* logmath = ps_get_logmath(m_decoder);
    std::vector<WordTiming> words;
    for (ps_seg_t* seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
        const QString word = spokenWord(ps_seg_word(seg));
        if (word.isEmpty())
            continue;
        int startFrame = 0;
        int endFrame = 0;
        // The end frame is the word's last, so its end time is one frame later: frames 120 to 179
        // give 1.2 to 1.8 seconds.
        ps_seg_frames(seg, &startFrame, &endFrame);
        int32 acoustic = 0, language = 0, backoff = 0;
        // The engine gives a logarithm in its own base; converted back it is a share of 1, and the
        // bound holds it there.
        const double probability = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
        words.push_back({word, float(double(startFrame) / framesPerSecond),
                         float(double(endFrame + 1) / framesPerSecond), float(qBound(0.0, probability, 1.0))});
    }
    // Noise or plain silence adds no segment; the caller sees that from the unchanged size.
    if (words.empty())
        return;
    QStringList texts;
    for (const WordTiming& word : words)
        texts << word.word;
    TranscriptionSegment segment;
    segment.id = int(segments.size());
    segment.start = words.front().start;
    segment.end = words.back().end;
    segment.text = texts.join(u' ');
    if (wantWords)
        segment.words = std::move(words);
    segments.push_back(std::move(segment));
}

std::vector<TranscriptionResult> PocketSphinxRecognizer::transcribeSamples(const std::vector<int16_t>& samples,
                                                                           const DecodingOptions& options,
                                                                           const ProgressCallback& progress,
                                                                           const Dispatch::CancellationToken& cancellation)
{
    // Checked before the lock, so a refused language fails at once instead of waiting for a
    // running decode.
    checkLanguage(options);
    std::lock_guard lock(m_decodeLock);
    // A new stream restarts the frame count the word times come from.
    ps_start_stream(m_decoder);
    if (ps_start_utt(m_decoder) < 0)
        throw SpeechRecognitionError(SpeechRecognitionError::Kind::decodingFailed,
                                     QStringLiteral("The speech decoder could not start"));
    std::vector<TranscriptionSegment> segments;
    bool inSpeech = false;
    int windowId = 0;
    QString lastReported;
    const qint64 total = qint64(samples.size());
    for (qint64 at = 0; at < total; at += blockSamples) {
        if (cancellation.isCancelled()) {
            // Without this the utterance would stay open and the next call could not start its
            // own.
            ps_end_utt(m_decoder);
            throw CancellationError();
        }
        // The last block may be shorter: 5,000 samples go in as 2,048, 2,048 and 904.
        const qint64 count = std::min<qint64>(blockSamples, total - at);
        ps_process_raw(m_decoder, samples.data() + at, size_t(count), FALSE, FALSE);
        const bool speech = ps_get_in_speech(m_decoder) != 0;
        if (speech && !inSpeech) {
            inSpeech = true;
        } else if (!speech && inSpeech) {
            // A pause closed the utterance: it becomes a segment, and the
            // next one starts a new window.
            inSpeech = false;
            // Only an utterance with words moves the window on, so `windowId` equals the id its
            // segment will get.
            const size_t before = segments.size();
            closeUtterance(options.wordTimestamps, segments);
            if (segments.size() > before)
                ++windowId;
            // The new window may open with the same words, which must be reported again.
            lastReported.clear();
            ps_start_utt(m_decoder);
            continue;
        }
        if (progress && inSpeech) {
            const QString text = hypothesis(m_decoder);
            if (!text.isEmpty() && text != lastReported) {
                lastReported = text;
                progress({text, windowId});
            }
        }
    }
    // Speech that runs to the end of the samples has met no pause yet, so its segment is made
    // here. Without any words the caller still gets one result, with empty text.
    closeUtterance(options.wordTimestamps, segments);

    TranscriptionResult result;
    result.language = QStringLiteral("en");
    QStringList texts;
    for (const TranscriptionSegment& segment : segments)
        texts << segment.text;
    result.text = texts.join(u' ');
    result.segments = std::move(segments);
    return {result};
}
