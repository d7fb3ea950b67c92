#include "KeyCodes.h"

#include <QKeyEvent>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace {

struct Key {
    quint16 virtualKeyCode;
    quint32 keysym; // unshifted, as on a US layout
    int qtKey;
    bool keypad = false;
    quint32 numLockOff = 0; // a keypad key's symbol without NumLock
};

// Every virtual key code the application names, with the key it is on a US
// layout. 10 is the ISO key left of 1, which a US layout lacks; its symbol
// is the section sign.
constexpr Key keys[] = {
    {0, XK_a, Qt::Key_A},
    {1, XK_s, Qt::Key_S},
    {2, XK_d, Qt::Key_D},
    {3, XK_f, Qt::Key_F},
    {4, XK_h, Qt::Key_H},
    {5, XK_g, Qt::Key_G},
    {6, XK_z, Qt::Key_Z},
    {7, XK_x, Qt::Key_X},
    {8, XK_c, Qt::Key_C},
    {9, XK_v, Qt::Key_V},
    {10, XK_section, Qt::Key_section},
    {11, XK_b, Qt::Key_B},
    {12, XK_q, Qt::Key_Q},
    {13, XK_w, Qt::Key_W},
    {14, XK_e, Qt::Key_E},
    {15, XK_r, Qt::Key_R},
    {16, XK_y, Qt::Key_Y},
    {17, XK_t, Qt::Key_T},
    {18, XK_1, Qt::Key_1},
    {19, XK_2, Qt::Key_2},
    {20, XK_3, Qt::Key_3},
    {21, XK_4, Qt::Key_4},
    {22, XK_6, Qt::Key_6},
    {23, XK_5, Qt::Key_5},
    {24, XK_equal, Qt::Key_Equal},
    {25, XK_9, Qt::Key_9},
    {26, XK_7, Qt::Key_7},
    {27, XK_minus, Qt::Key_Minus},
    {28, XK_8, Qt::Key_8},
    {29, XK_0, Qt::Key_0},
    {30, XK_bracketright, Qt::Key_BracketRight},
    {31, XK_o, Qt::Key_O},
    {32, XK_u, Qt::Key_U},
    {33, XK_bracketleft, Qt::Key_BracketLeft},
    {34, XK_i, Qt::Key_I},
    {35, XK_p, Qt::Key_P},
    {36, XK_Return, Qt::Key_Return},
    {37, XK_l, Qt::Key_L},
    {38, XK_j, Qt::Key_J},
    {39, XK_apostrophe, Qt::Key_Apostrophe},
    {40, XK_k, Qt::Key_K},
    {41, XK_semicolon, Qt::Key_Semicolon},
    {42, XK_backslash, Qt::Key_Backslash},
    {43, XK_comma, Qt::Key_Comma},
    {44, XK_slash, Qt::Key_Slash},
    {45, XK_n, Qt::Key_N},
    {46, XK_m, Qt::Key_M},
    {47, XK_period, Qt::Key_Period},
    {48, XK_Tab, Qt::Key_Tab},
    {49, XK_space, Qt::Key_Space},
    {50, XK_grave, Qt::Key_QuoteLeft},
    // The key the other platform calls Delete deletes backwards.
    {51, XK_BackSpace, Qt::Key_Backspace},
    {53, XK_Escape, Qt::Key_Escape},
    {64, XK_F17, Qt::Key_F17},
    {79, XK_F18, Qt::Key_F18},
    {80, XK_F19, Qt::Key_F19},
    {90, XK_F20, Qt::Key_F20},
    {96, XK_F5, Qt::Key_F5},
    {97, XK_F6, Qt::Key_F6},
    {98, XK_F7, Qt::Key_F7},
    {99, XK_F3, Qt::Key_F3},
    {100, XK_F8, Qt::Key_F8},
    {101, XK_F9, Qt::Key_F9},
    {103, XK_F11, Qt::Key_F11},
    {105, XK_F13, Qt::Key_F13},
    {106, XK_F16, Qt::Key_F16},
    {107, XK_F14, Qt::Key_F14},
    {109, XK_F10, Qt::Key_F10},
    {111, XK_F12, Qt::Key_F12},
    {113, XK_F15, Qt::Key_F15},
    {118, XK_F4, Qt::Key_F4},
    {120, XK_F2, Qt::Key_F2},
    {122, XK_F1, Qt::Key_F1},
    {123, XK_Left, Qt::Key_Left},
    {124, XK_Right, Qt::Key_Right},
    {125, XK_Down, Qt::Key_Down},
    {126, XK_Up, Qt::Key_Up},
    // The keypad, found by either of its symbols: NumLock only picks one.
    {65, XK_KP_Decimal, Qt::Key_Period, true, XK_KP_Delete},
    {67, XK_KP_Multiply, Qt::Key_Asterisk, true},
    {69, XK_KP_Add, Qt::Key_Plus, true},
    {75, XK_KP_Divide, Qt::Key_Slash, true},
    {76, XK_KP_Enter, Qt::Key_Enter, true},
    {78, XK_KP_Subtract, Qt::Key_Minus, true},
    {81, XK_KP_Equal, Qt::Key_Equal, true},
    {82, XK_KP_0, Qt::Key_0, true, XK_KP_Insert},
    {83, XK_KP_1, Qt::Key_1, true, XK_KP_End},
    {84, XK_KP_2, Qt::Key_2, true, XK_KP_Down},
    {85, XK_KP_3, Qt::Key_3, true, XK_KP_Next},
    {86, XK_KP_4, Qt::Key_4, true, XK_KP_Left},
    {87, XK_KP_5, Qt::Key_5, true, XK_KP_Begin},
    {88, XK_KP_6, Qt::Key_6, true, XK_KP_Right},
    {89, XK_KP_7, Qt::Key_7, true, XK_KP_Home},
    {91, XK_KP_8, Qt::Key_8, true, XK_KP_Up},
    {92, XK_KP_9, Qt::Key_9, true, XK_KP_Prior},
    // A PC keyboard's Insert is the other platform's Help key.
    {114, XK_Insert, Qt::Key_Insert},
    {115, XK_Home, Qt::Key_Home},
    {116, XK_Prior, Qt::Key_PageUp},
    {117, XK_Delete, Qt::Key_Delete},
    {119, XK_End, Qt::Key_End},
    {121, XK_Next, Qt::Key_PageDown},
    {72, XF86XK_AudioRaiseVolume, Qt::Key_VolumeUp},
    {73, XF86XK_AudioLowerVolume, Qt::Key_VolumeDown},
    {74, XF86XK_AudioMute, Qt::Key_VolumeMute},
    {110, XK_Menu, Qt::Key_Menu},
};

const Key* find(quint16 virtualKeyCode)
{
    for (const Key& key : keys)
        if (key.virtualKeyCode == virtualKeyCode)
            return &key;
    return nullptr;
}

} // namespace

std::optional<quint32> KeyCodes::keysym(quint16 virtualKeyCode)
{
    if (const Key* key = find(virtualKeyCode))
        return key->keysym;
    return std::nullopt;
}

quint32 KeyCodes::numLockOffKeysym(quint16 virtualKeyCode)
{
    const Key* key = find(virtualKeyCode);
    return key ? key->numLockOff : 0;
}

const char* KeyCodes::placeName(quint16 virtualKeyCode)
{
    // The ISO key left of 1: the section sign on the other platform's ISO
    // keyboards, a backtick, a circumflex or a Cyrillic letter here.
    return virtualKeyCode == 10 ? "TLDE" : nullptr;
}

bool KeyCodes::typesCharacter(quint16 virtualKeyCode)
{
    const Key* key = find(virtualKeyCode);
    // Printable Latin-1: letters, digits, punctuation, the section sign.
    return key && ((key->keysym > XK_space && key->keysym <= XK_asciitilde) ||
                   (key->keysym > XK_nobreakspace && key->keysym <= XK_ydiaeresis));
}

bool KeyCodes::typesText(quint16 virtualKeyCode)
{
    const Key* key = find(virtualKeyCode);
    return key && (typesCharacter(virtualKeyCode) || key->keysym == XK_space ||
                   (key->keypad && key->keysym != XK_KP_Enter));
}

std::optional<quint16> KeyCodes::virtualKeyCode(const QKeyEvent& event)
{
    if (quint32 sym = event.nativeVirtualKey()) {
        // With Shift held a letter arrives as its capital.
        if (sym >= XK_A && sym <= XK_Z)
            sym += XK_a - XK_A;
        for (const Key& key : keys)
            if (key.keysym == sym || (key.numLockOff && key.numLockOff == sym))
                return key.virtualKeyCode;
        return std::nullopt;
    }
    // Events made in-process (tests, synthesized input) carry only the Qt
    // key, which is already the capital for letters; a keypad key is the
    // keypad's where the keypad has one, else the main keyboard's.
    const bool keypad = event.modifiers() & Qt::KeypadModifier;
    std::optional<quint16> main;
    for (const Key& key : keys) {
        if (key.qtKey != event.key())
            continue;
        if (key.keypad == keypad)
            return key.virtualKeyCode;
        if (!key.keypad && !main)
            main = key.virtualKeyCode;
    }
    return keypad ? main : std::nullopt;
}

quint64 KeyCodes::modifierFlags(const QKeyEvent& event)
{
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    quint64 flags = 0;
    if (modifiers & Qt::ControlModifier)
        flags |= ModifierFlags::command;
    if (modifiers & Qt::AltModifier)
        flags |= ModifierFlags::option;
    if (modifiers & Qt::MetaModifier)
        flags |= ModifierFlags::control;
    if (modifiers & Qt::ShiftModifier)
        flags |= ModifierFlags::shift;
    return flags;
}
