/*
 * Draws a rectangle annotation as an unfilled outline in its own colour and line width, first
 * putting its two corner points in order.
 */
#include "Images/RectangleTool.h"

#include "Images/Annotation.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

QRectF RectangleTool::spannedRect(QPointF p0, QPointF p1)
{
    // A drag from (50, 40) to (10, 90) gives x 10, y 40, width 40 and height 50.
    return QRectF(std::min(p0.x(), p1.x()), std::min(p0.y(), p1.y()),
                  std::abs(p1.x() - p0.x()), std::abs(p1.y() - p0.y()));
}

void RectangleTool::draw(QPainter& painter, const Annotation& annotation) const
{
    if (annotation.points.size() < 2)
        return;
    painter.save();
    painter.setPen(QPen(annotation.color, annotation.lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(spannedRect(annotation.points[0], annotation.points[1]));
    painter.restore();
}
