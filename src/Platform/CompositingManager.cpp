/*
 * Tells whether a compositing manager runs by looking for an owner of its selection on the default
 * X11 screen; without a display the answer is false.
 */
#include "CompositingManager.h"

#include "X11Connection.h"

#include <QByteArray>
#include <X11/Xlib.h>

bool CompositingManager::isRunning()
{
    Display* display = X11Connection::display();
    if (!display)
        return false;
    // A compositing manager owns the _NET_WM_CM_S<screen> selection (EWMH).
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    return X11Connection::selectionOwner(X11Connection::atom(name.constData())) != 0;
}
