/*
 * Builds the font for text marks and paints a mark's text, skipping a mark that lacks text, a font
 * or a position.
 */
#include "Images/TextTool.h"

#include "Images/Annotation.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

QFont TextTool::fontOfSize(double size)
{
    QFont font;
    font.setWeight(QFont::Medium);
    // Qt rejects pixel sizes of 0 or less, so the rounded size stops at 1: 16.4 gives 16 and 0.2
    // gives 1.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

double TextTool::fontSize(const QFont& font)
{
    // pixelSize() is -1 for a font whose size was set in points.
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}

QVector<QPointF> TextTool::strokePoints(QPointF, QPointF, const QVector<QPointF>&) const
{
    return {};
}

void TextTool::draw(QPainter& painter, const Annotation& annotation) const
{
    if (!annotation.text || annotation.text->isEmpty() || !annotation.font
        || annotation.points.isEmpty())
        return;
    painter.save();
    painter.setFont(*annotation.font);
    painter.setPen(annotation.color);
    const QFontMetricsF metrics(*annotation.font, painter.device());
    // drawText() takes the baseline, so the ascent is added to bring the text's top to the point.
    painter.drawText(annotation.points[0] + QPointF(0, metrics.ascent()), *annotation.text);
    painter.restore();
}
