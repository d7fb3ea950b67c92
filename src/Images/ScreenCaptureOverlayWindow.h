#pragma once

#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <functional>

class ScreenCaptureOverlayView;

// One screen's overlay during a region capture: a frameless window that
// bypasses the window manager, stays on top and covers exactly its screen,
// with a ScreenCaptureOverlayView as its content. A selected rectangle is
// cut from the snapshot the overlay shows (read from the screen once every
// overlay is hidden when there is none).
class ScreenCaptureOverlayWindow : public QWidget {
    Q_OBJECT
public:
    // `hideAllOverlays` hides every overlay of the capture (the capture
    // manager's), before the screen is read.
    ScreenCaptureOverlayWindow(QScreen* screen, std::function<void()> hideAllOverlays);

    std::function<void(const QImage& image)> onCaptureComplete;
    std::function<void()> onCancel;

    ScreenCaptureOverlayView* overlayView() const { return m_view; }

    // The picture of `rect` (global coordinates) as the overlay showed it:
    // cut from the screen's snapshot. Without a snapshot, hides every
    // overlay, waits for the windows beneath to show again, then reads the
    // rectangle from the screen.
    virtual void captureRegion(const QRectF& rect, QScreen* screen);
    // Ends the capture, then says that the screen could not be read.
    void showCaptureFailedAlert();

    // How long the screen is left to repaint after the overlays are hidden;
    // tests shorten it.
    static constexpr int captureDelayMs = 50;
    int captureDelayIntervalMs = captureDelayMs;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<QScreen> m_screen;
    std::function<void()> m_hideAllOverlays;
    ScreenCaptureOverlayView* m_view = nullptr;
};
