/*
 * Turns pointer places, drags and zoom gestures into rectangles, pixels and text, with no state
 * between calls. The selection tests and the label box expect a rectangle with positive sides, as
 * selectionRect returns; readoutRect builds on the magnifier's square. Both zoom functions end in
 * clampZoom, which keeps sampleRect's divisor at 1 or more.
 */
#include "CaptureOverlayGeometry.h"

#include <algorithm>
#include <cmath>

namespace {
// A wheel notch: 15 degrees in eighths of a degree; the other platform
// reports it as a delta of one.
constexpr double wheelNotch = 120;
// In steps of magnification, not a factor: a notch changes zoom 2 and zoom 20 by the same 0.5.
constexpr double zoomPerNotch = 0.5;
constexpr double labelGap = 6;
constexpr double labelPaddingX = 12;
constexpr double labelPaddingY = 6;
constexpr double readoutGap = 4;
constexpr double readoutPadding = 4;

double clampZoom(double zoom)
{
    return std::clamp(zoom, CaptureOverlayGeometry::minimumZoom, CaptureOverlayGeometry::maximumZoom);
}
} // namespace

QRectF CaptureOverlayGeometry::magnifierRect(const QPointF& point, const QRectF& bounds)
{
    // Reach is 20 + 120 = 140. With a right bound of 1000, a pointer at x 870 would need 1010, so
    // the square starts at 730 and ends at 850, again 20 from the pointer. Each axis flips by
    // itself.
    const double reach = magnifierGap + magnifierSize;
    const double left = point.x() + reach > bounds.right() ? point.x() - reach : point.x() + magnifierGap;
    const double top = point.y() + reach > bounds.bottom() ? point.y() - reach : point.y() + magnifierGap;
    return {left, top, magnifierSize, magnifierSize};
}

QRectF CaptureOverlayGeometry::sampleRect(const QPointF& point, double zoom)
{
    // At zoom 8 the side is 120 / 8 = 15 points; a higher zoom samples less. The zoom must not be
    // 0.
    const double side = magnifierSize / zoom;
    return {point.x() - side / 2, point.y() - side / 2, side, side};
}

QRectF CaptureOverlayGeometry::selectionRect(const QPointF& start, const QPointF& current)
{
    return {std::min(start.x(), current.x()), std::min(start.y(), current.y()), std::abs(current.x() - start.x()),
            std::abs(current.y() - start.y())};
}

bool CaptureOverlayGeometry::isRegionCapture(const QRectF& selection)
{
    // Both sides must exceed the threshold: a drag of 200 by 5 is still no region.
    return selection.width() > captureThreshold && selection.height() > captureThreshold;
}

bool CaptureOverlayGeometry::isDrawn(const QRectF& selection)
{
    return selection.width() > drawThreshold && selection.height() > drawThreshold;
}

QString CaptureOverlayGeometry::sizeLabel(const QSizeF& size)
{
    return QStringLiteral("%1 x %2").arg(qint64(size.width())).arg(qint64(size.height()));
}

QRectF CaptureOverlayGeometry::sizeLabelRect(const QRectF& selection, const QSizeF& textSize)
{
    const double width = textSize.width() + labelPaddingX;
    // A text 14 high gives a box 20 high; for a selection top of 100 it spans 74 to 94.
    const double height = textSize.height() + labelPaddingY;
    return {selection.center().x() - width / 2, selection.top() - labelGap - height, width, height};
}

QRectF CaptureOverlayGeometry::readoutRect(const QRectF& magnifier, const QSizeF& textSize)
{
    // The first text height is the square swatch's width: a 50 by 12 text needs 12 + 4 + 50 + 8 =
    // 74.
    const double width = textSize.height() + readoutPadding + textSize.width() + 2 * readoutPadding;
    const double height = textSize.height() + 2 * readoutPadding;
    return {magnifier.center().x() - width / 2, magnifier.bottom() + readoutGap, width, height};
}

std::optional<QPoint> CaptureOverlayGeometry::pixelIndex(const QPointF& point, const QSizeF& bounds, const QSize& pixels)
{
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return std::nullopt;
    // Rows count from the top, as the view's y does: the pixel under the
    // point, with no flip.
    const double x = std::floor(point.x() * pixels.width() / bounds.width());
    const double y = std::floor(point.y() * pixels.height() / bounds.height());
    // Floor turns -0.3 into -1, which is refused here; a plain int cast would make it pixel 0. A
    // point exactly on the right or bottom edge is outside too.
    if (x < 0 || y < 0 || x >= pixels.width() || y >= pixels.height())
        return std::nullopt;
    return QPoint(int(x), int(y));
}

QRect CaptureOverlayGeometry::pixelRect(const QRectF& rect, const QSizeF& bounds, const QSize& pixels)
{
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return {};
    const double scaleX = pixels.width() / bounds.width();
    const double scaleY = pixels.height() / bounds.height();
    const QRectF normalised = rect.normalized();
    // QRect's second corner is inclusive, hence the -1: edges at 20.4 and 30.6 round to 20 and 31,
    // giving pixels 20 to 30. Rounding edges rather than sizes lets adjoining rectangles meet
    // without gap or overlap.
    const QRect scaled(QPoint(qRound(normalised.left() * scaleX), qRound(normalised.top() * scaleY)),
                       QPoint(qRound(normalised.right() * scaleX) - 1, qRound(normalised.bottom() * scaleY) - 1));
    return scaled.intersected(QRect(QPoint(0, 0), pixels));
}

QString CaptureOverlayGeometry::hexText(const QColor& color)
{
    // Alpha is dropped, and each channel is padded to two digits: 10, 200, 5 gives "#0AC805".
    const QColor rgb = color.toRgb();
    return QStringLiteral("#%1%2%3")
        .arg(rgb.red(), 2, 16, QLatin1Char('0'))
        .arg(rgb.green(), 2, 16, QLatin1Char('0'))
        .arg(rgb.blue(), 2, 16, QLatin1Char('0'))
        .toUpper();
}

double CaptureOverlayGeometry::zoomAfterWheel(double zoom, const QPoint& angleDelta)
{
    // A positive delta zooms out: 120 takes zoom 8 to 7.5. Smaller deltas count in proportion, so
    // 30 takes off 0.125.
    const double delta = angleDelta.y() != 0 ? angleDelta.y() : -angleDelta.x();
    return clampZoom(zoom - zoomPerNotch * delta / wheelNotch);
}

double CaptureOverlayGeometry::zoomAfterPinch(double zoom, double magnification)
{
    // Relative to the present zoom: 0.25 takes 8 to 10. A magnification of -1 or less ends at the
    // minimum.
    return clampZoom(zoom * (1 + magnification));
}
