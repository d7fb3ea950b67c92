#pragma once

#include <QPoint>
#include <Qt>

// When a press on a window's background becomes a move of the window: only
// once the pointer has gone past the drag distance with the button still
// held. A click, however quick (a touchpad tap sends press and release at
// once), moves nothing; the window manager is asked to move the window
// while the button is down, never after it came up, when its move would
// follow the pointer until the next click. Plain logic: the window feeds it
// its mouse events.
class WindowDragGesture {
public:
    // `dragDistance`: QApplication::startDragDistance() in the window.
    explicit WindowDragGesture(int dragDistance) : m_dragDistance(dragDistance) {}

    // The left button went down on the background at `globalPosition`.
    void press(QPoint globalPosition);
    // The pointer is at `globalPosition` with `buttons` held. True once, for
    // the move that should start the window's move.
    bool move(QPoint globalPosition, Qt::MouseButtons buttons);
    // The button came up, or the window lost the pointer.
    void release() { m_pressed = false; }

    bool isPressed() const { return m_pressed; }

private:
    int m_dragDistance;
    bool m_pressed = false;
    QPoint m_pressPosition;
};
