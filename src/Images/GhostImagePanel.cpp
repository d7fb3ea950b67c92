#include "GhostImagePanel.h"

#include "Platform/WindowLevel.h"

GhostImagePanel::GhostImagePanel(bool translucent)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint | Qt::X11BypassWindowManagerHint)
{
    // Beside the window manager rather than in a frame of its: the frame
    // would catch the clicks a click-through ghost lets through, and the
    // manager would take it in and let it go again at every switch. Unmanaged,
    // it stays above the managed windows, shows on every desktop and is
    // never given the keyboard.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    if (translucent)
        setAttribute(Qt::WA_TranslucentBackground);
    WindowLevel::shared().setLevel(this, WindowLevel::floating);
    WindowLevel::shared().setOnAllWorkspaces(this, true);
}

void GhostImagePanel::setClickThrough(bool on)
{
    if (isClickThrough() == on)
        return;
    const bool shown = isVisible();
    const QPoint place = pos();
    setWindowFlag(Qt::WindowTransparentForInput, on);
    move(place);
    if (shown)
        show();
}

bool GhostImagePanel::isClickThrough() const
{
    return windowFlags().testFlag(Qt::WindowTransparentForInput);
}
