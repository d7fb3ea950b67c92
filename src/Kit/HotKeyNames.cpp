#include "HotKeyNames.h"

#include "Platform/KeyCodes.h"
#include "Platform/X11Keymap.h"

#include <QKeySequence>

namespace {

struct Name {
    quint16 keyCode;
    const char* text; // UTF-8
};

constexpr Name names[] = {
    {0, "A"}, {1, "S"}, {2, "D"}, {3, "F"}, {4, "H"}, {5, "G"}, {6, "Z"}, {7, "X"}, {8, "C"}, {9, "V"},
    {11, "B"}, {12, "Q"}, {13, "W"}, {14, "E"}, {15, "R"}, {16, "Y"}, {17, "T"}, {31, "O"}, {32, "U"},
    {34, "I"}, {35, "P"}, {37, "L"}, {38, "J"}, {40, "K"}, {45, "N"}, {46, "M"},

    {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"}, {29, "0"},

    {10, "§"}, {24, "="}, {27, "-"}, {30, "]"}, {33, "["}, {39, "'"}, {41, ";"}, {42, "\\"}, {43, ","},
    {44, "/"}, {47, "."}, {50, "`"},

    {36, "Return"}, {48, "Tab"}, {49, "Space"}, {51, "Delete"}, {53, "Escape"},

    {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
    {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
    {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},

    {123, "←"}, {124, "→"}, {125, "↓"}, {126, "↑"},

    {82, "Keypad 0"}, {83, "Keypad 1"}, {84, "Keypad 2"}, {85, "Keypad 3"}, {86, "Keypad 4"},
    {87, "Keypad 5"}, {88, "Keypad 6"}, {89, "Keypad 7"}, {91, "Keypad 8"}, {92, "Keypad 9"},
    {65, "Keypad ."}, {67, "Keypad *"}, {69, "Keypad +"}, {75, "Keypad /"}, {78, "Keypad -"},
    {81, "Keypad ="}, {76, "Enter"},

    {114, "Insert"}, {115, "Home"}, {116, "Page Up"}, {117, "Forward Delete"}, {119, "End"},
    {121, "Page Down"}, {72, "Volume Up"}, {73, "Volume Down"}, {74, "Mute"}, {110, "Menu"},
};

} // namespace

QString keyName(quint16 keyCode)
{
    // A character key reads as what it types on the current layout: the
    // key left of 1 (10) is "`" on a US layout, "^" on a German one.
    if (KeyCodes::typesCharacter(keyCode)) {
        if (const std::optional<X11Keymap> keymap = X11Keymap::current()) {
            if (const quint8 keycode = keymap->keycodeOf(keyCode)) {
                const QString label = keymap->label(keycode);
                if (!label.isEmpty())
                    return label;
            }
        }
    }
    for (const Name& name : names)
        if (name.keyCode == keyCode)
            return QString::fromUtf8(name.text);
    return QStringLiteral("Key(%1)").arg(keyCode);
}

QString hotkeyDisplayString(quint16 keyCode, quint64 modifierFlags)
{
    // The modifiers the bits grab here, named and ordered as the desktop
    // writes them ("Ctrl+Shift+"); no key, so Qt leaves the trailing "+".
    // The key Qt calls Meta is the one an X11 desktop and its keyboards
    // call Super, first in Qt's order.
    Qt::KeyboardModifiers modifiers;
    if (modifierFlags & ModifierFlags::command)
        modifiers |= Qt::ControlModifier;
    if (modifierFlags & ModifierFlags::option)
        modifiers |= Qt::AltModifier;
    if (modifierFlags & ModifierFlags::shift)
        modifiers |= Qt::ShiftModifier;
    const QString super = modifierFlags & ModifierFlags::control ? QStringLiteral("Super+") : QString();
    const QKeySequence sequence(QKeyCombination(modifiers, Qt::Key(0)));
    return super + sequence.toString(QKeySequence::NativeText) + keyName(keyCode);
}

quint32 carbonModifiers(quint64 flags)
{
    quint32 carbon = 0;
    if (flags & ModifierFlags::command)
        carbon |= CarbonModifiers::command;
    if (flags & ModifierFlags::shift)
        carbon |= CarbonModifiers::shift;
    if (flags & ModifierFlags::option)
        carbon |= CarbonModifiers::option;
    if (flags & ModifierFlags::control)
        carbon |= CarbonModifiers::control;
    return carbon;
}
