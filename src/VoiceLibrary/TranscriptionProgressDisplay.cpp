/*
 * Turns progress reports about model preparation, live text and chunks into one display state,
 * m_display, and into the text of the recording's row. Reports may arrive on another thread:
 * throttling and text assembly happen there, on state the caller or the callback holds, and only
 * the resulting value is posted to the main thread, where an apply method writes it. The methods
 * that show, end or hide progress write m_display directly, so they belong on the main thread.
 * Listeners learn of changes through changed, reloadRow and refreshRecording, each skipped when
 * unset.
 */
#include "TranscriptionProgressDisplay.h"

#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "VoiceCapture/RecordingIndicator.h"

#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

namespace {

using Self = QPointer<TranscriptionProgressDisplay>;

// Runs `work` on the main thread while the display still exists. The weak
// pointer is only copied on the reporting thread and read on the main one.
template <typename Work>
void onMain(const Self& self, Work work)
{
    // The check for a living display sits inside the posted block, because the display can be
    // destroyed between posting and running.
    Dispatch::mainAsync([self, work = std::move(work)]() mutable {
        if (self)
            work(*self);
    });
}

// An invalid lastShown means nothing was shown yet, so the first report passes. The limit is
// inclusive: with an interval of 100, a report 100 ms later is held back and one 101 ms later
// passes.
bool within(const QDateTime& lastShown, const QDateTime& now, int intervalMs)
{
    return lastShown.isValid() && lastShown.msecsTo(now) <= intervalMs;
}

// The model throttle on the reporting thread: whether to show the report.
bool passesModelThrottle(const WhisperDownloadProgress& progress,
                         TranscriptionProgressDisplay::ModelProgressThrottle& throttle, int intervalMs)
{
    const QDateTime now = Clock::now();
    // A change of phase passes at once, however recent the last report, so a short phase still
    // reaches the display. Held-back reports are dropped, not queued, and leave the throttle
    // untouched, so the interval counts from the last one shown.
    if (throttle.lastPhase == progress.phase && within(throttle.lastShown, now, intervalMs))
        return false;
    throttle.lastShown = now;
    throttle.lastPhase = progress.phase;
    return true;
}

// The live-text step on the reporting thread: the text to show in the row,
// or nothing.
std::optional<QString> advanceLiveText(const TranscriptionProgress& report,
                                       TranscriptionProgressDisplay::LiveText& live, int intervalMs)
{
    // A new window id means the previous window is finished, so its last text joins the committed
    // text. A negative lastWindowId stands for no window yet. With "Hello" last seen in window 0
    // and "wor" arriving in window 1, committedText becomes "Hello" and the row text "Hello wor".
    if (report.windowId != live.lastWindowId && live.lastWindowId >= 0) {
        const QString ended = TranscriptionProgressDisplay::cleanLiveText(live.lastWindowText);
        if (!ended.isEmpty())
            live.committedText += (live.committedText.isEmpty() ? QString() : QStringLiteral(" ")) + ended;
    }
    // Stored before the throttle check, so that a held-back report still counts as its window's
    // latest text. Otherwise words would be missing when the window is committed.
    live.lastWindowId = report.windowId;
    live.lastWindowText = report.text;

    const QDateTime now = Clock::now();
    if (!live.firstReport && within(live.lastShown, now, intervalMs))
        return std::nullopt;
    // The interval starts here even if the text turns out empty below and nothing is shown.
    live.firstReport = false;
    live.lastShown = now;

    const QString current = TranscriptionProgressDisplay::cleanLiveText(report.text);
    QString text = live.committedText;
    if (!text.isEmpty() && !current.isEmpty())
        text += u' ';
    text += current;
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

TranscriptionProgressDisplay::TranscriptionProgressDisplay(QObject* parent) : QObject(parent) {}

// Strips markers of the form <|...|> and the outer white space: "<|0.00|> Hello<|2.00|>" becomes
// "Hello". Text made only of markers comes back empty, which the callers use to avoid stray
// spaces.
QString TranscriptionProgressDisplay::cleanLiveText(const QString& text)
{
    static const QRegularExpression specialToken(QStringLiteral("<\\|[^|]*\\|>"));
    return QString(text).remove(specialToken).trimmed();
}

void TranscriptionProgressDisplay::announce()
{
    if (changed)
        changed();
}

// Does not announce, so that callers can set further fields and notify once. barValue keeps its
// old value.
void TranscriptionProgressDisplay::setBarIndeterminate()
{
    m_display.barIndeterminate = true;
    m_display.barAnimating = true;
    m_display.percentageText.clear();
    m_display.remainingTimeText.clear();
}

// The status goes into the recording's own transcription field, replacing what was there. The
// transcript from before the job must therefore be kept elsewhere, as the pipeline does with
// previousTranscript.
void TranscriptionProgressDisplay::setRowText(const VoiceRecordingPtr& recording, const QString& text)
{
    if (!recording)
        return;
    recording->transcription = text;
    if (reloadRow)
        reloadRow(recording);
    if (refreshRecording)
        refreshRecording(recording);
}

void TranscriptionProgressDisplay::showTranscriptionStart(DecodingTask task, bool coldStart)
{
    // Clears what an earlier job may have left behind: its failure text and its bar position.
    m_display.failureText.clear();
    m_display.spinnerVisible = false;
    m_display.containerVisible = true;
    m_display.barValue = 0;
    setBarIndeterminate();
    // A warm start names the task at once. A cold start names the model instead, and only then is
    // the cache consulted, to choose between loading and checking.
    if (!coldStart)
        m_display.phaseText =
            task == DecodingTask::translate ? QStringLiteral("Translating…") : QStringLiteral("Transcribing…");
    else if (WhisperModelService::isSelectedModelCached())
        m_display.phaseText = QStringLiteral("Loading model '") + selectedModel + QStringLiteral("'…");
    else
        m_display.phaseText = QStringLiteral("Checking model '") + selectedModel + QStringLiteral("'…");
    announce();
}

void TranscriptionProgressDisplay::showTranscribingStatus(const QString& text, const VoiceRecordingPtr& recording)
{
    m_display.phaseText = text;
    setBarIndeterminate();
    announce();
    setRowText(recording, text);
}

// Changes the label alone; the bar and the row text stay as they are.
void TranscriptionProgressDisplay::showTranscriptionPhase(const QString& text)
{
    m_display.phaseText = text;
    announce();
}

void TranscriptionProgressDisplay::showChannelStatus(const QString& labelText, const QString& rowText,
                                                     const VoiceRecordingPtr& recording)
{
    m_display.phaseText = labelText;
    announce();
    setRowText(recording, rowText);
}

void TranscriptionProgressDisplay::endTranscriptionProgress(bool cancelled)
{
    // A cancelled job leaves the spinner fields untouched, while the container is hidden and the
    // bar stopped in both cases.
    if (!cancelled) {
        m_display.spinnerAnimating = false;
        m_display.spinnerVisible = false;
    }
    m_display.containerVisible = false;
    m_display.barAnimating = false;
    announce();
}

void TranscriptionProgressDisplay::showTranscriptionFailure(const QString& failureText)
{
    // A bar that no longer moves and a Cancel with nothing to cancel would
    // only look as if the job still ran.
    m_display.failureText = failureText;
    // Called after failureText is set, so the one announcement carries both the failure and the
    // hidden container. The text stays until the next showTranscriptionStart.
    endTranscriptionProgress(false);
}

void TranscriptionProgressDisplay::hideTranscriptionProgress(const VoiceRecordingPtr& recording)
{
    // Only the recording that put the indicator into its transcribing look
    // takes it away: an older job ending must not hide a newer recording's.
    if (!recording || capsuleRecordingId != recording->id)
        return;
    // Given up before the panel is looked at, so a repeated call for this recording returns early.
    // The indicator is hidden only if it still shows the transcribing panel; any other mode is
    // left alone.
    capsuleRecordingId.reset();
    RecordingIndicator& indicator = RecordingIndicator::shared();
    if (indicator.state().hasPanel() && indicator.state().panelMode() == RecordingIndicator::PanelMode::transcribing)
        indicator.hide();
}

void TranscriptionProgressDisplay::applyModelProgress(const WhisperDownloadProgress& progress)
{
    switch (progress.phase) {
    case WhisperPhase::checking:
        m_display.phaseText = QStringLiteral("Checking '") + progress.model + QStringLiteral("'…");
        m_display.barIndeterminate = true;
        m_display.percentageText.clear();
        m_display.remainingTimeText.clear();
        break;
    case WhisperPhase::downloading:
        m_display.phaseText = QStringLiteral("Downloading '") + progress.model + QStringLiteral("'…");
        m_display.percentageText = QString::number(progress.pct) + u'%';
        m_display.remainingTimeText = progress.etaText;
        m_display.barIndeterminate = false;
        // The bar follows fraction, limited to 0 to 1, while the percentage label comes from pct
        // on its own.
        m_display.barValue = std::clamp(progress.fraction, 0.0, 1.0);
        break;
    case WhisperPhase::loading:
        m_display.phaseText = QStringLiteral("Loading model '") + progress.model + QStringLiteral("'…");
        setBarIndeterminate();
        break;
    }
    announce();
}

// The trailing ellipsis marks the text as unfinished. Only the row changes, not the label or the
// bar, so nothing is announced.
void TranscriptionProgressDisplay::applyLiveText(const VoiceRecordingPtr& recording, const QString& text)
{
    setRowText(recording, text + QStringLiteral("…"));
}

void TranscriptionProgressDisplay::applyChunkProgress(const QString& text, double fraction,
                                                      const VoiceRecordingPtr& recording)
{
    m_display.phaseText = text;
    m_display.barIndeterminate = false;
    m_display.barValue = std::clamp(fraction, 0.0, 1.0);
    announce();
    setRowText(recording, text);
}

// Takes the weak pointer and the interval as arguments, so the reporting thread never has to reach
// into a display that may be gone. The throttle belongs to the caller and must be the same object
// for successive reports, or nothing would be held back.
void TranscriptionProgressDisplay::reportModelProgress(const QPointer<TranscriptionProgressDisplay>& self,
                                                       int intervalMs, const WhisperDownloadProgress& progress,
                                                       ModelProgressThrottle& throttle)
{
    if (!passesModelThrottle(progress, throttle, intervalMs))
        return;
    onMain(self, [progress](TranscriptionProgressDisplay& display) { display.applyModelProgress(progress); });
}

void TranscriptionProgressDisplay::reportLiveProgress(const QPointer<TranscriptionProgressDisplay>& self,
                                                      int intervalMs, const TranscriptionProgress& report,
                                                      LiveText& live, const VoiceRecordingPtr& recording)
{
    const std::optional<QString> text = advanceLiveText(report, live, intervalMs);
    if (!text)
        return;
    // The recording and the text are captured by value, since the block runs after this call has
    // returned.
    onMain(self, [recording, text = *text](TranscriptionProgressDisplay& display) {
        display.applyLiveText(recording, text);
    });
}

// Not throttled: each chunk report is posted to the main thread.
void TranscriptionProgressDisplay::reportChunkProgress(const QPointer<TranscriptionProgressDisplay>& self,
                                                       const QString& text, double fraction,
                                                       const VoiceRecordingPtr& recording)
{
    onMain(self, [text, fraction, recording](TranscriptionProgressDisplay& display) {
        display.applyChunkProgress(text, fraction, recording);
    });
}

void TranscriptionProgressDisplay::handleModelProgress(const WhisperDownloadProgress& progress,
                                                       ModelProgressThrottle& throttle)
{
    reportModelProgress(this, throttleIntervalMs, progress, throttle);
}

void TranscriptionProgressDisplay::handleLiveProgress(const TranscriptionProgress& report, LiveText& live,
                                                      const VoiceRecordingPtr& recording)
{
    reportLiveProgress(this, throttleIntervalMs, report, live, recording);
}

void TranscriptionProgressDisplay::handleChunkProgress(const QString& text, double fraction,
                                                       const VoiceRecordingPtr& recording)
{
    reportChunkProgress(this, text, fraction, recording);
}

WhisperModelService::ProgressCallback TranscriptionProgressDisplay::modelProgressCallback()
{
    // Every callback gets its own throttle, shared by the copies of the function object. No lock
    // guards it, so reports through one callback must not overlap.
    auto throttle = std::make_shared<ModelProgressThrottle>();
    return [self = Self(this), throttle, interval = throttleIntervalMs](const WhisperDownloadProgress& progress) {
        reportModelProgress(self, interval, progress, *throttle);
    };
}

SpeechRecognizer::ProgressCallback TranscriptionProgressDisplay::liveProgressCallback(const VoiceRecordingPtr& recording)
{
    // The accumulated text lives as long as the callback, so each transcription needs a new one;
    // reusing it would put the earlier words in front of the new ones.
    auto live = std::make_shared<LiveText>();
    return [self = Self(this), live, recording, interval = throttleIntervalMs](const TranscriptionProgress& report) {
        reportLiveProgress(self, interval, report, *live, recording);
    };
}

std::function<void(const QString&, double)>
TranscriptionProgressDisplay::chunkProgressCallback(const VoiceRecordingPtr& recording)
{
    return [self = Self(this), recording](const QString& text, double fraction) {
        reportChunkProgress(self, text, fraction, recording);
    };
}
