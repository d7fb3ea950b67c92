/*
 * Stateless arithmetic built on one relation: offset = document point × magnification − pointer
 * position. zoomAnchor() solves it for the point at the old magnification, and offsetKeeping()
 * solves it for the offset at the new one. constrainOrigin() then limits that offset to what can
 * be shown.
 */
#include "Images/ZoomGeometry.h"

#include <algorithm>
#include <cmath>

std::optional<double> ZoomGeometry::zoomStep(double delta, bool precise, bool altHeld)
{
    if (precise && !altHeld)
        return std::nullopt;
    if (precise)
        return delta * preciseStep;
    // A full notch of 120 gives 0.05, a half notch of 60 gives 0.025.
    return delta / angleUnitsPerNotch * wheelNotchStep;
}

double ZoomGeometry::clampMagnification(double value, double minimum, double maximum)
{
    // NaN would pass through std::max and std::min below and end as smallestMagnification instead
    // of the minimum.
    if (std::isnan(value))
        value = minimum;
    const double limited = std::min(std::max(value, minimum), maximum);
    return std::isfinite(limited) ? std::max(limited, smallestMagnification) : smallestMagnification;
}

QPointF ZoomGeometry::zoomAnchor(const QPointF& pointer, const QPointF& offset, double magnification)
{
    return (pointer + offset) / magnification;
}

QPointF ZoomGeometry::offsetKeeping(const QPointF& anchor, const QPointF& pointer, double magnification)
{
    return anchor * magnification - pointer;
}

double ZoomGeometry::constrainOrigin(double proposed, double documentExtent, double visibleExtent)
{
    // A document of 300 in a visible 800 gives -250. Leaving here also keeps std::clamp's upper
    // bound from falling below 0, which would be undefined behaviour.
    if (visibleExtent > documentExtent)
        return (documentExtent - visibleExtent) * 0.5;
    return std::clamp(proposed, 0.0, documentExtent - visibleExtent);
}

QPointF ZoomGeometry::constrainOrigin(const QPointF& proposed, const QSizeF& document, const QSizeF& visible)
{
    return {constrainOrigin(proposed.x(), document.width(), visible.width()),
            constrainOrigin(proposed.y(), document.height(), visible.height())};
}

double ZoomGeometry::fitMagnification(const QSizeF& image, const QSizeF& content)
{
    if (image.width() <= 0 || image.height() <= 0)
        return 1.0;
    // The tighter axis decides: 2000 × 1000 in 800 × 600 gives min(0.6, 0.4) = 0.4.
    const double fit = std::min(content.height() / image.height(), content.width() / image.width());
    return std::clamp(fit, 0.0, 1.0);
}
