#include "GhostPalettePanel.h"

#include "Platform/WindowLevel.h"

#include <QKeyEvent>
#include <QPainter>

GhostPalettePanel::GhostPalettePanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::ClickFocus);
    WindowLevel::shared().setLevel(this, WindowLevel::floating);
    WindowLevel::shared().setOnAllWorkspaces(this, true);
}

void GhostPalettePanel::watchKeys()
{
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

bool GhostPalettePanel::eventFilter(QObject*, QEvent* event)
{
    // A key a control ignores travels on to its parents; a key passed on
    // once is passed on again there, so seeing it twice is harmless.
    if (event->type() == QEvent::KeyPress && onKeyDown)
        return onKeyDown(static_cast<QKeyEvent*>(event));
    return false;
}

void GhostPalettePanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
