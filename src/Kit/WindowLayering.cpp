#include "WindowLayering.h"

#include "Kit/AppHost.h"
#include "Kit/KeyableWindow.h"
#include "Platform/WindowLevel.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace {
QWidget* mainWindow()
{
    AppHost* host = AppHost::current();
    return host ? host->mainWindow() : nullptr;
}
} // namespace

WindowLayering& WindowLayering::shared()
{
    static WindowLayering* layering = new WindowLayering;
    return *layering;
}

void WindowLayering::start()
{
    if (m_started)
        return;
    m_started = true;
    qApp->installEventFilter(this);
}

bool WindowLayering::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::Show) {
        if (watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && widget->isVisible())
                lift(widget);
        }
    }
    return false;
}

bool WindowLayering::isExempt(const QWidget* window)
{
    // A widget inside another window, and the popups and tooltips a widget
    // opens, go with their owner: they are child windows. A window-modal
    // dialog is attached to its parent like a sheet. A plain transient window
    // with a parent (an alert or panel given a parent for centring) stands on
    // its own and is lifted like any other.
    if (!window->isWindow())
        return true;
    switch (window->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SubWindow:
    case Qt::Sheet:
        return true;
    default:
        break;
    }
    if (window->parentWidget() && window->windowModality() == Qt::WindowModal)
        return true;
    return QString::fromLatin1(window->metaObject()->className()).contains(QLatin1String("StatusBar"));
}

void WindowLayering::lift(QWidget* window)
{
    QWidget* main = mainWindow();
    if (!main || !window)
        return;
    if (window == main || isExempt(window))
        return;
    if (!main->isVisible())
        return;
    WindowLevel& levels = WindowLevel::shared();
    const int target = levels.level(main) + 1;
    if (levels.level(window) >= target)
        return;
    levels.setLevel(window, target);
    m_lifted.removeAll(nullptr);
    if (!m_lifted.contains(window))
        m_lifted.append(window);
}

void WindowLayering::liftAllWindows()
{
    QWidget* main = mainWindow();
    if (!main)
        return;
    WindowLevel& levels = WindowLevel::shared();
    const int target = levels.level(main) + 1;
    m_lifted.removeAll(nullptr);
    // A copy: setting a level may show the window again and so reach lift().
    const QList<QPointer<QWidget>> windows = m_lifted;
    for (const QPointer<QWidget>& window : windows)
        if (window && window->isVisible() && window != main && !isExempt(window))
            levels.setLevel(window, target);
}

QList<QWidget*> WindowLayering::liftedWindows() const
{
    QList<QWidget*> windows;
    for (const QPointer<QWidget>& window : m_lifted)
        if (window)
            windows.append(window);
    return windows;
}
