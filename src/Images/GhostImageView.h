#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <optional>

// Draws the ghost image at its alpha and reports mouse drags; without an
// image it draws nothing and serves as the palette's grip.
class GhostImageView : public QWidget {
public:
    explicit GhostImageView(QWidget* parent = nullptr);

    QImage image;
    // Called for every drag step with the pointer's movement in points.
    std::function<void(qreal dx, qreal dy)> onDrag;
    bool isDraggable = true;
    // The pointer's global place at the last press or drag step.
    std::optional<QPointF> dragOrigin;

    // The image's alpha: the ghost's translucency.
    qreal alpha = 1.0;
    // A 1-point accent border (click-through).
    bool showsBorder = false;
    // Without a compositing manager the window cannot show what lies
    // beneath it: the screen as it was before the ghost appeared, in global
    // coordinates, painted under the image.
    QImage backdrop;
    QPoint backdropOrigin;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
