#include "Kit/WindowDragGesture.h"

void WindowDragGesture::press(QPoint globalPosition)
{
    m_pressed = true;
    m_pressPosition = globalPosition;
}

bool WindowDragGesture::move(QPoint globalPosition, Qt::MouseButtons buttons)
{
    if (!m_pressed)
        return false;
    // A release the window never saw (taken by a popup, say) ends the press.
    if (!(buttons & Qt::LeftButton)) {
        m_pressed = false;
        return false;
    }
    if ((globalPosition - m_pressPosition).manhattanLength() < m_dragDistance)
        return false;
    m_pressed = false;
    return true;
}
