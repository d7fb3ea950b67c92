/*
 * Shows one image whose place is held by two scroll bar values and a magnification; the displayed
 * rectangle is worked out from them whenever it is needed. New images, zooming, panning and
 * resizing all go through layoutDocument(), which sets the bar ranges, then the values, then the
 * overlay's geometry. A zoom finds the document point under a viewport position and scrolls so
 * that it stays there. A left press starts a pan, which holds one application-wide override cursor
 * until endPanning() gives it back.
 */
#include "Images/ZoomView.h"

#include "Images/ZoomGeometry.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

ZoomView::ZoomView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // No background of its own: the pane behind shows around the image.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

void ZoomView::setImage(const QImage& image)
{
    m_image = image;
    // The image is already replaced here, so the old scroll values are limited against the new
    // image's size and the view keeps its place as far as that size allows.
    layoutDocument(visibleOrigin());
    viewport()->update();
}

QSizeF ZoomView::documentSize() const
{
    return m_image.isNull() ? QSizeF() : m_image.deviceIndependentSize();
}

QSizeF ZoomView::magnifiedSize() const
{
    return documentSize() * m_magnification;
}

void ZoomView::setMagnification(double value)
{
    setMagnification(value, QRectF(viewport()->rect()).center());
}

void ZoomView::setMagnification(double value, const QPointF& viewportPoint)
{
    const double limited = ZoomGeometry::clampMagnification(value, m_minMagnification, m_maxMagnification);
    // The anchor depends on the old magnification, so it is taken before m_magnification changes.
    // Going from 1 to 2 with the pointer at x 100 and offset 0 gives anchor 100, then offset 100 ×
    // 2 − 100 = 100.
    const QPointF anchor = ZoomGeometry::zoomAnchor(viewportPoint, visibleOrigin(), m_magnification);
    const bool changed = limited != m_magnification;
    m_magnification = limited;
    layoutDocument(ZoomGeometry::offsetKeeping(anchor, viewportPoint, m_magnification));
    viewport()->update();
    // Emitted last, so a connected slot finds the new magnification and layout in place; a request
    // clamped back to the present value emits nothing.
    if (changed)
        emit magnificationChanged(m_magnification);
}

void ZoomView::setMinMagnification(double value)
{
    m_minMagnification = value;
    // The other limit moves along, so the minimum never exceeds the maximum when the magnification
    // is clamped: a minimum of 12 lifts a maximum of 10 to 12.
    if (m_maxMagnification < value)
        m_maxMagnification = value;
    setMagnification(m_magnification);
}

void ZoomView::setMaxMagnification(double value)
{
    m_maxMagnification = value;
    if (m_minMagnification > value)
        m_minMagnification = value;
    setMagnification(m_magnification);
}

double ZoomView::fitMagnification() const
{
    // maximumViewportSize() is the viewport's size as if no scroll bars showed, so bars now
    // visible do not make the fit smaller.
    return ZoomGeometry::fitMagnification(documentSize(), maximumViewportSize());
}

void ZoomView::fitToView()
{
    const double fit = fitMagnification();
    // The minimum has to drop first: with a minimum of 1, a fit of 0.4 would be clamped up to 1.
    // Here the minimum becomes 0.2, and 0.4 is then accepted.
    setMinMagnification(0.5 * fit);
    setMagnification(fit);
}

QPointF ZoomView::visibleOrigin() const
{
    const QSizeF visible = viewport()->size();
    const QPointF proposed(horizontalScrollBar()->value(), verticalScrollBar()->value());
    // The bars start at 0 and cannot hold the negative origin of a centred image, so it is worked
    // out again here. An image 300 pixels wide in a viewport of 800 gives x -250, and imageRect()
    // then starts at 250.
    return ZoomGeometry::constrainOrigin(proposed, magnifiedSize(), visible);
}

QRectF ZoomView::imageRect() const
{
    return QRectF(-visibleOrigin(), magnifiedSize());
}

void ZoomView::layoutDocument(const QPointF& origin)
{
    const QSizeF size = magnifiedSize();
    // Scroll bars that appear or go with the new ranges change the viewport
    // later (Qt lays them out on a queued call); its resize lays out again.
    const QSize visible = viewport()->size();
    // Ranges come before values, because a scroll bar clamps setValue() to its present range. 1000
    // points at 1.5 in a viewport of 800 give 0 to 700; rounding up keeps a fractional last pixel
    // within reach.
    horizontalScrollBar()->setRange(0, std::max(0, int(std::ceil(size.width())) - visible.width()));
    verticalScrollBar()->setRange(0, std::max(0, int(std::ceil(size.height())) - visible.height()));
    horizontalScrollBar()->setPageStep(visible.width());
    verticalScrollBar()->setPageStep(visible.height());
    const QPointF constrained = ZoomGeometry::constrainOrigin(origin, size, QSizeF(visible));
    horizontalScrollBar()->setValue(int(std::lround(std::max(0.0, constrained.x()))));
    verticalScrollBar()->setValue(int(std::lround(std::max(0.0, constrained.y()))));
    // scrollContentsBy() runs only when a bar's value changes. A centred image can change size
    // with both bars staying at 0, so the overlay is placed here as well.
    placeOverlay();
}

void ZoomView::placeOverlay()
{
    if (m_overlay)
        m_overlay->setGeometry(imageRect().toAlignedRect());
}

void ZoomView::setOverlay(QWidget* overlay)
{
    if (m_overlay && m_overlay != overlay) {
        m_overlay->hide();
        // Without a parent the old overlay is no longer deleted along with the viewport.
        m_overlay->setParent(nullptr);
    }
    m_overlay = overlay;
    if (!overlay)
        return;
    overlay->setParent(viewport());
    placeOverlay();
    // setParent() hides a widget, so the overlay has to be shown again.
    overlay->show();
    overlay->raise();
}

void ZoomView::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(imageRect(), m_image);
}

void ZoomView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutDocument(visibleOrigin());
}

bool ZoomView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Resize)
        layoutDocument(visibleOrigin());
    return QAbstractScrollArea::viewportEvent(event);
}

void ZoomView::scrollContentsBy(int, int)
{
    placeOverlay();
    viewport()->update();
}

ZoomView::~ZoomView()
{
    endPanning();
}

void ZoomView::hideEvent(QHideEvent* event)
{
    endPanning();
    QAbstractScrollArea::hideEvent(event);
}

void ZoomView::endPanning()
{
    // Override cursors form a stack, so a restore without a matching set could remove a cursor
    // that other code had put there.
    if (!m_isPanning)
        return;
    m_isPanning = false;
    QGuiApplication::restoreOverrideCursor();
}

void ZoomView::mousePressEvent(QMouseEvent* event)
{
    if (m_annotationActive && event->button() == Qt::LeftButton) {
        // Beside the picture while drawing: nothing to draw on, but this is
        // still the picture's area, not the window's background, so the
        // press must not reach the window and start moving it.
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // A second left press during a pan must not push another cursor, as endPanning() removes just
    // one.
    if (!m_isPanning)
        QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
    m_isPanning = true;
    m_panOrigin = event->scenePosition();
    event->accept();
}

void ZoomView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_annotationActive || !m_isPanning) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    // The pointer's movement in window pixels moves the view by as many
    // pixels, whatever the magnification: the image follows the pointer.
    const QPointF delta = event->scenePosition() - m_panOrigin;
    m_panOrigin = event->scenePosition();
    // The start point was moved up to this event, so delta covers only the latest step. A step of
    // 10 pixels to the right lowers the origin by 10, and layoutDocument() stops it at the image's
    // edges.
    layoutDocument(visibleOrigin() - delta);
    event->accept();
}

void ZoomView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_annotationActive || event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    endPanning();
    event->accept();
}

void ZoomView::wheelEvent(QWheelEvent* event)
{
    // An event without a pixel delta counts as a notched wheel, which zooms with or without Alt.
    const bool precise = !event->pixelDelta().isNull();
    const bool altHeld = event->modifiers().testFlag(Qt::AltModifier);
    const QPoint raw = precise ? event->pixelDelta() : event->angleDelta();
    // X11 delivers Alt+wheel on the horizontal axis.
    const double delta = (altHeld && raw.y() == 0) ? raw.x() : raw.y();
    const std::optional<double> step = ZoomGeometry::zoomStep(delta, precise, altHeld);
    if (!step) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    // The step is added, not multiplied: one notch takes 1.0 to 1.05 and 2.0 to 2.05.
    setMagnification(m_magnification + *step, event->position());
    event->accept();
}
