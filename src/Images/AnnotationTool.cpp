/*
 * Turns raw tags into kinds and kinds into shared tools, and supplies the default points of a
 * drag.
 */
#include "Images/AnnotationTool.h"

#include "Images/ArrowTool.h"
#include "Images/FreehandTool.h"
#include "Images/RectangleTool.h"
#include "Images/TextTool.h"

std::optional<AnnotationTool::Kind> AnnotationTool::kindFromRawValue(int rawValue)
{
    if (rawValue < 0 || rawValue > 3)
        return std::nullopt;
    return static_cast<Kind>(rawValue);
}

QVector<QPointF> AnnotationTool::strokePoints(QPointF start, QPointF current,
                                              const QVector<QPointF>&) const
{
    return {start, current};
}

const AnnotationTool& AnnotationTool::of(Kind kind)
{
    // Built on first use and then shared, so callers may keep the reference.
    static const ArrowTool arrow;
    static const RectangleTool rectangle;
    static const FreehandTool freehand;
    static const TextTool text;
    switch (kind) {
    case Kind::arrow: return arrow;
    case Kind::rectangle: return rectangle;
    case Kind::freehand: return freehand;
    case Kind::text: return text;
    }
    // Reached only by a value outside the enumerators, such as one from an unchecked cast.
    return arrow;
}
