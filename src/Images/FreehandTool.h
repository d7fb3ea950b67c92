#pragma once

#include "Images/AnnotationTool.h"

// A polyline through every drag sample, with round caps and joins. Samples
// are kept as they come: nothing is thinned or smoothed.
class FreehandTool : public AnnotationTool {
public:
    Kind kind() const override { return Kind::freehand; }
    QVector<QPointF> strokePoints(QPointF start, QPointF current,
                                  const QVector<QPointF>& samples) const override;
    void draw(QPainter& painter, const Annotation& annotation) const override;
};
