/*
 * Hands back the drag's samples as the stroke and paints an annotation's points as one open line.
 */
#include "Images/FreehandTool.h"

#include "Images/Annotation.h"

#include <QPainter>

QVector<QPointF> FreehandTool::strokePoints(QPointF, QPointF,
                                            const QVector<QPointF>& samples) const
{
    return samples;
}

void FreehandTool::draw(QPainter& painter, const Annotation& annotation) const
{
    // One point makes no segment, so nothing is painted for it.
    if (annotation.points.size() < 2)
        return;
    painter.save();
    painter.setPen(QPen(annotation.color, annotation.lineWidth, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    // The painter may arrive with a brush set; save and restore keep these changes from the
    // caller.
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(annotation.points.constData(), int(annotation.points.size()));
    painter.restore();
}
