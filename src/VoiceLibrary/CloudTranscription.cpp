/*
 * Has Groq transcribe a recording's audio file and writes the answer into the shared recording.
 * formatCloudSegments builds the text, one stamped line per segment through lineFor, and the
 * continuation then stores it and notifies the views through hooks that may be unset. That
 * continuation is bound to this object, so it runs on the object's thread and is dropped if the
 * object is destroyed first.
 */
#include "VoiceLibrary/CloudTranscription.h"

#include "Logging/Logger.h"
#include "Platform/CancellationError.h"
#include "Platform/Clock.h"
#include "VoiceCapture/GroqService.h"
#include "VoiceLibrary/TranscriptionPipeline.h"

#include <climits>
#include <cmath>

namespace {

double secondsSince(const QDateTime& start)
{
    return double(start.msecsTo(Clock::now())) / 1000.0;
}

// Whole seconds of a start time; the service sends ordinary values, anything
// else is written as the nearest one that makes sense.
int wholeSeconds(double start)
{
    // NaN and both infinities end here, so infinity gives 0 rather than INT_MAX. The range checks
    // must precede the cast, since converting an out-of-range double to int is undefined.
    if (!std::isfinite(start) || start <= 0)
        return 0;
    if (start >= double(INT_MAX))
        return INT_MAX;
    return int(start);
}

QString lineFor(const GroqSegment& segment, const std::optional<QList<GroqWord>>& words, bool wordTimestamps)
{
    const QString text = segment.text.trimmed();
    // A segment without text yields no line, even if timed words fall inside it.
    if (text.isEmpty())
        return {};
    const int t = wholeSeconds(segment.start);
    // Minutes are not carried into hours: a start of 75.4 gives "1:15", and 3725 gives "62:05".
    const QString stamp = QStringLiteral("%1:%2").arg(t / 60).arg(t % 60, 2, 10, QLatin1Char('0'));
    QString body = text;
    if (wordTimestamps && words) {
        QStringList timed;
        // The full word list is scanned for each segment; a word counts when both its ends lie
        // inside the segment, widened by the tolerance. A word "hello" starting at 1.5 becomes
        // "hello(1.50)".
        for (const GroqWord& word : *words)
            if (word.start >= segment.start - CloudTranscription::wordTolerance &&
                word.end <= segment.end + CloudTranscription::wordTolerance)
                timed << QStringLiteral("%1(%2)").arg(word.word).arg(word.start, 0, 'f', 2);
        // With no matching word the segment's own text stays, so nothing spoken is lost.
        if (!timed.isEmpty())
            body = timed.join(u' ');
    }
    return u'[' + stamp + QStringLiteral("] ") + body;
}

} // namespace

CloudTranscription::CloudTranscription(QObject* parent) : QObject(parent) {}

QString CloudTranscription::statusText(DecodingTask task)
{
    return task == DecodingTask::translate ? QStringLiteral("Translating via Groq…") : QStringLiteral("Transcribing via Groq…");
}

QString CloudTranscription::formatCloudSegments(const GroqTranscriptionResult& result, bool wordTimestamps)
{
    // Without segments there is nothing to stamp, so the plain text is returned and wordTimestamps
    // has no effect.
    if (!result.segments || result.segments->isEmpty())
        return result.text.trimmed();
    QStringList lines;
    for (const GroqSegment& segment : *result.segments) {
        const QString line = lineFor(segment, result.words, wordTimestamps);
        if (!line.isEmpty())
            lines << line;
    }
    return lines.join(u'\n');
}

// If the request fails, the continuation is skipped and the returned future carries the error. The
// recording then stays as it was, isTranscribing included, so the caller has to end that state.
QFuture<void> CloudTranscription::transcribeViaGroq(const VoiceRecordingPtr& recording, const QString& audioURL,
                                                    DecodingTask effectiveTask, const QDateTime& pipelineStart,
                                                    const std::optional<QString>& language, bool wordTimestamps,
                                                    const QStringList& earlierTexts,
                                                    const Dispatch::CancellationToken& cancellation)
{
    if (showTranscribingStatus)
        showTranscribingStatus(statusText(effectiveTask), recording);
    // Kept apart from pipelineStart, so the log can tell the request's time from that of the whole
    // pipeline.
    const QDateTime requestStart = Clock::now();
    LOG(QStringLiteral("[Groq] Transcription started (duration=%1s, lang=%2, wordTs=%3)")
            .arg(recording->duration, 0, 'f', 1)
            .arg(language.value_or(QStringLiteral("auto")), wordTimestamps ? QStringLiteral("true") : QStringLiteral("false")));
    GroqService& client = service ? *service : GroqService::shared();
    // The task is not sent: the service answers in the spoken language, and
    // translating changes only the status text.
    return client.transcribe(audioURL, language, wordTimestamps)
        .then(this, [this, recording, requestStart, pipelineStart, wordTimestamps, earlierTexts,
                     cancellation](const GroqTranscriptionResult& answer) {
            // The token is looked at only once the answer is there. Throwing before any change
            // keeps the old transcript and passes the cancellation to the caller through the
            // future.
            if (cancellation.isCancelled())
                throw CancellationError();
            // Can be empty. The placeholder for silence is set below only where composeTranscript
            // is not used, as that hook receives the empty text itself.
            QString text = formatCloudSegments(answer, wordTimestamps);
            LOG(QStringLiteral("[Groq] Done in %1s | Total: %2s | Result: %3…")
                    .arg(secondsSince(requestStart), 0, 'f', 2)
                    .arg(secondsSince(pipelineStart), 0, 'f', 2)
                    .arg(text.left(100)));
            // The earlier segments' texts stay in front of this run's text.
            if (!earlierTexts.isEmpty() && composeTranscript)
                text = composeTranscript(text, earlierTexts);
            else if (text.isEmpty())
                text = TranscriptionPipeline::noSpeechText;
            // The recording is updated before the hooks run, because they receive or save this
            // same object and must find the finished state.
            recording->transcription = text;
            recording->isTranscribing = false;
            if (endTranscriptionProgress)
                endTranscriptionProgress(false);
            if (reloadRow)
                reloadRow(recording);
            if (refreshRecording)
                refreshRecording(recording);
            // Comes last, after the text and the flag are final.
            if (saveVoiceRecordings)
                saveVoiceRecordings();
        });
}
