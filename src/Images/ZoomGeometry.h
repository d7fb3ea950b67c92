#pragma once

#include <QPointF>
#include <QSizeF>
#include <optional>

// The arithmetic of the zoomable preview, free of widgets so it can be
// checked by tables. Offsets are in viewport pixels of the magnified
// document (what the scroll bars hold); document sizes are in points.
class ZoomGeometry {
public:
    // Zoom per notch of a mouse wheel (120 units of angleDelta) and per pixel
    // of a precise (touchpad) delta.
    static constexpr double wheelNotchStep = 0.05;
    static constexpr double preciseStep = 0.01;
    static constexpr int angleUnitsPerNotch = 120;
    // Never reached by the limits in use; keeps a zoom of 0 (or a fit into
    // an empty window) from dividing by zero.
    static constexpr double smallestMagnification = 1e-6;

    // The change of magnification a wheel event asks for, or nothing when
    // the event scrolls instead (precise deltas without Alt). `delta` is the
    // vertical delta: angle units for a wheel, pixels for precise deltas.
    static std::optional<double> zoomStep(double delta, bool precise, bool altHeld);

    // `value` within [minimum, maximum], and above zero whatever the limits.
    static double clampMagnification(double value, double minimum, double maximum);

    // The document point under `pointer` (viewport coordinates) when the
    // view is scrolled to `offset` at `magnification`.
    static QPointF zoomAnchor(const QPointF& pointer, const QPointF& offset, double magnification);
    // The offset that puts document point `anchor` back under `pointer` at
    // `magnification`, before the offset is constrained.
    static QPointF offsetKeeping(const QPointF& anchor, const QPointF& pointer, double magnification);

    // One axis of the visible origin: a document smaller than the visible
    // extent is centred (the origin becomes negative), a larger one keeps
    // `proposed` within its scrollable range.
    static double constrainOrigin(double proposed, double documentExtent, double visibleExtent);
    static QPointF constrainOrigin(const QPointF& proposed, const QSizeF& document, const QSizeF& visible);

    // The magnification that fits `image` into `content`, never above 1.
    // An empty image needs no fitting (1); an empty content area gives 0.
    static double fitMagnification(const QSizeF& image, const QSizeF& content);
};
