#pragma once

#include "Images/AnnotationTool.h"

#include <QRectF>

// An axis-aligned outline between the press and the release point.
class RectangleTool : public AnnotationTool {
public:
    // The rectangle spanned by two corners, whichever way they were dragged.
    static QRectF spannedRect(QPointF p0, QPointF p1);

    Kind kind() const override { return Kind::rectangle; }
    void draw(QPainter& painter, const Annotation& annotation) const override;
};
