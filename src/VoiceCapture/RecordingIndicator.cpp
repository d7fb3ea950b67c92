/*
 * Drives the floating recording panel. A state object holds the mode, bars, start time and notice,
 * and a separate panel window paints from it. Calls change the state first and touch the panel
 * only when the state accepts the change. Opening and rebuilding both go through openPanel(),
 * which reads the panel width from the state, so the state has to be set beforehand. The panel
 * pointer is dropped as soon as a panel is dismissed, so a window that is still fading gets no
 * further updates.
 */
#include "RecordingIndicator.h"

#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "RecordingIndicatorGeometry.h"
#include "RecordingIndicatorPanel.h"
#include "RecordingMode.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

using Geometry = RecordingIndicatorGeometry;

namespace {

QColor white(double opacity)
{
    QColor colour(Qt::white);
    colour.setAlphaF(float(opacity));
    return colour;
}

// The screens in the system's order with the index of the primary one.
QList<Geometry::Screen> screens(int* primaryIndex)
{
    QList<Geometry::Screen> all;
    // Without a primary screen in the list the index becomes -1; Geometry::origin then falls back
    // to the first screen.
    const QList<QScreen*> list = QGuiApplication::screens();
    *primaryIndex = int(list.indexOf(QGuiApplication::primaryScreen()));
    for (QScreen* screen : list)
        all.append({screen->geometry(), screen->availableGeometry()});
    return all;
}

} // namespace

int RecordingIndicator::windowLevel()
{
    return WindowLevel::maximum + 1;
}

RecordingIndicator& RecordingIndicator::shared()
{
    // Never deleted, so its timer is not destroyed during static destruction, when the application
    // object may already be gone.
    static RecordingIndicator* instance = new RecordingIndicator;
    return *instance;
}

RecordingIndicator::RecordingIndicator()
{
    m_tick.setInterval(tickIntervalMs);
    connect(&m_tick, &QTimer::timeout, this, &RecordingIndicator::refreshElapsedTime);
}

RecordingIndicatorPanel* RecordingIndicator::panel() const
{
    return m_panel;
}

bool RecordingIndicator::isMicAndSystemMode()
{
    // An unset mode is an empty optional, which equals no string, so it counts as microphone only.
    return UserDefaults::shared().string(QStringLiteral("RecordingMode")) == rawValue(RecordingMode::micAndSystem);
}

void RecordingIndicator::setRandomSource(RecordingIndicatorBars::RandomSource random)
{
    m_state.bars.random = std::move(random);
}

// Removes the panel at once, without a fade. show() runs this first, so a second show() cannot
// leave two panels on screen.
void RecordingIndicator::tearDown()
{
    m_tick.stop();
    if (m_panel) {
        m_panel->QWidget::hide();
        // Later: the teardown may run inside one of the panel's own clicks.
        m_panel->deleteLater();
    }
    m_panel.clear();
}

void RecordingIndicator::show()
{
    tearDown();
    m_state.show(isMicAndSystemMode(), Clock::now());
    openPanel();
}

// Expects the state to be showing already and no panel to be open: the caller has removed the old
// one, since m_panel is simply overwritten here.
void RecordingIndicator::openPanel()
{
    auto* panel = new RecordingIndicatorPanel(m_state);
    m_panel = panel;
    // A guarded pointer, because the chevron can be deleted while its handler still exists; the
    // handler then does nothing.
    QPointer<ChevronButton> chevron = panel->chevron;
    panel->chevron->onClick = [this, chevron] {
        if (chevron)
            showMenu(chevron);
    };
    // The press only posts a notification. The panel keeps its look until showTranscribing() or
    // hide() is called.
    panel->stop->onClick = [] { NotificationCenter::shared().post(QStringLiteral("VoiceHotkeyStartRecord")); };

    int primary = 0;
    const QList<Geometry::Screen> all = screens(&primary);
    // Placed before fadeIn() shows it, so it does not appear elsewhere and jump. Without screens
    // there is no origin and the panel is not moved.
    if (const auto origin = Geometry::origin(all, primary, QCursor::pos(), m_state.panelWidth()))
        panel->move(*origin);
    panel->fadeIn();
    m_tick.start();
}

void RecordingIndicator::hide()
{
    m_tick.stop();
    if (!m_state.hasPanel())
        return;
    // fadeOut() copies the bar heights from the state, so it has to run before m_state.hide(). The
    // panel then deletes itself when the fade ends, which is why the pointer can be dropped here.
    if (m_panel)
        m_panel->fadeOut();
    m_panel.clear();
    m_state.hide();
}

void RecordingIndicator::showTranscribing()
{
    // The state is asked only when a panel exists, so it cannot switch to transcribing with
    // nothing on screen.
    if (!m_panel || !m_state.showTranscribing())
        return;
    m_tick.stop();
    m_panel->showTranscribingLook();
}

void RecordingIndicator::updateLevels(double mic, double system)
{
    if (!m_panel || !m_state.updateLevels(mic, system))
        return;
    m_panel->barsChanged();
}

void RecordingIndicator::rebuildKeepingElapsedTime()
{
    if (!m_panel)
        return;
    // The state keeps the start time; the window is made anew at once.
    if (!m_state.rebuildKeepingElapsedTime(isMicAndSystemMode(), Clock::now()))
        return;
    m_tick.stop();
    // Hidden at once rather than faded, so the old and the new panel are not seen on top of each
    // other.
    m_panel->QWidget::hide();
    m_panel->deleteLater();
    m_panel.clear();
    openPanel();
    // A new panel's label reads "0:00"; without this call it would stay so until the first tick,
    // 500 ms later.
    refreshElapsedTime();
}

void RecordingIndicator::refreshElapsedTime()
{
    // With no text from the state the label keeps what it shows. The label itself is gone once the
    // panel has its transcribing look.
    const std::optional<QString> text = m_state.timeLabelText(Clock::now());
    if (text && m_panel && m_panel->timeLabel)
        m_panel->timeLabel->setText(*text);
}

void RecordingIndicator::setCaptureInterruption(const std::optional<QString>& reason)
{
    if (!m_state.setNotice(reason ? std::optional(QString::fromLatin1(noSoundText)) : std::nullopt))
        return;
    if (m_panel)
        m_panel->noticeChanged(reason ? QStringLiteral("Nothing is being recorded: ") + *reason : QString());
    // Puts the notice or the clock into the label now instead of at the next tick, after
    // noticeChanged() has given the label its frame.
    refreshElapsedTime();
}

RecordingIndicator::Button::Button(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void RecordingIndicator::Button::enterEvent(QEnterEvent* event)
{
    hovering = true;
    update();
    QWidget::enterEvent(event);
}

void RecordingIndicator::Button::leaveEvent(QEvent* event)
{
    hovering = false;
    update();
    QWidget::leaveEvent(event);
}

void RecordingIndicator::Button::mousePressEvent(QMouseEvent* event)
{
    // On the press, not the release; the event goes no further.
    event->accept();
    if (onClick) {
        // The click may tear the panel down; a copy outlives this button.
        const std::function<void()> click = onClick;
        click();
    }
}

// The painting order is fixed here, background below glyph; subclasses supply only the two parts.
void RecordingIndicator::Button::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBackground(painter);
    paintGlyph(painter);
}

QColor RecordingIndicator::Button::hoverBackground() const
{
    return hovering ? white(0.14) : QColor(Qt::transparent);
}

void RecordingIndicator::ChevronButton::paintBackground(QPainter& painter)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(hoverBackground());
    painter.drawRoundedRect(QRectF(rect()), 5, 5);
}

void RecordingIndicator::ChevronButton::paintGlyph(QPainter& painter)
{
    // In the 20 by 22 chevron frame the middle is (10, 11), so the line runs (6, 8.75), (10,
    // 13.25), (14, 8.75).
    const QPointF middle = QRectF(rect()).center();
    QPen pen(white(hovering ? 1.0 : 0.75), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Pointing down: the middle point is the lowest on screen.
    const QPointF points[] = {middle + QPointF(-4, -2.25), middle + QPointF(0, 2.25), middle + QPointF(4, -2.25)};
    painter.drawPolyline(points, 3);
}

void RecordingIndicator::StopButton::paintBackground(QPainter& painter)
{
    // Half a pixel in on each side, because the pen is centred on the outline: in a 22 pixel
    // button the circle spans 0.5 to 21.5 and its ring 0 to 22.
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(white(0.35), 1.0));
    painter.setBrush(hoverBackground());
    painter.drawEllipse(circle);
}

void RecordingIndicator::StopButton::paintGlyph(QPainter& painter)
{
    QRectF square(0, 0, 8, 8);
    square.moveCenter(QRectF(rect()).center());
    painter.setPen(Qt::NoPen);
    painter.setBrush(white(hovering ? 1.0 : 0.85));
    painter.drawRoundedRect(square, 1.5, 1.5);
}
