#include "X11WindowLevel.h"

#include "X11Connection.h"

#include <QEvent>
#include <QWidget>
#include <xcb/xcb.h>

namespace {

const char* const levelProperty = "zxWindowLevel";
const char* const allWorkspacesProperty = "zxOnAllWorkspaces";
// _NET_WM_DESKTOP of a window shown on every desktop.
constexpr uint32_t allDesktops = 0xFFFFFFFF;
// Source indication of a state change the window's own application asks for.
constexpr uint32_t sourceApplication = 1;

bool isAbove(int level)
{
    return level >= WindowLevel::floating;
}

} // namespace

int X11WindowLevel::level(const QWidget* window) const
{
    return window ? window->property(levelProperty).toInt() : normal;
}

bool X11WindowLevel::isOnAllWorkspaces(const QWidget* window) const
{
    return window && window->property(allWorkspacesProperty).toBool();
}

void X11WindowLevel::setLevel(QWidget* window, int level)
{
    if (!window)
        return;
    window->setProperty(levelProperty, level);
    apply(window);
}

void X11WindowLevel::setOnAllWorkspaces(QWidget* window, bool on)
{
    if (!window)
        return;
    window->setProperty(allWorkspacesProperty, on);
    apply(window);
}

void X11WindowLevel::apply(QWidget* window)
{
    if (!X11Connection::connection())
        return;
    // Installing again only moves the filter to the front.
    window->installEventFilter(this);

    // A hidden window gets its states written when it is shown.
    if (!window->isVisible())
        return;

    // A shown window belongs to the window manager, which changes its
    // states on request. Requests reach it after the map request of the
    // show, so a window shown a moment ago is changed as well.
    const uint32_t id = uint32_t(window->winId());
    const uint32_t state = X11Connection::atom("_NET_WM_STATE");
    const bool above = isAbove(level(window));
    const bool sticky = isOnAllWorkspaces(window);
    X11Connection::sendToRoot(id, state, above ? X11Connection::stateAdd : X11Connection::stateRemove,
                              X11Connection::atom("_NET_WM_STATE_ABOVE"), 0, sourceApplication);
    X11Connection::sendToRoot(id, state, sticky ? X11Connection::stateAdd : X11Connection::stateRemove,
                              X11Connection::atom("_NET_WM_STATE_STICKY"), 0, sourceApplication);
    const uint32_t desktopAtom = X11Connection::atom("_NET_WM_DESKTOP");
    if (sticky) {
        X11Connection::sendToRoot(id, desktopAtom, allDesktops, sourceApplication);
    } else if (X11Connection::values32(id, desktopAtom, XCB_ATOM_CARDINAL) == QList<uint32_t>{allDesktops}) {
        // Off every desktop onto the one in view; a window on a desktop of
        // its own stays there.
        const QList<uint32_t> current =
            X11Connection::values32(X11Connection::root(), X11Connection::atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
        X11Connection::sendToRoot(id, desktopAtom, current.value(0, 0), sourceApplication);
    }
}

bool X11WindowLevel::eventFilter(QObject* watched, QEvent* event)
{
    // The show event comes after the native window exists and before Qt maps
    // it, which is when a client may still write its own states.
    if (event->type() == QEvent::Show) {
        auto* window = qobject_cast<QWidget*>(watched);
        if (window && window->isWindow())
            writeStateProperties(window);
    }
    return false;
}

void X11WindowLevel::writeStateProperties(QWidget* window)
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c)
        return;
    const uint32_t id = uint32_t(window->winId());
    const uint32_t stateAtom = X11Connection::atom("_NET_WM_STATE");
    const uint32_t aboveAtom = X11Connection::atom("_NET_WM_STATE_ABOVE");
    const uint32_t stickyAtom = X11Connection::atom("_NET_WM_STATE_STICKY");
    const uint32_t desktopAtom = X11Connection::atom("_NET_WM_DESKTOP");
    const bool sticky = isOnAllWorkspaces(window);

    QList<uint32_t> states = X11Connection::values32(id, stateAtom, XCB_ATOM_ATOM);
    states.removeAll(aboveAtom);
    states.removeAll(stickyAtom);
    if (isAbove(level(window)))
        states.append(aboveAtom);
    if (sticky)
        states.append(stickyAtom);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, stateAtom, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.constData());

    if (sticky) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktopAtom, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    } else if (X11Connection::values32(id, desktopAtom, XCB_ATOM_CARDINAL) == QList<uint32_t>{allDesktops}) {
        // Ours from an earlier show; any other desktop stays as it was set.
        xcb_delete_property(c, id, desktopAtom);
    }
    xcb_flush(c);
}
