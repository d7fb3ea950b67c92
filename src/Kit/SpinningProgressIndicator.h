#pragma once

#include <QTimer>
#include <QWidget>

// A small busy indicator: twelve spokes turning while it animates, nothing
// drawn when stopped. Drawn as vectors at paint time, so it is crisp at any
// size and device-pixel ratio.
class SpinningProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit SpinningProgressIndicator(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }

    // Milliseconds between two steps of the turn.
    static constexpr int stepInterval = 80;
    static constexpr int spokeCount = 12;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};
