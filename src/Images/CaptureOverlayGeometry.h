#pragma once

#include <QColor>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <optional>

// The arithmetic of the capture overlay, in the overlay's own points (top
// left of its screen, y downwards): where the magnifier sits, what it
// samples, the selection and its label, the pixel under a point and the
// zoom limits.
class CaptureOverlayGeometry {
public:
    static constexpr double magnifierSize = 120;
    // Gap between the pointer and the magnifier's near edge.
    static constexpr double magnifierGap = 20;
    // A drag larger than this in both directions captures a region; a
    // smaller one picks a colour.
    static constexpr double captureThreshold = 5;
    // The selection is drawn once larger than this in both directions.
    static constexpr double drawThreshold = 2;
    static constexpr double minimumZoom = 1;
    static constexpr double maximumZoom = 20;
    static constexpr double defaultZoom = 8;

    // The magnifier's square for the pointer at `point`: right of and below
    // it, moved left of it near the right edge of `bounds` and above it
    // near the bottom edge.
    static QRectF magnifierRect(const QPointF& point, const QRectF& bounds);
    // The square of the screen the magnifier enlarges, centred on `point`.
    static QRectF sampleRect(const QPointF& point, double zoom);

    // The normalised rectangle between the press point and the pointer.
    static QRectF selectionRect(const QPointF& start, const QPointF& current);
    static bool isRegionCapture(const QRectF& selection);
    static bool isDrawn(const QRectF& selection);
    // "W x H" in whole points, truncated.
    static QString sizeLabel(const QSizeF& size);
    // The label's rounded box for a text of `textSize`: centred over the
    // selection, its bottom 6 points above the selection's top.
    static QRectF sizeLabelRect(const QRectF& selection, const QSizeF& textSize);
    // The colour readout's box under the magnifier for a text of `textSize`
    // (a text-high swatch and the text side by side).
    static QRectF readoutRect(const QRectF& magnifier, const QSizeF& textSize);

    // The pixel of a `pixels`-sized bitmap that covers `point` of a view of
    // `bounds` size; none outside the bitmap.
    static std::optional<QPoint> pixelIndex(const QPointF& point, const QSizeF& bounds, const QSize& pixels);
    // The pixels of a `pixels`-sized bitmap that cover `rect` of a view of
    // `bounds` size, edges rounded to the nearest pixel and kept inside the
    // bitmap; empty when nothing of it is covered.
    static QRect pixelRect(const QRectF& rect, const QSizeF& bounds, const QSize& pixels);
    // "#RRGGBB", upper case.
    static QString hexText(const QColor& color);

    // The zoom after a wheel turn of `angleDelta` (Qt's eighths of a degree;
    // the horizontal turn, negated, when there is no vertical one), within
    // the limits.
    static double zoomAfterWheel(double zoom, const QPoint& angleDelta);
    // The zoom after a pinch of `magnification`, within the limits.
    static double zoomAfterPinch(double zoom, double magnification);
};
