#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>

struct xcb_connection_t;
typedef struct _XDisplay Display;

// Qt's own X connection and the few EWMH requests the desktop classes share
// (window levels, the workspace, the paste keystroke). Using Qt's connection
// keeps our requests ordered with Qt's own for the same windows. Main thread
// only. Everything answers "none" (nullptr, 0, empty) off the xcb platform.
class X11Connection {
public:
    // _NET_WM_STATE actions of the EWMH client message.
    static constexpr uint32_t stateRemove = 0;
    static constexpr uint32_t stateAdd = 1;
    // Source indication of EWMH requests: a pager, which window managers
    // obey without their focus-stealing rules.
    static constexpr uint32_t sourcePager = 2;

    static xcb_connection_t* connection();
    // Qt's Xlib display on the same connection; nullptr when Qt has none.
    static Display* display();
    static uint32_t root();
    // The window owning that selection; 0 when none.
    static uint32_t selectionOwner(uint32_t selection);
    // The atom of that name, interned once.
    static uint32_t atom(const char* name);

    // A property of 32-bit items (windows, cardinals, atoms); empty when the
    // window or the property is missing or has another type.
    static QList<uint32_t> values32(uint32_t window, uint32_t property, uint32_t type);
    // An 8-bit property as it stands; empty when missing.
    static QByteArray bytes(uint32_t window, uint32_t property, uint32_t type);
    // Whether the window exists now.
    static bool exists(uint32_t window);
    // The keycode of the key XKB names so (four characters at most, "TLDE"
    // for the key left of 1); 0 when the keymap has none or XKB is missing.
    static uint8_t keycodeNamed(const char* xkbName);

    // An EWMH client message about `window` to the root window, where the
    // window manager listens.
    static void sendToRoot(uint32_t window, uint32_t type, uint32_t d0, uint32_t d1 = 0, uint32_t d2 = 0,
                           uint32_t d3 = 0);
    static void flush();
};
