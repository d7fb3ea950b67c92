#pragma once

#include "RecordingIndicatorBars.h"

#include <QDateTime>
#include <QString>
#include <optional>

// What the floating recording panel is showing, without any widget: whether
// a panel is up, its look, when the recording started and its bars. The
// indicator applies each change to its window.
class RecordingIndicatorState {
public:
    enum class PanelMode { recording, transcribing };

    explicit RecordingIndicatorState(RecordingIndicatorBars::RandomSource random = RecordingIndicatorBars::uniformSource());

    // A new recording panel (one shown before is replaced), counting from now.
    void show(bool twoGroups, const QDateTime& now);
    // Takes the panel away; true when there was one to fade out. The look is
    // kept until the next show.
    bool hide();
    // Turns the panel into the transcribing look; false without a panel.
    bool showTranscribing();
    // Reshapes a recording panel for the current mode, keeping its start
    // time; false when there is no recording panel to reshape.
    bool rebuildKeepingElapsedTime(bool twoGroups, const QDateTime& now);
    // Moves the bars one step; false when no recording panel has bars.
    bool updateLevels(double mic, double system);

    // The elapsed-time text at `now`; none before a start.
    std::optional<QString> elapsedText(const QDateTime& now) const;
    // What the time label shows at `now`: the notice while there is one
    // (nothing is being recorded, so no time counts), else the elapsed time.
    std::optional<QString> timeLabelText(const QDateTime& now) const;
    // A recording panel shows the notice instead of its time and bars; none
    // takes it away. False when nothing changed.
    bool setNotice(const std::optional<QString>& notice);
    std::optional<QString> notice() const { return m_notice; }
    // Whole minutes (not wrapped into hours) and two-digit seconds.
    static QString elapsedText(qint64 seconds);

    bool hasPanel() const { return m_hasPanel; }
    PanelMode panelMode() const { return m_panelMode; }
    bool twoGroups() const { return m_twoGroups; }
    std::optional<QDateTime> startedAt() const { return m_startedAt; }
    // The elapsed-time tick runs only while the recording look is up.
    bool isTicking() const { return m_hasPanel && m_panelMode == PanelMode::recording; }
    double panelWidth() const;

    RecordingIndicatorBars bars;

private:
    bool m_hasPanel = false;
    PanelMode m_panelMode = PanelMode::recording;
    bool m_twoGroups = false;
    std::optional<QDateTime> m_startedAt;
    std::optional<QString> m_notice;
};
