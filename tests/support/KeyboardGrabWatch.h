#pragma once

// Another X client watching one window's keyboard focus, to tell when the
// window loses the keyboard to a grab: a window manager holds the keyboard
// (and the pointer) for as long as it moves a window, so that loss is the
// sign it has taken the move. Watching only selects events on the window:
// unlike a grab of its own, it takes nothing from the window manager.
//
//     KeyboardGrabWatch watch(window);          // before the press
//     ... press the button ...
//     QTRY_VERIFY(watch.grabbed());

#include <QString>
#include <cstdlib>
#include <xcb/xcb.h>

class KeyboardGrabWatch {
public:
    // The window by its X11 id, as xdotool prints it.
    explicit KeyboardGrabWatch(const QString& window)
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        bool isNumber = false;
        const xcb_window_t id = window.toUInt(&isNumber);
        if (!isNumber || xcb_connection_has_error(m_connection))
            return;
        const uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE;
        // Checked, so the server has taken the selection before the caller
        // goes on to press.
        xcb_generic_error_t* error =
            xcb_request_check(m_connection, xcb_change_window_attributes_checked(m_connection, id, XCB_CW_EVENT_MASK, &events));
        m_watching = !error;
        std::free(error);
    }
    ~KeyboardGrabWatch() { xcb_disconnect(m_connection); }
    KeyboardGrabWatch(const KeyboardGrabWatch&) = delete;
    KeyboardGrabWatch& operator=(const KeyboardGrabWatch&) = delete;

    bool isWatching() const { return m_watching; }

    // Whether the window has lost the keyboard to a grab since the watch began.
    bool grabbed()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_FOCUS_OUT
                && reinterpret_cast<xcb_focus_out_event_t*>(event)->mode == XCB_NOTIFY_MODE_GRAB)
                m_grabbed = true;
            std::free(event);
        }
        return m_grabbed;
    }

private:
    xcb_connection_t* m_connection;
    bool m_watching = false;
    bool m_grabbed = false;
};
