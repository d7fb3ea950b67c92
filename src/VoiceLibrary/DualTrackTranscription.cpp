/*
 * Turns a stereo recording into one labelled transcript by splitting it into two channel files,
 * recognising each in turn and merging the phrases by time. A run is one Job driven as a chain of
 * steps: each blocking piece of work returns a future, and await continues on the context's thread
 * with the next step. Parakeet collects its phrases in one tagged list, while the Whisper path
 * keeps a result set per channel until both are in. When the channels cannot be extracted, the
 * whole file is transcribed as a single track and the result is marked as a fallback. Each step's
 * exception ends up in fail, which passes it to the caller's future.
 */
#include "VoiceLibrary/DualTrackTranscription.h"

#include "Logging/Logger.h"
#include "Platform/CancellationError.h"
#include "Platform/Clock.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/TranscriptionMerger.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/TranscriptionAudioHelpers.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent>

namespace {

using Helpers = TranscriptionAudioHelpers;
using Result = DualTrackTranscription::Result;
using Results = std::vector<TranscriptionResult>;

// Less speech than this in a channel is silence to us: a recogniser given
// silence tends to invent text.
constexpr float minVoicedSec = 0.5f;
// Loudness floor for the voice check; it works together with minVoicedSec, and both are handed to
// audioHasVoiceActivity for either channel.
constexpr float rmsThreshold = 0.005f;
// Token gaps (seconds) that end a Parakeet phrase.
constexpr double phraseGap = 0.7;

// Stands in for an empty transcript on both the dual-track and the fallback paths, so a silent
// recording still succeeds with visible text instead of an empty string.
const QString noSpeech = QStringLiteral("(no speech detected)");

// Milliseconds divided as a double keep the fraction: a start 1500 ms ago gives 1.5.
double secondsSince(const QDateTime& start) { return double(start.msecsTo(Clock::now())) / 1000.0; }

// One dual-track run. Its steps run on the context's thread; the blocking
// work between them on the pool. The channel files are the job's: whatever
// ends it (success, failure, cancellation, the context going away) deletes
// them.
class Job : public std::enable_shared_from_this<Job> {
public:
    // Turns null when the object is destroyed, which is how await notices that there is no thread
    // left to continue on.
    QPointer<QObject> context;
    QString audioPath;
    bool parakeet = false;
    // May be null: the Parakeet path never touches it, and recognise checks it before use.
    std::shared_ptr<SpeechRecognizer> pipe;
    DecodingOptions options;
    DualTrackTranscription::Display display;
    Dispatch::CancellationToken cancellation;
    QDateTime pipelineStart;
    QDateTime transcriptionStart;

    QPromise<Result> promise;
    // Set by the extraction on the pool, before the step that reads them.
    std::optional<QString> micFile;
    std::optional<QString> systemFile;
    // Filled by the Parakeet path only, mic phrases first and then system phrases; the two result
    // sets below belong to the Whisper path.
    QList<TranscriptionMerger::TaggedSegment> tagged;
    Results micResults;
    Results systemResults;

    // Covers the endings that reach neither succeed nor fail, such as a vanished context; after
    // those two the names are already reset and nothing is left to delete.
    ~Job() { Helpers::removeTemporaryFiles(micFile, systemFile); }

    // Needs the job to be owned by a shared_ptr already, because shared_from_this is what keeps it
    // alive once run has returned.
    void start()
    {
        promise.start();
        if (display.showTranscriptionPhase)
            display.showTranscriptionPhase(QStringLiteral("Extracting channels…"));
        auto self = shared_from_this();
        await(QtConcurrent::run([self] {
                  self->micFile = Helpers::extractChannel(self->audioPath, 0);
                  if (self->micFile) {
                      self->systemFile = Helpers::extractChannel(self->audioPath, 1);
                      // One channel alone is no dialogue, so a failed second extraction also drops
                      // the first file. extracted then needs to test micFile only: when it is set,
                      // systemFile is set too.
                      if (!self->systemFile) {
                          Helpers::removeTemporaryFile(*self->micFile);
                          self->micFile.reset();
                      }
                  }
              }),
              [this] { extracted(); });
    }

private:
    // Runs `next` with the future's value on the context's thread; a
    // failure of the future or of `next` ends the job.
    template <typename T, typename Next>
    void await(QFuture<T> future, Next next)
    {
        if (!context)
            return; // nobody to hand the result to: the job ends as it is released
        // The continuation owns a reference to the job, so steps may capture a plain this. Taking
        // the future itself rather than its value makes the continuation run after a failure as
        // well, and the catch below can then report it.
        future.then(context.data(), [self = shared_from_this(), next = std::move(next)](QFuture<T> finished) mutable {
            try {
                finished.waitForFinished(); // rethrows a failure
                if constexpr (std::is_void_v<T>) {
                    next();
                } else {
                    // A cancelled future finishes without a value, and reading one from it would
                    // be invalid, so this case becomes a CancellationError.
                    if (finished.resultCount() == 0)
                        throw CancellationError();
                    next(finished.result());
                }
            } catch (...) {
                self->fail(std::current_exception());
            }
        });
    }

    template <typename F>
    static auto offThread(F work)
    {
        return QtConcurrent::run(std::move(work));
    }

    // Cancellation is noticed between steps. The throw is meant to happen inside a step run by
    // await, whose catch turns it into the job's failure.
    void checkCancelled() const
    {
        if (cancellation.isCancelled())
            throw CancellationError();
    }

    void showChannelStatus(const QString& label, const QString& row) const
    {
        if (display.showChannelStatus)
            display.showChannelStatus(label, row);
    }

    QFuture<bool> voiceActivity(const QString& file)
    {
        return offThread([file] { return Helpers::audioHasVoiceActivity(file, minVoicedSec, rmsThreshold); });
    }

    // Runs Whisper on the pool with copies of the recogniser, options and token, so the work reads
    // no job fields from another thread. A missing recogniser throws at once, before any future
    // exists, and the await around the calling step catches it.
    QFuture<Results> recognise(const QString& file)
    {
        if (!pipe)
            throw ASRUnavailable::whisperNotLoaded();
        return offThread([pipe = pipe, file, options = options, cancellation = cancellation] {
            return pipe->transcribe(file, options, {}, cancellation);
        });
    }

    void extracted()
    {
        // No mic file means the split failed as a whole, since the extraction leaves either both
        // names set or neither.
        if (!micFile)
            return fallback();
        checkCancelled();
        showChannelStatus(QStringLiteral("Transcribing mic…"), QStringLiteral("Transcribing mic track…"));
        if (parakeet)
            parakeetChannel(0, TranscriptionMerger::micLabel(), TranscriptionMerger::systemLabel());
        else
            whisperChannel(0);
    }

    // Handles one channel and then calls itself for the next: 0 is the mic, 1 the system audio,
    // and 2 means both are done and the merge can start. The channels run one after the other, not
    // in parallel.
    void parakeetChannel(int index, const QString& micLabel, const QString& systemLabel)
    {
        if (index == 2)
            return parakeetFinish();
        const QString file = index == 0 ? *micFile : *systemFile;
        const QString name = index == 0 ? QStringLiteral("mic") : QStringLiteral("system");
        const QString label = index == 0 ? micLabel : systemLabel;
        // Captured by value because it runs after this call has returned. The cancellation check
        // comes before each further channel and also before the final merge.
        const auto next = [this, index, micLabel, systemLabel] {
            checkCancelled();
            parakeetChannel(index + 1, micLabel, systemLabel);
        };
        await(voiceActivity(file), [this, file, name, label, next](bool voiced) {
            // A silent channel adds nothing to the tagged list, but the chain must still move on,
            // or the promise would never finish.
            if (!voiced) {
                LOG(QStringLiteral("[DualTrack] ") + name + QStringLiteral(" channel below VAD threshold — skipping"));
                return next();
            }
            LOG(QStringLiteral("[DualTrack] Parakeet transcribing ") + name + QStringLiteral(" channel"));
            QElapsedTimer started;
            started.start();
            await(ParakeetService::shared().transcribeWithTimings(file),
                  [this, name, label, started, next](const ParakeetTranscript& transcript) {
                      LOG(QString::asprintf("[DualTrack] Parakeet %s done in %.2fs", qPrintable(name),
                                            double(started.elapsed()) / 1000.0));
                      for (const ParakeetService::Phrase& phrase :
                           ParakeetService::groupTokensIntoPhrases(transcript.tokenTimings, phraseGap))
                          tagged.append({label, TranscriptionMerger::cleanSegmentText(phrase.text), float(phrase.start),
                                         float(phrase.end)});
                      // Text that comes without token timings cannot be grouped into phrases, so
                      // it is kept as one segment at time 0 and sorts ahead of later phrases.
                      if (transcript.tokenTimings.empty() && !transcript.text.isEmpty())
                          tagged.append({label, TranscriptionMerger::cleanSegmentText(transcript.text), 0, 0});
                      next();
                  });
        });
    }

    void parakeetFinish()
    {
        // The list holds all mic phrases before the system ones, so sorting by start interleaves
        // them. Stability matters on ties: if both channels have a phrase at 3.0 s, the mic's
        // stays first.
        std::stable_sort(tagged.begin(), tagged.end(),
                         [](const auto& a, const auto& b) { return a.start < b.start; });
        QString text = TranscriptionMerger::formatLines(tagged);
        if (text.isEmpty())
            text = noSpeech;
        LOG(QStringLiteral("[DualTrack] Parakeet merged: ") + text.left(100) + QStringLiteral("..."));
        succeed(text, false);
    }

    // Same order as the Parakeet path, mic and then system, but the raw results are stored per
    // channel and merged only at the end.
    void whisperChannel(int index)
    {
        const QString file = index == 0 ? *micFile : *systemFile;
        // Shared by the voiced and the silent case; a silent channel passes an empty result set,
        // so the merge simply gets nothing from that side.
        const auto done = [this, index](Results results) {
            (index == 0 ? micResults : systemResults) = std::move(results);
            checkCancelled();
            if (index == 1)
                return whisperFinish();
            showChannelStatus(QStringLiteral("Transcribing system audio…"), QStringLiteral("Transcribing system track…"));
            whisperChannel(1);
        };
        await(voiceActivity(file), [this, index, file, done](bool voiced) {
            if (!voiced) {
                LOG(index == 0 ? QStringLiteral("[DualTrack] Mic channel below VAD threshold — skipping (avoids hallucinations)")
                               : QStringLiteral("[DualTrack] System channel below VAD threshold — skipping (avoids hallucinations)"));
                return done({});
            }
            LOG(index == 0 ? QStringLiteral("[DualTrack] Transcribing left channel (mic)")
                           : QStringLiteral("[DualTrack] Transcribing right channel (system)"));
            await(recognise(file), done);
        });
    }

    void whisperFinish()
    {
        QString text = TranscriptionMerger::formatLines(TranscriptionMerger::merge(micResults, systemResults));
        if (text.isEmpty())
            text = noSpeech;
        LOG(QStringLiteral("[DualTrack] Merged: ") + text.left(100) + QStringLiteral("..."));
        succeed(text, false);
    }

    // Transcribes the original file as one track, without speaker labels, using whichever engine
    // the job was given.
    void fallback()
    {
        LOG(QStringLiteral("[DualTrack] Channel extraction failed, falling back to single track"));
        if (parakeet) {
            await(ParakeetService::shared().transcribe(audioPath),
                  [this](const QString& text) { fallbackDone(text.isEmpty() ? noSpeech : text); });
            return;
        }
        await(recognise(audioPath), [this](const Results& results) {
            // Results can exist without holding a single segment; those count as no speech rather
            // than producing an empty transcript.
            const bool anySegment =
                std::any_of(results.begin(), results.end(), [](const auto& result) { return !result.segments.empty(); });
            fallbackDone(anySegment ? Helpers::timestampedLines(results, 0) : noSpeech);
        });
    }

    void fallbackDone(const QString& text)
    {
        LOG(QString::asprintf("[Pipeline] Fallback transcription done in %.2fs | Total: %.2fs",
                              secondsSince(transcriptionStart), secondsSince(pipelineStart)));
        succeed(text, true);
    }

    // The channel files go before the promise finishes, so whoever waits on the future finds them
    // already deleted.
    void succeed(const QString& text, bool isFallback)
    {
        removeChannelFiles();
        promise.addResult(Result{text, isFallback});
        promise.finish();
    }

    void fail(std::exception_ptr error)
    {
        removeChannelFiles();
        promise.setException(error);
        promise.finish();
    }

    // Resetting the names after the deletion keeps the destructor from trying the same files
    // again.
    void removeChannelFiles()
    {
        Helpers::removeTemporaryFiles(micFile, systemFile);
        micFile.reset();
        systemFile.reset();
    }
};

} // namespace

QFuture<DualTrackTranscription::Result> DualTrackTranscription::run(QObject* context, const QString& audioPath,
                                                                    bool parakeet, std::shared_ptr<SpeechRecognizer> pipe,
                                                                    const DecodingOptions& options, Display display,
                                                                    Dispatch::CancellationToken cancellation,
                                                                    QDateTime pipelineStart, QDateTime transcriptionStart)
{
    auto job = std::make_shared<Job>();
    job->context = context;
    job->audioPath = audioPath;
    job->parakeet = parakeet;
    job->pipe = std::move(pipe);
    job->options = options;
    job->display = std::move(display);
    job->cancellation = cancellation;
    job->pipelineStart = pipelineStart;
    job->transcriptionStart = transcriptionStart;
    // Taken before start, while the job is certainly still here; after this function returns only
    // the pending continuations keep it alive.
    QFuture<Result> future = job->promise.future();
    job->start();
    return future;
}
