/*
 * Draws a ring of fading spokes whose leading one moves on at each timer tick. The timer is the
 * only record of whether the indicator runs, so starting and stopping just switch it and ask for a
 * repaint. Stopping keeps the step, and the next start goes on from there.
 */
#include "Kit/SpinningProgressIndicator.h"

#include "Kit/SystemColors.h"

#include <QPainter>

SpinningProgressIndicator::SpinningProgressIndicator(QWidget* parent)
    : QWidget(parent)
{
    m_timer.setInterval(stepInterval);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % spokeCount;
        update();
    });
}

void SpinningProgressIndicator::startAnimation()
{
    // Starting a running timer again would restart its interval and delay the next step.
    if (!m_timer.isActive())
        m_timer.start();
    update();
}

void SpinningProgressIndicator::stopAnimation()
{
    m_timer.stop();
    update();
}

void SpinningProgressIndicator::paintEvent(QPaintEvent*)
{
    if (!isAnimating())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor colour = SystemColors::secondaryLabel();
    const qreal baseAlpha = colour.alphaF();
    QPen pen(colour, side / 10.0, Qt::SolidLine, Qt::RoundCap);
    for (int spoke = 0; spoke < spokeCount; ++spoke) {
        // The leading spoke is darkest; the ones behind it fade out.
        const int age = (m_step - spoke + spokeCount) % spokeCount;
        colour.setAlphaF(baseAlpha * (1.0 - age / qreal(spokeCount)));
        pen.setColor(colour);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * spoke / spokeCount);
        // For a side of 20 this runs from 5 to 9 above the centre; the 2-wide pen's round cap
        // reaches exactly 10, the edge.
        painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        painter.restore();
    }
}
