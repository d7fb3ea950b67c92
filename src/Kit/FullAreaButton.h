#pragma once

#include <QPushButton>

// A button that acts at once on a left mouse press anywhere in its bounds:
// no press tracking, no pressed look, and the pointing-hand cursor over it.
class FullAreaButton : public QPushButton {
    Q_OBJECT
public:
    explicit FullAreaButton(QWidget* parent = nullptr);
    explicit FullAreaButton(const QString& text, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
