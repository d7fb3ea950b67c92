#pragma once

#include <QtGlobal>
#include <optional>

class QKeyEvent;

// The stored key vocabulary (the other platform's virtual key codes and
// modifier bits) and its translation to X11 keysyms and Qt key events.
// Command is Ctrl, Option is Alt, Control is Super, Shift is Shift.
namespace ModifierFlags {
constexpr quint64 shift = 1ull << 17;
constexpr quint64 control = 1ull << 18;
constexpr quint64 option = 1ull << 19;
constexpr quint64 command = 1ull << 20;
constexpr quint64 all = shift | control | option | command;
} // namespace ModifierFlags

namespace CarbonModifiers {
constexpr quint32 command = 256;
constexpr quint32 shift = 512;
constexpr quint32 option = 2048;
constexpr quint32 control = 4096;
} // namespace CarbonModifiers

class KeyCodes {
public:
    // The X11 keysym of the key with that virtual key code on a US layout
    // (10, the ISO section key, is XK_section); none for codes without one.
    static std::optional<quint32> keysym(quint16 virtualKeyCode);
    // The keysym a keypad key types while NumLock is off (XK_KP_End for
    // keypad 1), by which the key is found as well; 0 for other keys.
    static quint32 numLockOffKeysym(quint16 virtualKeyCode);
    // The XKB name of the place the code stands for on the keyboard, for a
    // code whose symbol many layouts lack ("TLDE", the key left of 1, for
    // 10); nullptr for the others.
    static const char* placeName(quint16 virtualKeyCode);
    // Whether the key types a character (a letter, digit or punctuation mark
    // on a US layout), so that its name is what the current layout types.
    static bool typesCharacter(quint16 virtualKeyCode);
    // Whether the key types text when pressed alone or with Shift: a
    // character key, Space, or a keypad key other than Enter (its digits
    // are digits while NumLock is on).
    static bool typesText(quint16 virtualKeyCode);
    // The virtual key code of a key event, from its keysym or else its Qt
    // key (a keypad key by the keypad modifier); none when no code stands
    // for it.
    static std::optional<quint16> virtualKeyCode(const QKeyEvent& event);
    // The event's modifiers as modifier flags (only the four bits above).
    static quint64 modifierFlags(const QKeyEvent& event);
};
