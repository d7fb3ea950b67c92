#pragma once

#include <QColor>
#include <QPointF>
#include <QVector>

#include <optional>

class QPainter;
struct Annotation;

// One kind of mark the annotation layer can draw. Each kind is a small
// stateless class behind this interface; the layer asks the tool of the
// current kind which points a drag keeps and how a mark is painted.
//
// Points are in the drawing's own coordinates (Qt's: origin top left,
// y downwards). The arrow head is symmetric about its shaft, so nothing
// needs flipping.
class AnnotationTool {
public:
    // The raw values are the tags of the owner's tool buttons.
    enum class Kind : int { arrow = 0, rectangle = 1, freehand = 2, text = 3 };

    // The kind with that raw value; none outside 0 to 3 (owners then use arrow).
    static std::optional<Kind> kindFromRawValue(int rawValue);
    // The one shared tool of a kind.
    static const AnnotationTool& of(Kind kind);

    virtual ~AnnotationTool() = default;

    virtual Kind kind() const = 0;

    // Whether a press starts a drag (every kind but text, which opens a field).
    virtual bool drawsByDragging() const { return true; }

    // The points a mark keeps from a drag from `start` to `current` with the
    // samples taken along it: by default the two ends.
    virtual QVector<QPointF> strokePoints(QPointF start, QPointF current,
                                          const QVector<QPointF>& samples) const;

    // Paints a mark in its colour; a mark with too few points (or a text
    // mark without text or font) paints nothing.
    virtual void draw(QPainter& painter, const Annotation& annotation) const = 0;

protected:
    AnnotationTool() = default;
};
