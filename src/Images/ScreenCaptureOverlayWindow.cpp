#include "ScreenCaptureOverlayWindow.h"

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
