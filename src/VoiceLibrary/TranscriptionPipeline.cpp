/*
 * Runs transcription jobs one at a time and moves each through its steps without blocking the
 * object's thread. transcribeRecording queues a job and startNext makes it the active one; its
 * audio is then written to a temporary file, earlier segments are transcribed, and the rest goes
 * to the cloud or to an on-device recogniser. Steps that wait do so through await, which returns
 * to the event loop and turns exceptions into fail. Success, failure and cancellation all lead to
 * end, which cleans up and starts the next job. Continuations may arrive after a job is over, so
 * they test its `ended` flag before touching anything.
 */
#include "VoiceLibrary/TranscriptionPipeline.h"

#include "Logging/Logger.h"
#include "Platform/CancellationError.h"
#include "Platform/Clock.h"
#include "Platform/ExceptionText.h"
#include "Platform/FileSystemError.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceLibrary/ASRUnavailable.h"
#include "VoiceLibrary/DualTrackTranscription.h"
#include "VoiceLibrary/TranscriptionAudioHelpers.h"

#include <QDir>
#include <QFile>
#include <QtConcurrent>

// One request and what its steps hand on to each other. It is shared by pointer because
// continuations still hold it after it has stopped being the active job; the worker lambdas get
// copies of single fields instead.
struct TranscriptionPipeline::Job {
    VoiceRecordingPtr recording;
    // Empty means that the task chosen in the settings is used, read when the job starts rather
    // than when it is queued.
    std::optional<DecodingTask> taskArgument;
    // Not yet transcribed, in order, and the one being transcribed.
    RecordedSegmentList earlierSegments;
    // Kept apart from the list while its transcription runs, so that a replacing job can put it
    // back at the front.
    std::optional<RecordedSegment> segmentInFlight;
    // Text restored on cancellation and handed to the failure step; the recording itself may hold
    // a status text by then.
    std::optional<QString> previousTranscript;
    // Taken when the job is queued and dropped once the temporary file has been written.
    QByteArray audio;
    Dispatch::CancellationToken cancellation;
    // Cancelled by a call for the same recording, which takes over its
    // recording, its earlier segments and texts and its display.
    bool superseded = false;
    // Set in end and not cleared again; from then on a late result is ignored.
    bool ended = false;

    bool dualTrack = false;
    DecodingTask task = DecodingTask::transcribe;
    QDateTime pipelineStart;
    QString temporaryFile;
    // Texts of the earlier segments already done, in recording order, without empty ones.
    QStringList earlierTexts;
    bool parakeet = false;
    // Stays empty when Parakeet is used; the Whisper paths check it before use.
    WhisperModelService::Recognizer recognizer;
    QDateTime modelStart;
    QDateTime transcriptionStart;
    DecodingOptions options;
};

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Works from milliseconds, so 1234 ms with two decimals reads "1.23".
QString secondsSince(const QDateTime& start, int decimals)
{
    return QString::number(double(start.msecsTo(Clock::now())) / 1000.0, 'f', decimals);
}

// The text a user reads for a failure: the error's own description.
QString localizedDescription(std::exception_ptr error)
{
    // Rethrowing is the way to find the type behind an exception_ptr. Types not named here fall
    // through to the general text below.
    try {
        std::rethrow_exception(error);
    } catch (const ASRUnavailable& unavailable) {
        return unavailable.localizedDescription();
    } catch (const FileSystemError& fileError) {
        return fileError.localizedDescription();
    } catch (...) {
    }
    return exceptionText(error);
}

// Decides whether fail reports an error or quietly restores the recording.
bool isCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

void removeFiles(const RecordedSegmentList& segments)
{
    for (const RecordedSegment& segment : segments)
        QFile::remove(segment.url);
}

// A hook for another thread, silent once the job is cancelled.
template <typename... Args>
std::function<void(Args...)> whileRunning(const std::function<void(Args...)>& hook,
                                          const Dispatch::CancellationToken& cancellation)
{
    // An empty hook stays empty instead of being wrapped, so that receivers testing for a
    // callback, as transcribeChunked does, still see none.
    if (!hook)
        return {};
    // The token is tested at each call, on the calling thread; a call that has already passed the
    // test may still finish after a cancellation.
    return [hook, cancellation](Args... args) {
        if (!cancellation.isCancelled())
            hook(args...);
    };
}

} // namespace

TranscriptionPipeline::TranscriptionPipeline(QObject* parent) : QObject(parent) {}

TranscriptionPipeline::~TranscriptionPipeline()
{
    // Work still under way stops; its continuations die with this object.
    if (m_active) {
        // Waiting jobs have no temporary file yet, since it is written only after startNext has
        // picked a job.
        m_active->cancellation.cancel();
        QFile::remove(m_active->temporaryFile);
    }
}

// Fetched afresh at each call, so a change made while a job waits or loads its model applies to
// the steps that follow.
TranscriptionPipeline::Settings TranscriptionPipeline::currentSettings() const
{
    return settings ? settings() : Settings{};
}

bool TranscriptionPipeline::parakeetSelected()
{
    // Without a stored choice the engine is Whisper.
    return UserDefaults::shared().string(QStringLiteral("SpeechEngine")).value_or(QStringLiteral("whisper")) ==
           QStringLiteral("parakeet");
}

DecodingOptions TranscriptionPipeline::decodingOptions(const Settings& settings, DecodingTask task, bool dualTrack)
{
    DecodingOptions options;
    options.verbose = false;
    options.task = task;
    options.language = settings.selectedLanguage;
    options.temperature = settings.temperature;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.usePrefillPrompt = true;
    options.usePrefillCache = true;
    // The language is detected exactly when the user has not selected one.
    options.detectLanguage = !settings.selectedLanguage.has_value();
    // Control tokens remain in the segment text, so the code that builds the lines has to strip
    // them.
    options.skipSpecialTokens = false;
    options.withoutTimestamps = false;
    // Dual track needs word times whatever the user's setting says.
    options.wordTimestamps = dualTrack || settings.wordTimestamps;
    options.maxInitialTimestamp = std::nullopt;
    options.maxWindowSeek = std::nullopt;
    options.clipTimestamps = {};
    options.windowClipTime = 1.0f;
    options.promptTokens = std::nullopt;
    options.prefixTokens = std::nullopt;
    options.suppressBlank = true;
    options.suppressTokens = std::nullopt;
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    // For dual track the constant is a lower bound: a higher user setting wins, a lower one is
    // raised to it.
    options.noSpeechThreshold =
        dualTrack ? std::max(dualTrackNoSpeechThreshold, settings.noSpeechThreshold) : settings.noSpeechThreshold;
    options.concurrentWorkerCount = std::nullopt;
    options.chunkingStrategy = std::nullopt;
    return options;
}

std::optional<QUuid> TranscriptionPipeline::activeRecordingId() const
{
    if (!m_active)
        return std::nullopt;
    return m_active->recording->id;
}

// Does not count the job that is running.
qsizetype TranscriptionPipeline::waitingCount() const
{
    return qsizetype(m_waiting.size());
}

// Queues a recording, or replaces the job it already has, so that one recording has no two jobs
// competing for its text. A null recording or one without audio is ignored. Must run on this
// object's thread, as the queue has no lock.
void TranscriptionPipeline::transcribeRecording(const VoiceRecordingPtr& recording, std::optional<DecodingTask> task,
                                                RecordedSegmentList earlierSegments,
                                                std::optional<QString> previousTranscript)
{
    if (!recording)
        return;
    const std::optional<QByteArray> audio = recording->audioData();
    if (!audio)
        return;
    auto job = std::make_shared<Job>();
    job->recording = recording;
    job->taskArgument = task;
    job->earlierSegments = std::move(earlierSegments);
    job->previousTranscript = std::move(previousTranscript);
    job->audio = *audio;

    // A call for a recording that already has a job replaces that job and
    // inherits what it had not finished: the transcript from before it (the
    // caller has since overwritten the text with a status), the earlier
    // segments not yet transcribed and the texts of those that were.
    const auto inherit = [&job](const Job& older) {
        // The older job's value wins over the one passed in, because by now the recording's text
        // may be only a status.
        job->previousTranscript = older.previousTranscript;
        RecordedSegmentList segments = older.earlierSegments;
        // Order follows the recording: if A is done, B in flight and C waiting, a call bringing D
        // yields the segments B, C, D and the text of A.
        if (older.segmentInFlight)
            segments.insert(segments.begin(), *older.segmentInFlight);
        segments.insert(segments.end(), job->earlierSegments.begin(), job->earlierSegments.end());
        job->earlierSegments = std::move(segments);
        job->earlierTexts = older.earlierTexts;
    };
    for (JobPtr& waiting : m_waiting) {
        if (waiting->recording->id == recording->id) {
            inherit(*waiting);
            // Replaced in place, so the recording keeps its turn. The old job had not started, so
            // there is nothing to cancel.
            waiting = job;
            return;
        }
    }
    if (m_active && m_active->recording->id == recording->id) {
        inherit(*m_active);
        // A copy of the pointer is needed, because ending the job resets m_active.
        const JobPtr running = m_active;
        // Must be set before the job is ended: it stops endCancelled from resetting a display and
        // text that now belong to the new job, and keeps the file of the segment in flight.
        running->superseded = true;
        // The new job owns these files now; left in the list, they would be deleted by end.
        running->earlierSegments.clear();
        // Queued before the old job ends, because end calls startNext at once and takes the front
        // of the queue.
        m_waiting.push_front(job);
        running->cancellation.cancel();
        endCancelled(running);
        return;
    }
    m_waiting.push_back(job);
    startNext();
}

// Affects the running job only; the next one in the queue starts as part of ending it.
void TranscriptionPipeline::cancelActiveTranscription()
{
    if (!m_active)
        return;
    const JobPtr running = m_active;
    running->cancellation.cancel();
    endCancelled(running);
}

void TranscriptionPipeline::startNext()
{
    // Safe to call at any time, since it does nothing while a job runs; end calls it again once
    // the place is free.
    if (m_active || m_waiting.empty())
        return;
    const JobPtr job = m_waiting.front();
    m_waiting.pop_front();
    m_active = job;

    const Settings settings = currentSettings();
    job->dualTrack = job->recording->recordingMode == RecordingMode::micAndSystem;
    job->task = job->taskArgument.value_or(settings.selectedTask);
    WhisperModelService& whisper = WhisperModelService::shared();
    // Cold means that no Whisper model is loaded or that the loaded one is not the selected one.
    const bool coldStart = !(whisper.pipe() && whisper.loadedModel() == WhisperModelService::selectedModel());
    if (showTranscriptionStart)
        showTranscriptionStart(job->task, coldStart);
    whisper.setCancelled(false);
    job->pipelineStart = Clock::now();
    LOG(QStringLiteral("[Pipeline] Started for '") + job->recording->transcription.left(30) + QStringLiteral("' model=") +
        settings.selectedModel + QStringLiteral(" coldStart=") + flag(coldStart) + QStringLiteral(" dualTrack=") +
        flag(job->dualTrack));
    writeTemporaryFile(job);
}

// Waits for a future and continues the job on this object's thread. `handler` gets the finished
// future and must ask for its result, which is where a worker's exception reappears; whatever it
// throws goes to fail. `always` runs before the check for an ended job, so files can be dealt with
// even when the outcome is no longer wanted.
template <typename T, typename Handler>
void TranscriptionPipeline::await(const JobPtr& job, QFuture<T> future, Handler handler, std::function<void()> always)
{
    const auto resume = [this, job, handler, always](QFuture<T> finished) {
        // A future takes one continuation: whatever must happen to the
        // outcome of a job that ended meanwhile happens here too.
        if (always)
            always();
        // The job may have been cancelled or replaced while the work ran or the queued call
        // waited.
        if (job->ended)
            return;
        try {
            handler(finished);
        } catch (...) {
            fail(job, std::current_exception());
        }
    };
    // Qt runs a continuation in place when the future has finished already
    // or finishes on this thread; the job resumes from the event loop
    // instead, never inside its caller or another job's step.
    future
        .then(this,
              [this, resume](QFuture<T> finished) {
                  // The queued call is bound to this object, so it is dropped if the pipeline is
                  // destroyed first.
                  QMetaObject::invokeMethod(this, [resume, finished] { resume(finished); }, Qt::QueuedConnection);
              })
        .onCanceled(this, [this, job] {
            // Work dropped unfinished ends the job as a cancellation.
            if (!job->ended)
                fail(job, std::make_exception_ptr(CancellationError()));
        });
}

// Throws instead of returning a flag, so it belongs inside an await handler, where the exception
// becomes a cancelled ending.
void TranscriptionPipeline::checkCancelled(const JobPtr& job)
{
    if (job->cancellation.isCancelled())
        throw CancellationError();
}

void TranscriptionPipeline::writeTemporaryFile(const JobPtr& job)
{
    job->temporaryFile = QDir::temp().filePath(QStringLiteral("whisper_") +
                                               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                                               QStringLiteral(".m4a"));
    const QString path = job->temporaryFile;
    const QByteArray audio = job->audio;
    // The worker gets copies of the path and bytes and does not touch the job, which this thread
    // may change meanwhile.
    QFuture<void> written = QtConcurrent::run([path, audio] {
        QFile file(path);
        // The flush is part of the test because buffered data can still fail to reach the disk; a
        // short write counts as failure too.
        if (!file.open(QIODevice::WriteOnly) || file.write(audio) != audio.size() || !file.flush())
            throw FileSystemError(file.errorString(), path);
    });
    await(
        job, written,
        [this, job](QFuture<void> finished) {
            // The future has finished, so this does not block; it is called to rethrow an error
            // from the worker.
            finished.waitForFinished();
            job->audio.clear();
            checkCancelled(job);
            afterWrite(job);
        },
        // A job cancelled while the file was written leaves nothing behind.
        [job] {
            if (job->ended)
                QFile::remove(job->temporaryFile);
        });
}

void TranscriptionPipeline::afterWrite(const JobPtr& job)
{
    const Settings settings = currentSettings();
    // The cloud gets single-track recordings up to and including the maximum duration. Longer or
    // dual-track ones go to the on-device path even when "groq" is selected.
    const bool toCloud = settings.selectedEngine == QStringLiteral("groq") && !job->dualTrack &&
                         job->recording->duration <= cloudMaxDuration;
    if (!toCloud) {
        transcribeEarlierSegments(job, [this, job] { makeModelReady(job); });
        return;
    }
    transcribeEarlierSegments(job, [this, job, settings] {
        // This path does not go through complete: once the cloud call is over, the recording's own
        // text is what gets delivered.
        await(job,
              cloud.transcribeViaGroq(job->recording, job->temporaryFile, job->task, job->pipelineStart,
                                      settings.selectedLanguage, settings.wordTimestamps, job->earlierTexts,
                                      job->cancellation),
              [this, job](QFuture<void> finished) {
                  // Comes first so that an error skips the delivery and goes to fail.
                  finished.waitForFinished();
                  if (deliver)
                      deliver(job->recording->transcription);
                  if (hideTranscriptionProgress)
                      hideTranscriptionProgress(job->recording);
                  end(job);
              });
    });
}

// Handles one segment and calls itself for the next, so they run in order; `next` is called once
// the list is empty, immediately if there were none.
void TranscriptionPipeline::transcribeEarlierSegments(const JobPtr& job, std::function<void()> next)
{
    if (job->earlierSegments.empty()) {
        next();
        return;
    }
    const RecordedSegment segment = job->earlierSegments.front();
    job->earlierSegments.erase(job->earlierSegments.begin());
    job->segmentInFlight = segment;
    // Earlier segments always go to the Parakeet recogniser, whatever engine
    // is chosen.
    await(job, ParakeetService::shared().transcribe(segment.url), [this, job, segment, next](QFuture<QString> finished) {
        job->segmentInFlight.reset();
        // Errors are caught here so that one unreadable segment costs only its own text and not
        // the whole job. A cancellation caught here too is picked up by the check after the block.
        try {
            const QString text = finished.result();
            if (!text.isEmpty())
                job->earlierTexts << text;
            LOG(QStringLiteral("[Segments] Transcribed earlier segment at +%1s").arg(qint64(segment.offset)));
        } catch (...) {
            LOG(QStringLiteral("[Segments] Could not transcribe an earlier segment: ") +
                localizedDescription(std::current_exception()));
        }
        checkCancelled(job);
        transcribeEarlierSegments(job, next);
    },
    // The file goes, unless a job for the same recording took the segment
    // over when this one was replaced.
    [job, segment] {
        if (!job->superseded)
            QFile::remove(segment.url);
    });
}

void TranscriptionPipeline::makeModelReady(const JobPtr& job)
{
    job->parakeet = parakeetSelected();
    job->modelStart = Clock::now();
    if (job->parakeet) {
        // The Parakeet service loads its models inside its transcription call.
        transcribe(job);
        return;
    }
    // Progress is wrapped, so a cancelled job no longer updates the display while the model goes
    // on loading.
    await(job, WhisperModelService::shared().ensureReady(whileRunning(handleModelProgress, job->cancellation)),
          [this, job](QFuture<WhisperModelService::Recognizer> ready) {
              job->recognizer = ready.result();
              transcribe(job);
          });
}

// Common entry for both on-device engines, called once the model is ready, or straight away for
// Parakeet.
void TranscriptionPipeline::transcribe(const JobPtr& job)
{
    checkCancelled(job);
    LOG(QStringLiteral("[Pipeline] Model ready in ") + secondsSince(job->modelStart, 2) + u's');
    // Dual track takes precedence, so a dual-track translation also shows the dual-track text.
    const QString status = job->dualTrack                       ? QStringLiteral("Transcribing dual track…")
                           : job->task == DecodingTask::translate ? QStringLiteral("Translating…")
                                                                  : QStringLiteral("Transcribing…");
    if (showTranscribingStatus)
        showTranscribingStatus(status, job->recording);
    // The display may have cancelled the job.
    checkCancelled(job);
    job->transcriptionStart = Clock::now();
    LOG(QStringLiteral("[Pipeline] Transcription started (duration=%1s audio)").arg(job->recording->duration, 0, 'f', 1));
    // Built from the current settings, after the model wait, while the task stays the one fixed in
    // startNext.
    job->options = decodingOptions(currentSettings(), job->task, job->dualTrack);
    if (!job->dualTrack) {
        transcribeSingleTrack(job);
        return;
    }
    LOG(QStringLiteral("[DualTrack] Extracting channels from stereo file"));
    DualTrackTranscription::Display display;
    // These callbacks may come after the job is over, so they test `ended` to keep from writing
    // over the next job's display.
    display.showTranscriptionPhase = [this, job](const QString& text) {
        if (!job->ended && showTranscriptionPhase)
            showTranscriptionPhase(text);
    };
    display.showChannelStatus = [this, job](const QString& labelText, const QString& rowText) {
        if (!job->ended && showChannelStatus)
            showChannelStatus(labelText, rowText, job->recording);
    };
    await(job,
          DualTrackTranscription::run(this, job->temporaryFile, job->parakeet, job->recognizer, job->options, display,
                                      job->cancellation, job->pipelineStart, job->transcriptionStart),
          [this, job](QFuture<DualTrackTranscription::Result> finished) { complete(job, finished.result().text); });
}

// Picks one of three routes: Parakeet on the whole file, Whisper in chunks for long recordings, or
// Whisper in one go with live progress. Each ends in complete.
void TranscriptionPipeline::transcribeSingleTrack(const JobPtr& job)
{
    const QString path = job->temporaryFile;
    if (parakeetSelected()) {
        const QDateTime start = Clock::now();
        await(job, ParakeetService::shared().transcribe(path), [this, job, start](QFuture<QString> finished) {
            const QString text = finished.result();
            LOG(QStringLiteral("[Pipeline] Parakeet transcription done in ") + secondsSince(start, 2) + u's');
            checkCancelled(job);
            complete(job, text.isEmpty() ? noSpeechText : text);
        });
        return;
    }
    // Crossing this threshold does not guarantee a split: transcribeChunked still reads the file
    // whole up to 1.5 of its own chunk lengths.
    if (job->recording->duration > chunkingThreshold) {
        LOG(QStringLiteral("[Chunked] Long recording (%1s), splitting into chunks").arg(qint64(job->recording->duration)));
        // Thrown inside an await handler, so it ends the job through fail with the error's own
        // description.
        if (!job->recognizer)
            throw ASRUnavailable::whisperNotLoaded();
        await(job,
              TranscriptionAudioHelpers::transcribeChunked(job->recognizer, path, job->options,
                                                           whileRunning(handleChunkProgress, job->cancellation),
                                                           job->cancellation),
              [this, job](QFuture<QString> finished) {
                  const QString text = finished.result();
                  checkCancelled(job);
                  complete(job, text.isEmpty() ? noSpeechText : text);
              });
        return;
    }
    if (!job->recognizer)
        throw ASRUnavailable::whisperNotLoaded();
    // Copies for the worker thread: end resets the job's recognizer, and this reference keeps it
    // alive until the call returns.
    const WhisperModelService::Recognizer recognizer = job->recognizer;
    const DecodingOptions options = job->options;
    const SpeechRecognizer::ProgressCallback live = whileRunning(handleLiveProgress, job->cancellation);
    const Dispatch::CancellationToken cancellation = job->cancellation;
    await(job,
          QtConcurrent::run([recognizer, path, options, live, cancellation] {
              return recognizer->transcribe(path, options, live, cancellation);
          }),
          [this, job](QFuture<std::vector<TranscriptionResult>> finished) {
              const std::vector<TranscriptionResult> results = finished.result();
              checkCancelled(job);
              QStringList lines;
              // Tells "no segments at all" from "segments whose text was dropped": the first gives
              // the no-speech text, the second an empty string.
              bool anySegment = false;
              for (const TranscriptionResult& result : results) {
                  for (const TranscriptionSegment& segment : result.segments) {
                      anySegment = true;
                      // Without a formatter the segment's trimmed text is used, with no time
                      // stamp.
                      const std::optional<QString> line =
                          formatSegmentLine ? formatSegmentLine(segment) : std::optional(segment.text.trimmed());
                      if (line && !line->isEmpty())
                          lines << *line;
                  }
              }
              complete(job, anySegment ? lines.join(u'\n') : noSpeechText);
          });
}

void TranscriptionPipeline::complete(const JobPtr& job, const QString& text)
{
    LOG(QStringLiteral("[Pipeline] Transcription done in ") + secondsSince(job->transcriptionStart, 2) +
        QStringLiteral("s | Total: ") + secondsSince(job->pipelineStart, 2) + u's');
    LOG(QStringLiteral("[Pipeline] Result: ") + text.left(100) + QStringLiteral("..."));
    if (finishTranscription)
        finishTranscription(job->recording, text, job->earlierTexts);
    // Comes after the result has been handed over, as it may start the next job at once.
    end(job);
}

void TranscriptionPipeline::fail(const JobPtr& job, std::exception_ptr error)
{
    if (job->ended)
        return;
    // A cancellation is no failure: it restores the old text and shows no error.
    if (isCancellation(error)) {
        endCancelled(job);
        return;
    }
    QFile::remove(job->temporaryFile);
    const QString description = localizedDescription(error);
    // The log gets the general exception text, while the user is given the localized description.
    LOG(QStringLiteral("Transcription failed: ") + exceptionText(error));
    // The failure step keeps a transcript the recording had before.
    if (failTranscription)
        failTranscription(job->recording, description, job->previousTranscript);
    end(job);
}

// Ends a job without a result, whether the user stopped it, a newer job replaced it or its work
// was dropped. It does nothing for a job that is already over.
void TranscriptionPipeline::endCancelled(const JobPtr& job)
{
    if (job->ended)
        return;
    // Needed when the cancellation came from the work itself and not through the token; it also
    // silences the wrapped progress hooks.
    job->cancellation.cancel();
    QFile::remove(job->temporaryFile);
    LOG(QStringLiteral("Transcription cancelled (model changed)"));
    // A replaced job leaves the recording, its row and the indicator alone, since the new job is
    // about to use them.
    if (!job->superseded) {
        if (endTranscriptionProgress)
            endTranscriptionProgress(true);
        if (hideTranscriptionProgress)
            hideTranscriptionProgress(job->recording);
        // Not left "transcribing": the recording reads what it read before.
        job->recording->transcription = job->previousTranscript.value_or(QString());
        // Set before the row and preview are redrawn and the recordings saved, so that all three
        // see the restored state.
        job->recording->isTranscribing = false;
        if (reloadRow)
            reloadRow(job->recording);
        if (refreshRecording)
            refreshRecording(job->recording);
        if (saveVoiceRecordings)
            saveVoiceRecordings();
    }
    end(job);
}

// Last step of every ending. It may run twice for one job, for instance when a hook called from
// complete cancels it, and the second run finds nothing left to do.
void TranscriptionPipeline::end(const JobPtr& job)
{
    // Set first, so that results still on their way are ignored from here on.
    job->ended = true;
    QFile::remove(job->temporaryFile);
    // Segments the job never reached belong to nobody else.
    removeFiles(job->earlierSegments);
    job->earlierSegments.clear();
    // Gives up the job's hold on the recogniser, as late continuations can keep the job itself
    // alive for some time.
    job->recognizer.reset();
    // If another job is already active, it must not be pushed out by a late second call for this
    // one.
    if (m_active == job) {
        // Cleared before startNext, which returns at once while a job is active.
        m_active.reset();
        startNext();
    }
}
