/*
 * Scales a copy of a mark for another surface and leaves painting to its tool.
 */
#include "Images/Annotation.h"

#include "Images/TextTool.h"

#include <algorithm>

Annotation Annotation::scaled(double sx, double sy) const
{
    // With sx 2 and sy 3, a width of 2.5 becomes 5.
    const double s = std::min(sx, sy);
    Annotation copy = *this;
    for (QPointF& p : copy.points)
        p = QPointF(p.x() * sx, p.y() * sy);
    copy.lineWidth = lineWidth * s;
    if (font)
        copy.font = TextTool::fontOfSize(TextTool::fontSize(*font) * s);
    return copy;
}

void Annotation::draw(QPainter& painter) const
{
    AnnotationTool::of(tool).draw(painter, *this);
}
