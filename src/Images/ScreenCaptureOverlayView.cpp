/*
 * Paints a still snapshot of the screen, dimmed, with a magnifier at the pointer, and lets the
 * user drag out a region or click to pick a colour. The mouse, wheel and pinch handlers record the
 * pointer, selection and zoom and ask for a repaint; paintEvent draws from that state alone.
 * Releasing the left button decides the outcome: a selection that counts as a region goes to
 * onSelectionComplete in global coordinates, anything less copies the colour under the press point
 * and calls onCancel. Without a snapshot the view is black and no colour can be picked.
 */
#include "ScreenCaptureOverlayView.h"

#include "Images/CaptureOverlayGeometry.h"
#include "Logging/Logger.h"
#include "Platform/KeyCodes.h"
#include "Platform/Pasteboard.h"

#include <QCursor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

namespace {
constexpr quint16 escapeKeyCode = 53;
const QColor dimming(0, 0, 0, qRound(0.3 * 255));
const QColor labelBackground(0, 0, 0, qRound(0.7 * 255));
constexpr double labelRadius = 4;
constexpr double swatchRadius = 2;
constexpr double readoutPadding = 4;

// The fixed-pitch font gives the digits of the colour readout equal widths, so the text does not
// jitter as the pointer moves.
QFont mediumFont(double pointSize, bool fixedPitch)
{
    QFont font = fixedPitch ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Medium);
    return font;
}
} // namespace

ScreenCaptureOverlayView::ScreenCaptureOverlayView(QWidget* parent)
    : QWidget(parent), zoomFactor(CaptureOverlayGeometry::defaultZoom)
{
    // Without tracking, moves arrive only while a button is held, and the magnifier could not
    // follow a hovering pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    // Qt then skips clearing the background, so paintEvent has to cover the whole view on every
    // path, which its snapshot or black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Empty without a snapshot or when the point maps to no pixel; the magnifier then leaves out its
// readout and a click copies nothing.
std::optional<QColor> ScreenCaptureOverlayView::pixelColor(const QPointF& point) const
{
    if (screenSnapshot.isNull())
        return std::nullopt;
    const std::optional<QPoint> pixel = CaptureOverlayGeometry::pixelIndex(point, size(), screenSnapshot.size());
    if (!pixel)
        return std::nullopt;
    return screenSnapshot.pixelColor(*pixel).toRgb();
}

void ScreenCaptureOverlayView::drawSnapshot(QPainter& painter, const QRectF& target, const QRectF& rect) const
{
    // Points to the snapshot's pixels, whatever its ratio to the view.
    const double scaleX = screenSnapshot.width() / double(qMax(1, width()));
    const double scaleY = screenSnapshot.height() / double(qMax(1, height()));
    // With a view 1000 wide and a snapshot 2000 wide, scaleX is 2: a rect at x 100, 50 wide, reads
    // pixels 200 to 300. The qMax above avoids dividing by zero in a view without size.
    const QRectF source(rect.x() * scaleX, rect.y() * scaleY, rect.width() * scaleX, rect.height() * scaleY);
    painter.drawImage(target, screenSnapshot, source);
}

void ScreenCaptureOverlayView::drawMagnifier(QPainter& painter, const QPointF& point)
{
    if (screenSnapshot.isNull())
        return;
    const QRectF magnifier = CaptureOverlayGeometry::magnifierRect(point, rect());

    // The saved state keeps the circular clip to the picture and its cross lines; the ring and
    // readout that follow are drawn unclipped.
    painter.save();
    QPainterPath circle;
    circle.addEllipse(magnifier);
    painter.setClipPath(circle);
    // Black stays visible where the sampled area reaches past the edge of the snapshot.
    painter.fillRect(magnifier, Qt::black);
    drawSnapshot(painter, magnifier, CaptureOverlayGeometry::sampleRect(point, zoomFactor));
    painter.setPen(QPen(QColor(255, 255, 255, qRound(0.5 * 255)), 0.5));
    painter.drawLine(QPointF(magnifier.left(), magnifier.center().y()), QPointF(magnifier.right(), magnifier.center().y()));
    painter.drawLine(QPointF(magnifier.center().x(), magnifier.top()), QPointF(magnifier.center().x(), magnifier.bottom()));
    painter.restore();

    painter.setPen(QPen(Qt::white, 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by half the pen width of 2, so the ring's outer edge lies on the magnifier's bounds.
    painter.drawEllipse(magnifier.adjusted(1, 1, -1, -1));

    const std::optional<QColor> color = pixelColor(point);
    if (!color)
        return;
    const QString text = CaptureOverlayGeometry::hexText(*color);
    const QFont font = mediumFont(11, true);
    const QFontMetricsF metrics(font);
    const QSizeF textSize(metrics.horizontalAdvance(text), metrics.height());
    const QRectF background = CaptureOverlayGeometry::readoutRect(magnifier, textSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(labelBackground);
    painter.drawRoundedRect(background, labelRadius, labelRadius);
    // A square as high as the text. With text 14 high, the swatch starts 4 from the left edge and
    // the text at 4 + 14 + 4 = 22.
    const QRectF swatch(background.left() + readoutPadding, background.center().y() - textSize.height() / 2,
                        textSize.height(), textSize.height());
    painter.setBrush(*color);
    painter.drawRoundedRect(swatch, swatchRadius, swatchRadius);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(swatch.right() + readoutPadding, swatch.top(), textSize.width(), textSize.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text);
}

void ScreenCaptureOverlayView::drawSelection(QPainter& painter, const QRectF& selection)
{
    // The selected part shows the screen as it is: the snapshot, undimmed,
    // over anything of the magnifier drawn there.
    if (!screenSnapshot.isNull())
        drawSnapshot(painter, selection, selection);
    else
        painter.fillRect(selection, Qt::black);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(selection);

    const QString text = CaptureOverlayGeometry::sizeLabel(selection.size());
    const QFont font = mediumFont(12, false);
    const QFontMetricsF metrics(font);
    const QRectF background =
        CaptureOverlayGeometry::sizeLabelRect(selection, QSizeF(metrics.horizontalAdvance(text), metrics.height()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(labelBackground);
    painter.drawRoundedRect(background, labelRadius, labelRadius);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(background, Qt::AlignCenter, text);
}

// The order of the layers matters: the dimming covers the snapshot but not the magnifier, and the
// selection comes last so that it hides both.
void ScreenCaptureOverlayView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Smoothing would blend neighbouring pixels in the magnifier; without it each enlarged pixel
    // keeps its own colour.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (!screenSnapshot.isNull())
        drawSnapshot(painter, rect(), rect());
    else
        painter.fillRect(rect(), Qt::black);
    painter.fillRect(rect(), dimming);
    if (currentMouseLocation)
        drawMagnifier(painter, *currentMouseLocation);
    if (selectionRect && CaptureOverlayGeometry::isDrawn(*selectionRect))
        drawSelection(painter, *selectionRect);
}

void ScreenCaptureOverlayView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // No move event comes until the pointer moves, so its position is asked for here to show the
    // magnifier at once.
    currentMouseLocation = QPointF(mapFromGlobal(QCursor::pos()));
    update();
}

void ScreenCaptureOverlayView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF point = event->position();
    if (isSelecting && selectionStart)
        selectionRect = CaptureOverlayGeometry::selectionRect(*selectionStart, point);
    currentMouseLocation = point;
    update();
}

void ScreenCaptureOverlayView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF point = event->position();
    selectionStart = point;
    // An empty rectangle replaces any earlier selection, so a click without a move still has one
    // to test on release.
    selectionRect = QRectF(point, QSizeF(0, 0));
    isSelecting = true;
    currentMouseLocation = point;
    update();
}

void ScreenCaptureOverlayView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    isSelecting = false;
    // Hides the magnifier until the next move or press sets the location again.
    currentMouseLocation.reset();
    if (selectionRect && CaptureOverlayGeometry::isRegionCapture(*selectionRect)) {
        // The offset is the view's origin on the desktop: for a view at (1920, 0), a selection at
        // (100, 50) becomes (2020, 50).
        const QRectF global = selectionRect->translated(QPointF(mapToGlobal(QPoint(0, 0))));
        update();
        if (onSelectionComplete)
            onSelectionComplete(global);
        return;
    }
    // The colour comes from where the button went down, even if the pointer drifted a little
    // before the release.
    if (selectionStart) {
        if (const std::optional<QColor> color = pixelColor(*selectionStart)) {
            // Straight to the clipboard, not through the history: the
            // clipboard poll takes it in like any other program's copy.
            Pasteboard& pasteboard = Pasteboard::general();
            pasteboard.clearContents();
            pasteboard.writeString(CaptureOverlayGeometry::hexText(*color));
            // A picked colour also ends through onCancel, as there is no region to hand over. The
            // callback returns to code that still uses members, so it must not destroy the view
            // directly. If no colour was found, it is not called and the user can try again.
            if (onCancel)
                onCancel();
        }
    }
    selectionRect.reset();
    update();
}

void ScreenCaptureOverlayView::wheelEvent(QWheelEvent* event)
{
    zoomFactor = CaptureOverlayGeometry::zoomAfterWheel(zoomFactor, event->angleDelta());
    update();
}

// Pinches arrive as native gestures, for which QWidget has no handler of its own to override.
// Everything else must reach the base class, which dispatches to the paint, mouse and key handlers
// here.
bool ScreenCaptureOverlayView::event(QEvent* event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            zoomFactor = CaptureOverlayGeometry::zoomAfterPinch(zoomFactor, gesture->value());
            update();
            return true;
        }
    }
    return QWidget::event(event);
}

void ScreenCaptureOverlayView::keyPressEvent(QKeyEvent* event)
{
    const std::optional<quint16> keyCode = KeyCodes::virtualKeyCode(*event);
    LOG("ScreenCaptureOverlayView.keyDown: keyCode=" + (keyCode ? QString::number(*keyCode) : QStringLiteral("none")));
    // A key without a code leaves the optional empty, which never equals the Escape code.
    if (keyCode == escapeKeyCode) {
        LOG("ScreenCaptureOverlayView: ESC pressed, calling onCancel");
        if (onCancel)
            onCancel();
    }
    // Every other key stops here.
    event->accept();
}
