#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

struct xcb_connection_t;
struct xcb_get_keyboard_mapping_reply_t;

// The X server's keyboard mapping as read at one moment: for each X keycode
// its list of symbols, group 1 unshifted first. Hot-key grabs, the hot-key
// recorder and the names shown for hot keys all find a stored virtual key
// code's X key through keycodeOf, so that what is grabbed, what is recorded
// and what the user reads are the same key. Main thread only (Qt's
// connection).
class X11Keymap {
public:
    // The mapping of Qt's own connection; none off X11 or when the server
    // does not answer.
    static std::optional<X11Keymap> current();
    explicit X11Keymap(xcb_connection_t* connection);
    ~X11Keymap();
    X11Keymap(X11Keymap&&) noexcept;
    X11Keymap& operator=(X11Keymap&&) noexcept;

    bool isValid() const;
    quint32 symbol(quint8 keycode, int index) const;
    // What the key types with no modifier held. A lone capital letter in the
    // list stands for the letter in both cases.
    quint32 unshifted(quint8 keycode) const;
    // The first keycode that types `keysym` unshifted; 0 when none does.
    quint8 keycodeTypingUnshifted(quint32 keysym) const;
    bool keycodeHas(quint8 keycode, quint32 keysym) const;

    // The X key of a stored virtual key code: the key that types the code's
    // symbol unshifted (a symbol found only at a shifted level would take
    // that key's plain press from every application), else the key in the
    // code's place on the keyboard when the code has one (10, the key left
    // of 1, types a backtick on a US layout and no section sign). 0 when the
    // keymap has no such key.
    quint8 keycodeOf(quint16 virtualKeyCode) const;
    // What the key types unshifted, as the key's label: a letter as its
    // capital ("A", "Ё"), other characters as typed ("`", "§"), a dead key
    // as its accent ("^"); empty when it types no character.
    QString label(quint8 keycode) const;

    // The label of a symbol; empty for symbols that type no character.
    static QString labelOf(quint32 keysym);
    // The symbol's X name ("Print", "XF86AudioPlay"); empty for none.
    static QString symbolName(quint32 keysym);

private:
    struct FreeDeleter {
        void operator()(void* p) const;
    };
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> m_reply;
    const quint32* m_symbols = nullptr;
    int m_count = 0;
    int m_perKeycode = 0;
    quint8 m_min = 0;
    quint8 m_max = 0;
};
