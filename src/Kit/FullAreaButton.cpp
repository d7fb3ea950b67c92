#include "Kit/FullAreaButton.h"

#include <QMouseEvent>

FullAreaButton::FullAreaButton(QWidget* parent)
    : FullAreaButton(QString(), parent)
{
}

FullAreaButton::FullAreaButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
{
    setCursor(Qt::PointingHandCursor);
}

void FullAreaButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QPushButton::mousePressEvent(event);
        return;
    }
    event->accept();
    // click() would show the button down for a moment; the action goes out
    // the way a completed click sends it, without the look.
    if (isCheckable())
        setChecked(!isChecked());
    emit clicked(isChecked());
}

void FullAreaButton::mouseMoveEvent(QMouseEvent* event)
{
    // Nothing is tracked after the press.
    if (event->buttons() & Qt::LeftButton)
        event->accept();
    else
        QPushButton::mouseMoveEvent(event);
}

void FullAreaButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QPushButton::mouseReleaseEvent(event);
}
