/*
 * Runs the live display of a recording and the reminder that can end it, all from QTimers. One
 * repeating timer reads the capture's levels and moves the bars, the floating indicator and the
 * placeholder row's text. A second opens the reminder window, and a third counts that window down
 * until it stops the recording through RecordingControl. Whether a recording runs and since when
 * is read from the control when needed, not copied here. Both timer-starting methods first stop
 * what is running, so calling them again leaves no second timer.
 */
#include "RecordingFeedback.h"

#include "Platform/Clock.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceLibrary/RecordingControl.h"
#include "VoiceLibrary/RecordingReminderWindow.h"

#include <QRandomGenerator>
#include <algorithm>
#include <limits>

namespace {
// Truncates to whole milliseconds but never goes below 1, because a zero QTimer fires on every
// pass of the event loop: 0.05 gives 50, 0.0004 gives 1.
int milliseconds(double seconds)
{
    return std::max(1, int(seconds * 1000.0));
}

// Stops the timer and lets it go once the event loop is back: it may be the
// one whose timeout is running.
void dropTimer(QPointer<QTimer>& timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    // QPointer clears itself only when the deferred delete runs; nulling it now makes the timer
    // count as gone at once and frees the variable for a new one.
    timer = nullptr;
}

// Rounds down (1999 ms is 1) and gives 0 without a start time or when the clock was set back
// behind it.
qint64 wholeSecondsSince(const std::optional<QDateTime>& start)
{
    return start ? std::max<qint64>(0, start->msecsTo(Clock::now()) / 1000) : 0;
}
} // namespace

RecordingFeedback::RecordingFeedback(RecordingControl& control)
    : randomFactor([] {
          // Dividing by the largest value reaches both ends of the range.
          const double unit = double(QRandomGenerator::global()->generate()) / std::numeric_limits<quint32>::max();
          // With the 0.7 to 1.0 range, a unit of 0 gives 0.7 and 0.5 gives 0.85.
          return lowestBarFactor + (highestBarFactor - lowestBarFactor) * unit;
      }),
      m_control(control)
{
    m_hideMeter.setSingleShot(true);
    // Started by stopMetering and cancelled by showAudioLevelMeter, so the meter hides only if no
    // new recording has shown it in between.
    connect(&m_hideMeter, &QTimer::timeout, this, [this] {
        audioLevelMeterVisible = false;
        if (setAudioLevelMeterVisible)
            setAudioLevelMeterVisible(false);
    });
}

RecordingFeedback::~RecordingFeedback()
{
    // The window has no parent and its callbacks hold `this`, so it must be closed here; the other
    // timers are children and go with this object.
    closeReminderWindow();
}

// ---- record button --------------------------------------------------------

void RecordingFeedback::updateRecordButton()
{
    recordButtonLook = m_control.isRecording ? RecordButtonLook::stop : RecordButtonLook::microphone;
    if (applyRecordButtonLook)
        applyRecordButtonLook(recordButtonLook);
}

QIcon RecordingFeedback::recordButtonIcon(RecordButtonLook look)
{
    return RecordButtonIcon::icon(look);
}

QString RecordingFeedback::recordButtonAccessibilityText(RecordButtonLook look)
{
    return RecordButtonIcon::accessibilityText(look);
}

// ---- level meter ----------------------------------------------------------

void RecordingFeedback::showAudioLevelMeter()
{
    // A meter stopped less than 200 ms ago still has its hiding pending, which would otherwise
    // hide the meter of the new recording.
    m_hideMeter.stop();
    audioLevelBars = QList<double>(barCount, restingBarHeight);
    audioLevelMeterVisible = true;
    if (setAudioLevelMeterVisible)
        setAudioLevelMeterVisible(true);
    if (animateAudioLevelBars)
        animateAudioLevelBars(audioLevelBars, 0);
}

void RecordingFeedback::stopMetering()
{
    audioLevelBars = QList<double>(barCount, restingBarHeight);
    if (animateAudioLevelBars)
        animateAudioLevelBars(audioLevelBars, restAnimationMs);
    // Hidden once the bars have come to rest.
    m_hideMeter.start(restAnimationMs);
}

void RecordingFeedback::updateAudioLevelBars(double level)
{
    // Middle bar at level 0.5 and factor 0.8: 1.0 × 0.5 × 20 × 0.8 = 8 points. An outer bar at
    // level 0.1 and factor 1.0 comes to 1.2 and is raised to the resting 3.
    for (int i = 0; i < barCount; ++i)
        audioLevelBars[i] = std::max(barWeights[i] * level * fullBarHeight * randomFactor(), restingBarHeight);
    if (animateAudioLevelBars)
        animateAudioLevelBars(audioLevelBars, barAnimationMs);
}

void RecordingFeedback::startMeteringTimer()
{
    stopMeteringTimer();
    // Forgetting the last interruption makes one that is present at the first tick count as a
    // change, so it is written without waiting for the clock interval.
    shownInterruption.reset();
    meteringTimer = new QTimer(this);
    connect(meteringTimer, &QTimer::timeout, this, &RecordingFeedback::meteringTick);
    meteringTimer->start(milliseconds(meteringIntervalSec));
}

void RecordingFeedback::stopMeteringTimer()
{
    dropTimer(meteringTimer);
}

// Twenty times a second: two levels read under the capture's lock, five
// bars; the clock text and its one row at most once a second.
void RecordingFeedback::meteringTick()
{
    AudioCaptureService& capture = m_control.audioCaptureService;
    if (!capture.isRecording())
        return;
    const double mic = capture.micLevel();
    const double system = capture.systemLevel();
    // A recording that hears nothing (no sound server) must not look as if
    // it counted recorded time: both places say so until sound comes back.
    const std::optional<QString> interruption = capture.captureInterruption();
    RecordingIndicator::shared().setCaptureInterruption(interruption);
    RecordingIndicator::shared().updateLevels(mic, system);
    // The louder of the two sources drives the bars; the indicator gets both levels.
    updateAudioLevelBars(std::max(mic, system));

    const QDateTime now = Clock::now();
    // A change in the interruption passes the once-a-second limit below, so its text appears, or
    // gives way to the clock, on the very next tick. Otherwise a tick 950 ms after the last write
    // ends here, with levels and bars already updated.
    const bool interruptionChanged = interruption != shownInterruption;
    if (!m_control.recordingStartTime ||
        (!interruptionChanged && lastRecordingTimerUpdate &&
         lastRecordingTimerUpdate->msecsTo(now) < clockUpdateIntervalSec * 1000.0))
        return;
    lastRecordingTimerUpdate = now;
    shownInterruption = interruption;
    const QString text = interruption
                             ? interruptionText(*interruption)
                             : clockText(std::max<qint64>(0, m_control.recordingStartTime->msecsTo(now) / 1000));
    if (const VoiceRecordingPtr placeholder = m_control.activeRecording) {
        placeholder->transcription = text;
        m_control.reloadRowOf(placeholder);
        if (updateRecordingRowClock)
            updateRecordingRowClock(placeholder);
    }
}

QString RecordingFeedback::interruptionText(const QString& reason)
{
    return QStringLiteral("Not recording: ") + reason;
}

QString RecordingFeedback::clockText(qint64 seconds)
{
    // Minutes are not folded into hours: 3700 seconds reads 61:40.
    return QStringLiteral("Recording… ") + QString::number(seconds / 60) + u':' +
           QString::asprintf("%02d", int(seconds % 60));
}

// ---- reminder -------------------------------------------------------------

QString RecordingFeedback::reminderTitleText(qint64 seconds)
{
    // Leftover seconds are dropped: 4259 is 1 hour and 659 seconds, so 1h 10m.
    return QStringLiteral("Recording for ") + QString::number(seconds / 3600) + QStringLiteral("h ") +
           QString::number((seconds % 3600) / 60) + u'm';
}

QString RecordingFeedback::autoStopText(int remainingSeconds)
{
    return QStringLiteral("Auto-stop in ") + QString::number(remainingSeconds / 60) + u':' +
           QString::asprintf("%02d", remainingSeconds % 60);
}

void RecordingFeedback::startReminderTimers()
{
    stopReminderTimers();
    recordingReminderTimer = new QTimer(this);
    connect(recordingReminderTimer, &QTimer::timeout, this, &RecordingFeedback::showRecordingReminder);
    recordingReminderTimer->start(milliseconds(reminderIntervalSec));
}

void RecordingFeedback::stopReminderTimers()
{
    dropTimer(recordingReminderTimer);
    dropTimer(autoStopTimer);
    closeReminderWindow();
}

void RecordingFeedback::closeReminderWindow()
{
    // May run inside a click handler of this very window: Qt puts off the delete of a closed
    // window until the event loop is back.
    if (reminderWindow)
        reminderWindow->close(); // deletes itself
    reminderWindow = nullptr;
}

void RecordingFeedback::showRecordingReminder()
{
    if (!m_control.isRecording)
        return;
    closeReminderWindow();
    dropTimer(autoStopTimer); // a countdown of an unanswered earlier reminder
    // With the defaults this is 600 steps of one second, so an unanswered reminder stops the
    // recording after ten minutes.
    autoStopRemaining = int(autoStopDelaySec);
    reminderWindow = new RecordingReminderWindow(reminderTitleText(wholeSecondsSince(m_control.recordingStartTime)),
                                                 autoStopText(autoStopRemaining));
    reminderWindow->reminderContinue = [this] { continueAfterReminder(); };
    reminderWindow->reminderStop = [this] { stopFromReminder(); };
    reminderWindow->present();

    autoStopTimer = new QTimer(this);
    connect(autoStopTimer, &QTimer::timeout, this, &RecordingFeedback::autoStopTick);
    autoStopTimer->start(milliseconds(autoStopTickSec));
}

void RecordingFeedback::autoStopTick()
{
    // Steps are counted, not clock time. A delay below one second starts at 0, shows 0:00 and
    // stops on the first tick.
    --autoStopRemaining;
    if (reminderWindow)
        reminderWindow->setCountdownText(autoStopText(std::max(autoStopRemaining, 0)));
    if (autoStopRemaining > 0)
        return;
    dropTimer(autoStopTimer);
    stopFromReminder();
}

void RecordingFeedback::continueAfterReminder()
{
    // The hourly timer runs on: the next reminder comes one interval after
    // this one, not after the answer.
    dropTimer(autoStopTimer);
    closeReminderWindow();
}

void RecordingFeedback::stopFromReminder()
{
    // The button and the expired countdown both end here. Window and countdown go first, so no
    // further tick can ask for a second stop while this one runs.
    continueAfterReminder();
    m_control.stopRecording();
}
