#pragma once

// Another X client on the test's display: it takes key grabs of its own and
// rewrites the keymap the way another layout would have it; the old symbols
// come back when it goes.
//
//     OtherXClient other;
//     const xcb_keycode_t grave = other.keycode(XK_grave);
//     other.remap(grave, {XK_section, XK_onehalf});  // a Swedish key left of 1
//     QCOMPARE(other.grab(grave, XCB_MOD_MASK_CONTROL), 10); // BadAccess: ours

#include <QList>
#include <QMap>
#include <cstdlib>
#include <xcb/xcb.h>

class OtherXClient {
public:
    OtherXClient()
    {
        int screen = 0;
        m_connection = xcb_connect(nullptr, &screen);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
    }
    ~OtherXClient()
    {
        for (auto it = m_savedMappings.cbegin(); it != m_savedMappings.cend(); ++it)
            setSymbols(it.key(), it.value());
        xcb_disconnect(m_connection);
    }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    bool isConnected() const { return !xcb_connection_has_error(m_connection); }

    // The keycode that types `keysym` unshifted.
    xcb_keycode_t keycode(xcb_keysym_t keysym)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        for (int keycode = setup->min_keycode; keycode <= setup->max_keycode; ++keycode)
            if (symbols(xcb_keycode_t(keycode)).value(0) == keysym)
                return xcb_keycode_t(keycode);
        return 0;
    }

    QList<xcb_keysym_t> symbols(xcb_keycode_t keycode)
    {
        auto* reply = xcb_get_keyboard_mapping_reply(m_connection, xcb_get_keyboard_mapping(m_connection, keycode, 1),
                                                     nullptr);
        QList<xcb_keysym_t> list;
        if (!reply)
            return list;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        for (int i = 0; i < reply->keysyms_per_keycode; ++i)
            list << syms[i];
        std::free(reply);
        return list;
    }

    // Gives the key these symbols (unshifted first).
    void remap(xcb_keycode_t keycode, QList<xcb_keysym_t> newSymbols)
    {
        const QList<xcb_keysym_t> old = symbols(keycode);
        if (!m_savedMappings.contains(keycode))
            m_savedMappings.insert(keycode, old);
        newSymbols.resize(old.size(), XCB_NO_SYMBOL);
        setSymbols(keycode, newSymbols);
    }

    // 0 when granted, else the X error code (10: BadAccess).
    int grab(xcb_keycode_t keycode, quint16 mask)
    {
        auto cookie = xcb_grab_key_checked(m_connection, 1, m_root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }
    void ungrab(xcb_keycode_t keycode, quint16 mask)
    {
        xcb_ungrab_key(m_connection, keycode, m_root, mask);
        roundTrip();
    }

private:
    void setSymbols(xcb_keycode_t keycode, const QList<xcb_keysym_t>& list)
    {
        xcb_change_keyboard_mapping(m_connection, 1, keycode, quint8(list.size()), list.constData());
        roundTrip();
    }
    void roundTrip() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    QMap<xcb_keycode_t, QList<xcb_keysym_t>> m_savedMappings;
};
