/*
 * Lays out one content widget edge to edge in a frameless window and reports size changes by
 * signal.
 */
#include "KeyableWindow.h"

#include <QEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

KeyableWindow::KeyableWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setContentWidget(new QWidget(this));
}

// Takes ownership through the layout, which reparents the widget. Passing the current content
// again would delete it before it is added.
void KeyableWindow::setContentWidget(QWidget* content)
{
    delete m_content;
    m_content = content;
    layout()->addWidget(content);
}

bool KeyableWindow::event(QEvent* event)
{
    return QWidget::event(event);
}

void KeyableWindow::keyPressEvent(QKeyEvent* event)
{
    QWidget::keyPressEvent(event);
}

void KeyableWindow::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
}

void KeyableWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Emitted after the base class has handled the event.
    emit didResize();
}

void KeyableWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
}
