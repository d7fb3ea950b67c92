/*
 * Paints the recording capsule and runs its animations. The chevron, clock label and stop button
 * are child widgets, while the dot, bars and spinner are painted directly from the state and the
 * current animation values. The panel starts in its recording look, can change once to the
 * transcribing look, which deletes those children, and removes itself after fadeOut(). While it
 * fades the bars come from a copy, so the owner may change the state meanwhile.
 */
#include "RecordingIndicatorPanel.h"

#include "Platform/CompositingManager.h"
#include "Platform/WindowLevel.h"
#include "RecordingIndicatorGeometry.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

using Geometry = RecordingIndicatorGeometry;

namespace {

// X11 has no blur behind windows: a dark, nearly opaque capsule stands in
// for the heads-up material.
const QColor capsuleColour(30, 30, 32, 236);
const QColor dotColour(255, 69, 58);
const QColor barColour(255, 69, 58);
constexpr double dimmedDotOpacity = 0.35;
constexpr int spinnerTurnMs = 1000;

// The radius is half the height, so the ends are half circles: 20 for the 40 pixel high panel.
QPainterPath capsule(const QSizeF& size)
{
    QPainterPath path;
    const double radius = size.height() / 2;
    path.addRoundedRect(QRectF(QPointF(0, 0), size), radius, radius);
    return path;
}

// Grows a fractional frame to whole pixels so that nothing is cut off: the dot at y 16.5, 7 high,
// gets rows 16 to 23.
QRect outer(const QRectF& frame)
{
    return frame.toAlignedRect();
}

} // namespace

// Whether a compositor runs is read once here; the background attribute, the capsule's opacity and
// the window mask all follow that one answer.
RecordingIndicatorPanel::RecordingIndicatorPanel(const RecordingIndicatorState& state)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint)
    , m_state(state)
    , m_translucent(CompositingManager::isRunning())
{
    // Beside the window manager, as the ghost panel is: never given the
    // keyboard, above the managed windows and on every desktop.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    if (m_translucent)
        setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Recording"));
    WindowLevel::shared().setLevel(this, RecordingIndicator::windowLevel());
    WindowLevel::shared().setOnAllWorkspaces(this, true);

    const double width = state.panelWidth();
    setFixedSize(int(width), int(Geometry::height));

    chevron = new RecordingIndicator::ChevronButton(this);
    chevron->setGeometry(outer(Geometry::chevronFrame()));
    stop = new RecordingIndicator::StopButton(this);
    stop->setGeometry(outer(Geometry::stopFrame(width)));

    timeLabel = new QLabel(QStringLiteral("0:00"), this);
    timeLabel->setGeometry(outer(Geometry::timeLabelFrame(width)));
    timeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont clockFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    clockFont.setPixelSize(11);
    clockFont.setWeight(QFont::Normal);
    timeLabel->setFont(clockFont);
    timeLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));

    // One run goes from 1.0 down to 0.35 and back, 900 ms each way. Start and end are equal, so
    // the endless loop has no jump.
    m_pulse.setStartValue(1.0);
    m_pulse.setKeyValueAt(0.5, dimmedDotOpacity);
    m_pulse.setEndValue(1.0);
    // Eased each way: in-out over the whole run eases both halves alike.
    m_pulse.setEasingCurve(QEasingCurve::InOutSine);
    m_pulse.setDuration(2 * RecordingIndicator::pulseDurationMs);
    m_pulse.setLoopCount(-1);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_dotOpacity = value.toDouble();
        // Repaints only the dot, with a pixel to spare on each side for its smoothed edge.
        update(outer(Geometry::dotFrame()).adjusted(-1, -1, 1, 1));
    });
    m_pulse.start();

    // Only set up here; showTranscribingLook() starts it. 0 and 360 degrees look the same, so the
    // loop is seamless.
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(360.0);
    m_spin.setDuration(spinnerTurnMs);
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_spinnerAngle = value.toDouble();
        update(outer(Geometry::spinnerFrame()).adjusted(-2, -2, 2, 2));
    });
}

void RecordingIndicatorPanel::fadeIn()
{
    // Set before the window is shown, otherwise it would flash at full opacity before the
    // animation begins.
    setWindowOpacity(0);
    QWidget::show();
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(RecordingIndicator::fadeDurationMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RecordingIndicatorPanel::fadeOut()
{
    // From here on barHeights() returns this copy, so the bars keep their shape even when the
    // state is reset during the fade.
    m_leavingHeights = m_state.bars.heights();
    m_leavingTranscribing = isTranscribing();
    m_pulse.stop();
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(RecordingIndicator::fadeDurationMs);
    // Starts from the present opacity, so a panel dismissed while still fading in does not jump to
    // full first.
    fade->setStartValue(windowOpacity());
    fade->setEndValue(0.0);
    // The panel ends its own life here, since RecordingIndicator has dropped its pointer by then.
    connect(fade, &QAbstractAnimation::finished, this, [this] {
        QWidget::hide();
        deleteLater();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RecordingIndicatorPanel::showTranscribingLook()
{
    m_pulse.stop();
    // The native window is made afresh to let clicks through; it comes back
    // in place without taking the keyboard.
    const QRect frame = Geometry::transcribingFrame(geometry());
    // Read before the flag changes, because changing window flags hides the widget. A panel that
    // was hidden beforehand stays hidden.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowTransparentForInput, true);
    // Later: this may run inside the stop button's own press.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    // The children live on until the event loop deletes them, so the pointers are cleared by hand.
    // Later calls, such as noticeChanged(), then see at once that they are gone.
    chevron.clear();
    stop.clear();
    timeLabel.clear();
    // The old fixed size would refuse a plain resize. The new size also triggers resizeEvent(),
    // which recuts the mask where one is used.
    setFixedSize(frame.size());
    move(frame.topLeft());

    transcribingLabel = new QLabel(QStringLiteral("Transcribing..."), this);
    transcribingLabel->setGeometry(outer(Geometry::transcribingLabelFrame()));
    QFont font = transcribingLabel->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    transcribingLabel->setFont(font);
    transcribingLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    transcribingLabel->show();
    m_spin.start();
    if (shown)
        QWidget::show();
    update();
}

void RecordingIndicatorPanel::barsChanged()
{
    update(barArea());
}

void RecordingIndicatorPanel::noticeChanged(const QString& detail)
{
    if (!timeLabel)
        return;
    const double width = m_state.panelWidth();
    // In a 186 wide panel the clock spans x 108 to 142 and the notice 49 to 142: the right edge
    // stays and the bars' room is added.
    timeLabel->setGeometry(outer(m_state.notice() ? Geometry::noticeLabelFrame(width) : Geometry::timeLabelFrame(width)));
    timeLabel->setToolTip(detail);
    // The whole panel is repainted because the bars disappear or return along with the label's
    // change.
    update();
}

bool RecordingIndicatorPanel::isClickThrough() const
{
    return windowFlags().testFlag(Qt::WindowTransparentForInput);
}

QRect RecordingIndicatorPanel::barArea() const
{
    const int count = int(barHeights().size());
    if (count == 0)
        return {};
    // Measured at the greatest bar height, not the current one, so that the pixels of a bar that
    // has just shrunk are cleared too. One group spans x 49 to 82.5 and y 11 to 29, which becomes
    // 48 to 84 and 10 to 30 with rounding and margin.
    const QRectF first = Geometry::barFrame(0, Geometry::maxBarHeight);
    const QRectF last = Geometry::barFrame(count - 1, Geometry::maxBarHeight);
    return outer(first.united(last)).adjusted(-1, -1, 1, 1);
}

QList<double> RecordingIndicatorPanel::barHeights() const
{
    return m_leavingHeights.value_or(m_state.bars.heights());
}

bool RecordingIndicatorPanel::isTranscribing() const
{
    if (m_leavingHeights)
        return m_leavingTranscribing;
    return m_state.panelMode() == RecordingIndicatorState::PanelMode::transcribing;
}

void RecordingIndicatorPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_translucent) {
        // Source mode replaces the old pixels with transparency; in the normal mode a transparent
        // fill would change nothing and the half-transparent capsule would build up over earlier
        // frames.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // rgb() drops the alpha, so the capsule is fully opaque when there is no compositor to blend
    // it.
    painter.fillPath(capsule(size()), m_translucent ? capsuleColour : QColor(capsuleColour.rgb()));

    if (isTranscribing()) {
        // A light arc on the dark panel.
        QPen pen(QColor(255, 255, 255, 220), 2.0, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // The 2 pixel pen reaches 1 pixel beyond the ring, so the inset of 1.5 keeps the arc
        // inside the spinner's frame.
        const QRectF ring = Geometry::spinnerFrame().adjusted(1.5, 1.5, -1.5, -1.5);
        // Angles are in sixteenths of a degree and count anticlockwise; the minus sign makes the
        // arc turn clockwise. At 90 degrees the start is -1440, and the arc covers three quarters
        // of the circle.
        painter.drawArc(ring, int(-m_spinnerAngle * 16), 270 * 16);
        return;
    }

    QColor dot = dotColour;
    dot.setAlphaF(float(m_dotOpacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(Geometry::dotFrame());

    if (m_state.notice() && !m_leavingHeights)
        return; // the notice stands where the bars would
    painter.setBrush(barColour);
    const QList<double> heights = barHeights();
    for (int index = 0; index < heights.size(); ++index)
        painter.drawRoundedRect(Geometry::barFrame(index, heights.at(index)), Geometry::barCornerRadius,
                                Geometry::barCornerRadius);
}

// The mask has to follow every size change: the transcribing look is narrower, and a mask cut for
// the old width would leave its right end square.
void RecordingIndicatorPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Without a compositor the round ends are cut out of the window itself.
    if (!m_translucent)
        setMask(QRegion(capsule(size()).toFillPolygon().toPolygon()));
}
