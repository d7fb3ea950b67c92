#pragma once

#include "Images/AnnotationTool.h"

#include <QFont>

// One line of typed text. A press opens a text field instead of a drag.
class TextTool : public AnnotationTool {
public:
    // The text field's font size in points (device-independent pixels).
    static constexpr double defaultFontSize = 16.0;

    // The text font (the application font, medium weight) at a size in
    // points; sizes are pixel sizes so a mark looks the same on screen and
    // in an image, whatever the display's dots per inch.
    static QFont fontOfSize(double size);
    static double fontSize(const QFont& font);

    Kind kind() const override { return Kind::text; }
    bool drawsByDragging() const override { return false; }
    QVector<QPointF> strokePoints(QPointF start, QPointF current,
                                  const QVector<QPointF>& samples) const override;
    // The text's top left sits at the mark's first point; no background.
    void draw(QPainter& painter, const Annotation& annotation) const override;
};
