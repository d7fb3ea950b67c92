#include "ScreenCaptureOverlayWindow.h"

#include "Images/CaptureOverlayGeometry.h"
#include "Images/ScreenCaptureManager.h"
#include "Images/ScreenCaptureOverlayView.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/KeyCodes.h"
#include "Platform/ScreenGrabber.h"

#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr quint16 escapeKeyCode = 53;
}

ScreenCaptureOverlayWindow::ScreenCaptureOverlayWindow(QScreen* screen, std::function<void()> hideAllOverlays)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint),
      m_screen(screen),
      m_hideAllOverlays(std::move(hideAllOverlays))
{
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    m_view = new ScreenCaptureOverlayView(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    QPointer<ScreenCaptureOverlayWindow> self(this);
    m_view->onSelectionComplete = [self](const QRectF& rect) {
        if (self)
            self->captureRegion(rect, self->m_screen);
    };
    m_view->onCancel = [self] {
        if (self && self->onCancel)
            self->onCancel();
    };
    m_view->setFocus();
}

void ScreenCaptureOverlayWindow::captureRegion(const QRectF& rect, QScreen*)
{
    // The overlay paints its screen's snapshot (an X11 window without a
    // compositor cannot be see-through), so the selection showed that
    // snapshot: the picture is cut from it. Read afresh, the screen would
    // hold whatever the other programs had repainted by then of what the
    // overlays covered.
    const QImage& snapshot = m_view->screenSnapshot;
    if (!snapshot.isNull()) {
        const QRectF local = rect.translated(-QPointF(m_view->mapToGlobal(QPoint(0, 0))));
        const QRect pixels = CaptureOverlayGeometry::pixelRect(local, m_view->size(), snapshot.size());
        if (!pixels.isEmpty()) {
            QImage image = snapshot.copy(pixels);
            image.setDevicePixelRatio(snapshot.devicePixelRatio());
            if (onCaptureComplete)
                onCaptureComplete(image);
            return;
        }
    }
    // No snapshot of this screen: the screen as it is once the overlays are
    // gone.
    if (m_hideAllOverlays)
        m_hideAllOverlays();
    // The hidden overlays must be gone from the screen, and the windows
    // under them repainted, before it is read: the server has unmapped them
    // once a round trip is back; the delay gives the other programs their
    // turn to repaint.
    ScreenGrabber::syncWithServer();
    QPointer<ScreenCaptureOverlayWindow> self(this);
    const QRect area = rect.toRect();
    QTimer::singleShot(captureDelayIntervalMs, this, [self, area] {
        if (!self)
            return;
        const QImage image = ScreenGrabber::grab(area);
        if (image.isNull()) {
            Dispatch::mainAsync([self] {
                if (self)
                    self->showCaptureFailedAlert();
            });
            return;
        }
        if (self->onCaptureComplete)
            self->onCaptureComplete(image);
    });
}

void ScreenCaptureOverlayWindow::showCaptureFailedAlert()
{
    // The alert outlives this window: the capture's end releases it.
    if (onCancel)
        onCancel();
    ScreenCaptureManager::showScreenCaptureAlert(
        QStringLiteral("The screen could not be read, so no screenshot was taken. Please try again."));
}

void ScreenCaptureOverlayWindow::keyPressEvent(QKeyEvent* event)
{
    if (KeyCodes::virtualKeyCode(*event) == escapeKeyCode) {
        LOG("ScreenCaptureOverlayWindow.cancelOperation — ESC at window level");
        if (onCancel)
            onCancel();
        return;
    }
    QWidget::keyPressEvent(event);
}
