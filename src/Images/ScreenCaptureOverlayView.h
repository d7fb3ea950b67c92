#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <optional>

class QPainter;

// The content of one capture overlay: its screen's still snapshot dimmed,
// a crosshair cursor, a magnifier with the colour under the pointer, and the
// rectangle being dragged, shown undimmed with its size. X11 without a
// compositor has no see-through windows, so the view paints the snapshot
// itself. A drag larger than 5 points both ways hands its rectangle on in
// global coordinates; anything smaller copies the colour under the press
// point as "#RRGGBB" and ends the capture. Main thread only.
class ScreenCaptureOverlayView : public QWidget {
    Q_OBJECT
public:
    explicit ScreenCaptureOverlayView(QWidget* parent = nullptr);

    // The selected rectangle, in global coordinates.
    std::function<void(const QRectF& rect)> onSelectionComplete;
    std::function<void()> onCancel;
    // This screen when the capture began, at the screen's pixel ratio; its
    // size in points is the view's. Null: no magnifier, no colour pick.
    QImage screenSnapshot;
    std::optional<QPointF> selectionStart;
    std::optional<QRectF> selectionRect;
    bool isSelecting = false;
    // Where the magnifier is drawn; none hides it.
    std::optional<QPointF> currentMouseLocation;
    double zoomFactor;

    void drawMagnifier(QPainter& painter, const QPointF& point);
    // The snapshot's colour under `point`; none without a snapshot or
    // outside it.
    std::optional<QColor> pixelColor(const QPointF& point) const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void drawSelection(QPainter& painter, const QRectF& selection);
    // The snapshot's part under `rect` of the view, painted into `target`.
    void drawSnapshot(QPainter& painter, const QRectF& target, const QRectF& rect) const;
};
