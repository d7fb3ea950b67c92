/*
 * Types Ctrl+V with XTest key events sent to the X server; a missing display or extension, or a
 * key the layout lacks, makes it return false.
 */
#include "XTestPasteSynthesizer.h"

#include "X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

bool XTestPasteSynthesizer::isAvailable()
{
    Display* display = X11Connection::display();
    if (!display)
        return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
}

bool XTestPasteSynthesizer::postPaste()
{
    if (!isAvailable())
        return false;
    Display* display = X11Connection::display();
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    // XKeysymToKeycode gives 0 when no key carries the keysym.
    if (!control || !v)
        return false;
    const bool posted = XTestFakeKeyEvent(display, control, True, CurrentTime)
                        && XTestFakeKeyEvent(display, v, True, CurrentTime)
                        && XTestFakeKeyEvent(display, v, False, CurrentTime)
                        && XTestFakeKeyEvent(display, control, False, CurrentTime);
    // Xlib buffers requests, so without the flush the keys could wait there until some later call
    // sends them.
    XFlush(display);
    return posted;
}
