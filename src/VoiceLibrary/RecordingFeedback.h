#pragma once

#include "Kit/RecordButtonIcon.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class RecordingControl;
class RecordingReminderWindow;

// What the Voice tab shows while a recording runs, and what keeps a
// forgotten recording from running for ever: the record button's look, the
// five-bar level meter, the metering tick that also feeds the floating
// indicator and the placeholder row's clock, and the hourly reminder whose
// countdown stops a recording nobody answers. Recording control starts and
// stops all of it. Main thread only; timers hold this object weakly.
//
// The meter and the record button are widgets of the tab's layout: this
// class keeps their state and hands every change to the hooks below.
class RecordingFeedback : public QObject {
    Q_OBJECT
public:
    explicit RecordingFeedback(RecordingControl& control);
    ~RecordingFeedback() override;

    using RecordButtonLook = RecordButtonIcon::Look;

    // ---- intervals in seconds (tests shorten them) ----
    double meteringIntervalSec = 0.05;
    // Least time between two writes of the placeholder's clock text.
    double clockUpdateIntervalSec = 1.0;
    double reminderIntervalSec = 3600;
    double autoStopDelaySec = 600;
    // One countdown step: the countdown lowers the remaining seconds by one
    // per tick.
    double autoStopTickSec = 1.0;

    // ---- level meter ----
    static constexpr int barCount = 5;
    static constexpr double restingBarHeight = 3;
    static constexpr double fullBarHeight = 20;
    static constexpr std::array<double, barCount> barWeights{0.6, 0.8, 1.0, 0.8, 0.6};
    static constexpr double lowestBarFactor = 0.7;
    static constexpr double highestBarFactor = 1.0;
    static constexpr int barAnimationMs = 80;
    static constexpr int restAnimationMs = 200;
    // The bars' geometry, for the layout that builds the meter.
    static constexpr double meterWidth = 23;
    static constexpr double barWidth = 3;
    static constexpr double barSpacing = 5;
    static constexpr double barCornerRadius = 1.5;

    // A factor per bar and tick, uniform over [lowestBarFactor,
    // highestBarFactor], both ends included (tests fix it).
    std::function<double()> randomFactor;

    // ---- state ----
    QPointer<QTimer> meteringTimer;
    QPointer<QTimer> recordingReminderTimer;
    QPointer<QTimer> autoStopTimer;
    QPointer<RecordingReminderWindow> reminderWindow;
    // The bars' heights in points and whether the meter shows.
    QList<double> audioLevelBars = QList<double>(barCount, restingBarHeight);
    bool audioLevelMeterVisible = false;
    RecordButtonLook recordButtonLook = RecordButtonLook::microphone;
    // When the placeholder's clock text was last written; none: never.
    std::optional<QDateTime> lastRecordingTimerUpdate;
    // The capture's interruption the placeholder shows instead of its clock.
    std::optional<QString> shownInterruption;
    // Seconds left of the open reminder's countdown.
    int autoStopRemaining = 0;

    // ---- hooks the tab wires ----
    // The record button shows `look` (see recordButtonIcon).
    std::function<void(RecordButtonLook look)> applyRecordButtonLook;
    // The meter's bars move to these heights over `animationMs`.
    std::function<void(const QList<double>& heights, int animationMs)> animateAudioLevelBars;
    std::function<void(bool visible)> setAudioLevelMeterVisible;
    // The preview follows the placeholder's clock when its row is the
    // selected one (attributedPreview with the placeholder's transcript).
    std::function<void(const VoiceRecordingPtr& placeholder)> updateRecordingRowClock;

    // ---- operations ----
    void updateRecordButton();
    void showAudioLevelMeter();
    // Bars back to rest, then the meter hides.
    void stopMetering();
    void updateAudioLevelBars(double level);
    void startMeteringTimer();
    void stopMeteringTimer();
    void meteringTick();

    void startReminderTimers();
    void stopReminderTimers();
    void showRecordingReminder();
    // The reminder's two answers: "Continue Recording" keeps the hourly
    // timer running; "Stop Recording" (and the countdown's end) stops.
    void continueAfterReminder();
    void stopFromReminder();

    // "Recording… 1:05"
    static QString clockText(qint64 seconds);
    // "Not recording: no sound server", while the capture hears nothing.
    static QString interruptionText(const QString& reason);
    // "Recording for 1h 10m"
    static QString reminderTitleText(qint64 seconds);
    // "Auto-stop in 9:59"
    static QString autoStopText(int remainingSeconds);
    // The record button's image: the microphone symbol, or the red-and-white
    // stop disc (20 × 20 points).
    static QIcon recordButtonIcon(RecordButtonLook look);
    static QString recordButtonAccessibilityText(RecordButtonLook look);

private:
    void closeReminderWindow();
    void autoStopTick();

    RecordingControl& m_control;
    QTimer m_hideMeter;
};
