/*
 * Paints an image over either a stored picture of the screen or a cleared window, and turns mouse
 * movement into onDrag steps. A press sets dragOrigin, each move reports the difference and
 * advances it, and the release clears it.
 */
#include "GhostImageView.h"

#include <QMouseEvent>
#include <QPainter>

GhostImageView::GhostImageView(QWidget* parent) : QWidget(parent) {}

void GhostImageView::paintEvent(QPaintEvent*)
{
    if (image.isNull())
        return;
    QPainter painter(this);
    if (!backdrop.isNull()) {
        const qreal ratio = backdrop.devicePixelRatio();
        // The source rectangle is in the backdrop's pixels: a view at 110, 60 over a backdrop from
        // 10, 10 with ratio 2 reads from 200, 100.
        const QPointF place = QPointF(mapToGlobal(QPoint(0, 0)) - backdropOrigin) * ratio;
        painter.drawImage(QRectF(rect()), backdrop, QRectF(place, QSizeF(size()) * ratio));
    } else {
        // Blending transparent over old pixels would leave them; Source mode overwrites them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // Pixels stay sharp at every scale.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setOpacity(alpha);
    painter.drawImage(QRectF(rect()), image);
    if (showsBorder) {
        painter.setOpacity(1.0);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        painter.setBrush(Qt::NoBrush);
        // Half a point inwards, the 1-wide line lies wholly inside the widget.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

void GhostImageView::mousePressEvent(QMouseEvent* event)
{
    if (isDraggable)
        dragOrigin = event->globalPosition();
    event->accept();
}

void GhostImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (!isDraggable || !dragOrigin)
        return;
    // Global places: the window follows every step, so the movement since
    // the last step is what is reported.
    const QPointF now = event->globalPosition();
    const QPointF step = now - *dragOrigin;
    dragOrigin = now;
    if (onDrag)
        onDrag(step.x(), step.y());
}

void GhostImageView::mouseReleaseEvent(QMouseEvent*)
{
    dragOrigin.reset();
}
