/*
 * Holds the panel's state as plain values: whether it is up, its look, the start time, an optional
 * notice and the bars. show() begins a recording look, while showTranscribing() and hide() clear
 * the time, notice and bars that belong to it. The caller passes in the current time, so no method
 * here reads a clock. The bool results tell the caller whether anything was changed that its
 * window has to follow.
 */
#include "RecordingIndicatorState.h"

#include "RecordingIndicatorGeometry.h"

using Geometry = RecordingIndicatorGeometry;

RecordingIndicatorState::RecordingIndicatorState(RecordingIndicatorBars::RandomSource random)
    : bars(std::move(random))
{
}

void RecordingIndicatorState::show(bool twoGroups, const QDateTime& now)
{
    m_hasPanel = true;
    m_panelMode = PanelMode::recording;
    m_twoGroups = twoGroups;
    m_startedAt = now;
    m_notice.reset();
    bars.reset(Geometry::barCount(twoGroups));
}

bool RecordingIndicatorState::hide()
{
    if (!m_hasPanel)
        return false;
    m_hasPanel = false;
    bars.reset(0);
    m_startedAt.reset();
    m_notice.reset();
    return true;
}

bool RecordingIndicatorState::showTranscribing()
{
    if (!m_hasPanel)
        return false;
    bars.reset(0);
    m_startedAt.reset();
    m_notice.reset();
    m_panelMode = PanelMode::transcribing;
    return true;
}

bool RecordingIndicatorState::rebuildKeepingElapsedTime(bool twoGroups, const QDateTime& now)
{
    // Without a panel there is no recording to show: a panel raised here
    // would have no start time and stay up at "0:00" until the next show.
    if (m_panelMode != PanelMode::recording || !m_hasPanel)
        return false;
    // show() sets the start time to `now` and drops the notice, so the time is saved first and put
    // back afterwards. The notice is not restored.
    const std::optional<QDateTime> startedAt = m_startedAt;
    show(twoGroups, now);
    m_startedAt = startedAt;
    return true;
}

bool RecordingIndicatorState::updateLevels(double mic, double system)
{
    if (!isTicking() || bars.heights().isEmpty())
        return false;
    bars.updateLevels(mic, system);
    return true;
}

std::optional<QString> RecordingIndicatorState::elapsedText(const QDateTime& now) const
{
    if (!m_startedAt)
        return std::nullopt;
    // Truncated toward zero, as whole seconds.
    return elapsedText(m_startedAt->msecsTo(now) / 1000);
}

std::optional<QString> RecordingIndicatorState::timeLabelText(const QDateTime& now) const
{
    return m_notice ? m_notice : elapsedText(now);
}

bool RecordingIndicatorState::setNotice(const std::optional<QString>& notice)
{
    // Outside the recording look a notice counts as none. hide() and showTranscribing() have
    // already cleared the old one, so the call then reports no change.
    const std::optional<QString> wanted = isTicking() ? notice : std::nullopt;
    if (wanted == m_notice)
        return false;
    m_notice = wanted;
    return true;
}

QString RecordingIndicatorState::elapsedText(qint64 seconds)
{
    // 125 seconds give "2:05" and 3600 give "60:00".
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

double RecordingIndicatorState::panelWidth() const
{
    return m_panelMode == PanelMode::transcribing ? Geometry::transcribingWidth : Geometry::width(m_twoGroups);
}
