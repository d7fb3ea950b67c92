/*
 * Draws an arrow as a stroked shaft with a filled triangular head whose tip is the second point.
 */
#include "Images/ArrowTool.h"

#include "Images/Annotation.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

std::pair<QPointF, QPointF> ArrowTool::headCorners(QPointF p0, QPointF p1)
{
    const double theta = std::atan2(p1.y() - p0.y(), p1.x() - p0.x());
    const double spread = std::numbers::pi / 6;
    // Each corner lies headLength back from the tip, turned 30 degrees to one side of the shaft.
    // For an arrow pointing right, theta is 0 and both corners sit about 0.87 headLength left of
    // the tip, half a headLength below and above it.
    const QPointF c1 = p1 - headLength * QPointF(std::cos(theta - spread), std::sin(theta - spread));
    const QPointF c2 = p1 - headLength * QPointF(std::cos(theta + spread), std::sin(theta + spread));
    return {c1, c2};
}

void ArrowTool::draw(QPainter& painter, const Annotation& annotation) const
{
    if (annotation.points.size() < 2)
        return;
    const QPointF p0 = annotation.points[0];
    const QPointF p1 = annotation.points[1];
    painter.save();
    painter.setPen(QPen(annotation.color, annotation.lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(p0, p1);

    const auto [c1, c2] = headCorners(p0, p1);
    QPainterPath head;
    head.moveTo(p1);
    head.lineTo(c1);
    head.lineTo(c2);
    head.closeSubpath();
    painter.fillPath(head, annotation.color);
    painter.restore();
}
