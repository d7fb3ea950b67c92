/*
 * Turns the outcome of a transcription into the recording's text and ends the job. On success the
 * texts of the earlier segments and the last one are joined, stored and saved, and only then
 * copied or pasted according to the indicator's setting. On failure either the previous transcript
 * or the failure text is stored, and nothing is delivered. Both ways share one closing step, which
 * settles the progress display, refreshes row and preview, and saves while the store is told that
 * the write is local. Hooks left empty are skipped.
 */
#include "TranscriptDelivery.h"

#include "Clipboard/ClipboardManager.h"
#include "Kit/AppHost.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceCapture/TranscriptionMerger.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace {

const QString formatKey = QStringLiteral("TranscriptFormat");

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Characters as a person counts them (grapheme clusters), not UTF-16 units.
qsizetype characterCount(const QString& text)
{
    // The finder starts at 0 and returns -1 past the last boundary, so each step counts one
    // character and empty text gives 0. A letter followed by a combining accent counts once.
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// A line of the plain form: without its leading time stamp and "speaker: "
// when the speaker is one of the labels in force; any other line, stamp
// included, as it stands. The labels are compared as text, so whatever they
// hold (": ", brackets) means nothing else.
QString plainLine(const QString& line, const QStringList& labels)
{
    // Takes any number of minute digits but exactly two for the seconds: "[61:40] " matches,
    // "[1:02:03] " does not, and such a line stays whole.
    static const QRegularExpression timeStamp(QStringLiteral("^\\[\\d+:\\d{2}\\]\\s*"));
    const QRegularExpressionMatch stamp = timeStamp.match(line);
    if (!stamp.hasMatch())
        return line;
    const QStringView rest = QStringView(line).mid(stamp.capturedLength());
    for (const QString& label : labels) {
        // With a label "Ann", "[0:05] Ann: hello" becomes "hello", while "[0:05] hello" matches no
        // label and keeps its stamp.
        const QString prefix = label + u':';
        if (!rest.startsWith(prefix))
            continue;
        QStringView text = rest.mid(prefix.size());
        while (!text.isEmpty() && text.front().isSpace())
            text = text.mid(1);
        return text.toString();
    }
    return line;
}

} // namespace

std::optional<QString> TranscriptDelivery::formatSegmentLine(const TranscriptionSegment& segment)
{
    static const QRegularExpression specialToken(QStringLiteral("<\\|[^|]*\\|>"));
    static const QRegularExpression blankAudio(QStringLiteral("\\[BLANK_AUDIO\\]"));
    // Markers are removed before the trim and the empty test, so a segment holding nothing but
    // markers and blanks gives none instead of a bare time stamp.
    QString text = segment.text;
    text.remove(specialToken);
    text.remove(blankAudio);
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return u'[' + TranscriptionMerger::formatTimestamp(segment.start) + QStringLiteral("] ") + text;
}

QString TranscriptDelivery::composeTranscript(const QString& text, const QStringList& earlierTexts)
{
    QStringList parts;
    // Earlier segments come first, in their order, and the last capture's text closes the list.
    // Silent parts are dropped one by one, so the no-speech text comes back only when every part
    // was silent or empty.
    for (const QString& part : earlierTexts + QStringList{text}) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty() && trimmed != noSpeechText)
            parts.append(trimmed);
    }
    if (parts.isEmpty())
        return noSpeechText;
    const QString joined = parts.join(u'\n');
    // Any other value of the setting, or none, keeps one line per segment with stamps and
    // speakers.
    if (UserDefaults::shared().string(formatKey) != QLatin1String("plain"))
        return joined;

    QStringList labels{TranscriptionMerger::micLabel(), TranscriptionMerger::systemLabel()};
    // When one label begins with the other ("A" and "A: B"), the longer one
    // is the speaker.
    std::sort(labels.begin(), labels.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // The plain form is one paragraph: empty lines are skipped and the rest joined with spaces.
    QStringList lines;
    for (const QString& line : joined.split(u'\n', Qt::SkipEmptyParts))
        lines.append(plainLine(line, labels));
    return lines.join(u' ').trimmed();
}

bool TranscriptDelivery::isPlaceholderText(const QString& text)
{
    // What recording control, import, re-transcription and the progress
    // display write into a recording before its transcript arrives.
    static const QStringList statusTexts{
        QStringLiteral("Transcribing..."),          QStringLiteral("Translating..."),
        QStringLiteral("Transcribing…"),            QStringLiteral("Translating…"),
        QStringLiteral("Transcribing dual track…"), QStringLiteral("Transcribing mic track…"),
        QStringLiteral("Transcribing system track…"), QStringLiteral("Transcribing via Groq…"),
        QStringLiteral("Translating via Groq…")};
    static const QStringList statusPrefixes{QStringLiteral("Recording…"), QStringLiteral("Transcribing chunk "),
                                            failurePrefix};
    // Fixed texts must match whole; those with a varying end are known by their beginning, such as
    // "Recording… 1:05". Empty text counts as a placeholder too, so failTranscription never keeps
    // it as a transcript.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || statusTexts.contains(trimmed))
        return true;
    for (const QString& prefix : statusPrefixes)
        if (trimmed.startsWith(prefix))
            return true;
    return false;
}

void TranscriptDelivery::finishTranscription(const VoiceRecordingPtr& recording, const QString& text,
                                             const QStringList& earlierTexts)
{
    if (!recording)
        return;
    // Text and flag are set before endJob, whose hooks reload, show and save this same recording.
    // Delivery comes after the save, so the transcript has been handed to the store before another
    // application is involved.
    recording->transcription = composeTranscript(text, earlierTexts);
    recording->isTranscribing = false;
    endJob(recording, false, {});
    deliver(recording->transcription);
    if (hideTranscriptionProgress)
        hideTranscriptionProgress(recording);
}

void TranscriptDelivery::failTranscription(const VoiceRecordingPtr& recording, const QString& errorDescription,
                                           const std::optional<QString>& previousTranscript)
{
    if (!recording)
        return;
    const QString failureText = failurePrefix + errorDescription;
    // A good transcript is worth more than the news that a new run failed.
    const bool keep = previousTranscript && !isPlaceholderText(*previousTranscript);
    // A previous "Hello" stays and the failure is only announced; a previous "Transcribing…" is a
    // placeholder and is replaced by the failure text.
    recording->transcription = keep ? *previousTranscript : failureText;
    recording->isTranscribing = false;
    endJob(recording, keep, failureText);
    if (hideTranscriptionProgress)
        hideTranscriptionProgress(recording);
}

void TranscriptDelivery::endJob(const VoiceRecordingPtr& recording, bool failedKeepingTranscript,
                                const QString& failureText)
{
    // When the old transcript was kept, the recording itself says nothing of the failure, so it
    // has to be shown separately. In the other cases the outcome already stands in the
    // transcription and the progress display just ends.
    if (failedKeepingTranscript && showTranscriptionFailure)
        showTranscriptionFailure(failureText);
    else if (!failedKeepingTranscript && endTranscriptionProgress)
        endTranscriptionProgress(false);
    if (reloadRow)
        reloadRow(recording);
    if (refreshRecording)
        refreshRecording(recording);
    saveUnderLocalWriteGuard();
}

void TranscriptDelivery::saveUnderLocalWriteGuard()
{
    // The guard must be up before the save starts. The queued reset carries its own copy of the
    // hook, so it does not depend on this object still being there.
    if (setHandlingLocalRecording)
        setHandlingLocalRecording(true);
    if (saveVoiceRecordings)
        saveVoiceRecordings();
    // Reset on the next turn, behind the store's own reaction to the save.
    if (setHandlingLocalRecording)
        Dispatch::mainAsync([reset = setHandlingLocalRecording] { reset(false); });
}

bool TranscriptDelivery::isOwnApplicationFrontmost()
{
    const std::optional<RunningApplication> front = Workspace::shared().frontmostApplication();
    // Compared by process id; with no frontmost application known the answer is false.
    return front && front->processIdentifier == QCoreApplication::applicationPid();
}

void TranscriptDelivery::deliver(const QString& transcript)
{
    const RecordingIndicator::TranscriptDelivery delivery = RecordingIndicator::transcriptDelivery();
    const QString text = transcript.trimmed();
    // Returns before the pasteboard is touched, so what the user had copied stays there.
    if (delivery == RecordingIndicator::TranscriptDelivery::none || text.isEmpty())
        return;

    ClipboardManager& manager = clipboardManager ? *clipboardManager : ClipboardManager::shared();
    Pasteboard& pasteboard = manager.pasteboard();
    pasteboard.clearContents();
    pasteboard.writeString(text);
    // Added to the history by hand, because the change count taken below makes the poll pass over
    // this write. That count must be read after the write, or it would be out of date.
    manager.addItem(text, ClipboardItemType::text);
    // Our own write is not a copy for the poll to take in again.
    manager.lastChangeCount = pasteboard.changeCount();

    // The log gets the length of the transcript, not its words.
    const qsizetype count = characterCount(text);
    const bool ownFront = isOwnApplicationFrontmost();
    const bool trusted = Permissions::isAccessibilityTrusted();
    // A paste needs all three: a setting that asks for it, the accessibility permission and
    // another application in front. If one is missing, the text is left on the pasteboard for the
    // user to paste.
    if (delivery == RecordingIndicator::TranscriptDelivery::copy || !trusted || ownFront) {
        LOG(QStringLiteral("[Delivery] copied ") + QString::number(count) + QStringLiteral(" chars (own app frontmost: ")
            + boolText(ownFront) + QStringLiteral(", accessibility: ") + boolText(trusted) + u')');
        return;
    }
    if (AppHost* host = AppHost::current())
        host->simulatePaste();
    const std::optional<RunningApplication> front = Workspace::shared().frontmostApplication();
    const QString name =
        front && !front->localizedName.isEmpty() ? front->localizedName : QStringLiteral("frontmost app");
    LOG(QStringLiteral("[Delivery] pasted ") + QString::number(count) + QStringLiteral(" chars into ") + name);
}
