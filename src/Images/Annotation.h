#pragma once

#include "Images/AnnotationTool.h"

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>
#include <QVector>

#include <optional>

class QPainter;

// One finished mark of the annotation layer, a plain value.
struct Annotation {
    AnnotationTool::Kind tool = AnnotationTool::Kind::arrow;
    QColor color;
    // Stroke width in view points; 0 for text.
    double lineWidth = 0;
    // Arrow and rectangle: [press, release]; freehand: every sample in
    // order; text: [top left of the text].
    QVector<QPointF> points;
    std::optional<QString> text;   // text marks only
    std::optional<QFont> font;     // text marks only; its pixel size is its size in points

    // The mark as it lands on an image sx times wider and sy times taller
    // than the view it was drawn on: points scale on each axis, line width
    // and font size by the smaller factor (the font becomes the text font
    // of that size).
    Annotation scaled(double sx, double sy) const;

    // Paints the mark with its tool.
    void draw(QPainter& painter) const;
};
