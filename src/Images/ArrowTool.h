#pragma once

#include "Images/AnnotationTool.h"

#include <utility>

// A straight shaft from the press to the release point with a filled head
// at the release point.
class ArrowTool : public AnnotationTool {
public:
    // Each side of the head, whatever the line width.
    static constexpr double headLength = 15.0;

    // The head's two back corners for a shaft from p0 to p1: 30 degrees
    // either side of the shaft, headLength from its tip p1.
    static std::pair<QPointF, QPointF> headCorners(QPointF p0, QPointF p1);

    Kind kind() const override { return Kind::arrow; }
    void draw(QPainter& painter, const Annotation& annotation) const override;
};
