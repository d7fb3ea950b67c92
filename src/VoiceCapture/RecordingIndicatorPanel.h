#pragma once

#include "RecordingIndicator.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

class QLabel;

// The window of the recording indicator: a frameless dark capsule that
// floats above every window, never takes the keyboard, and paints the dot,
// the bars and the spinner itself. What it shows comes from the indicator's
// state; it only turns that into pixels and clicks into calls.
class RecordingIndicatorPanel : public QWidget {
    Q_OBJECT
public:
    explicit RecordingIndicatorPanel(const RecordingIndicatorState& state);

    // Fades in from nothing, shown without activating anything.
    void fadeIn();
    // Fades out as it last looked, then hides and deletes itself; the
    // indicator's state has moved on by then.
    void fadeOut();
    // The narrower look: spinner and "Transcribing...", clicks passing
    // through to the windows beneath.
    void showTranscribingLook();
    // Repaints the bars after the state's heights changed.
    void barsChanged();
    // The time label takes the bars' room for the state's notice, or goes
    // back; `detail` becomes its tool tip.
    void noticeChanged(const QString& detail);
    bool isClickThrough() const;

    QPointer<RecordingIndicator::ChevronButton> chevron;
    QPointer<RecordingIndicator::StopButton> stop;
    QPointer<QLabel> timeLabel;
    QPointer<QLabel> transcribingLabel;
    // The dot's opacity as the pulse has it.
    double dotOpacity() const { return m_dotOpacity; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect barArea() const;

    QList<double> barHeights() const;
    bool isTranscribing() const;

    const RecordingIndicatorState& m_state;
    // What a fading panel keeps showing.
    std::optional<QList<double>> m_leavingHeights;
    bool m_leavingTranscribing = false;
    const bool m_translucent;
    double m_dotOpacity = 1.0;
    double m_spinnerAngle = 0;
    QVariantAnimation m_pulse;
    QVariantAnimation m_spin;
};
