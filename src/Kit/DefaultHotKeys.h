#pragma once

#include "Platform/KeyCodes.h"

#include <QStringView>
#include <QtGlobal>
#include <optional>

// The hot keys when nothing was recorded. The main and voice ones are both
// on the key left of 1 (10), which types a character on most layouts here,
// so neither is ever grabbed without modifiers: the main one is Ctrl+Alt,
// the voice one Ctrl+Shift (Command+Shift as stored). The screenshot one is
// Shift+F1.
namespace DefaultHotKeys {

inline constexpr quint16 mainKey = 10;
inline constexpr quint64 mainModifiers = ModifierFlags::command | ModifierFlags::option;
inline constexpr quint16 voiceKey = 10;
inline constexpr quint64 voiceModifiers = ModifierFlags::command | ModifierFlags::shift;
inline constexpr quint16 screenshotKey = 122;
inline constexpr quint64 screenshotModifiers = ModifierFlags::shift;
// The ghost overlay's click-through key is fixed: Control+Option+G as
// stored, Super+Alt+G here.
inline constexpr quint16 ghostKey = 5;
inline constexpr quint64 ghostModifiers = ModifierFlags::control | ModifierFlags::option;

// A hot key as the settings store it: a virtual key code and a modifier
// word (ModifierFlags bits).
struct HotKey {
    qint64 keyCode = 0;
    quint64 modifiers = 0;
    bool operator==(const HotKey&) const = default;
};

// The default of the recordable hot key whose key code is stored under
// `keySetting` ("screenshotHotkey", "voiceHotkey"); none for another key.
inline std::optional<HotKey> forKeySetting(QStringView keySetting)
{
    if (keySetting == u"screenshotHotkey")
        return HotKey{screenshotKey, screenshotModifiers};
    if (keySetting == u"voiceHotkey")
        return HotKey{voiceKey, voiceModifiers};
    return std::nullopt;
}

// The hot key registered for a recorded one: a word without Ctrl, Alt,
// Shift or Super takes the default's modifiers, so a key recorded alone
// (Escape, the natural way to cancel) is never grabbed bare, which would
// take it from every application. A key code of 0 is A when modifiers go
// with it, and stands for the default's key only when both are unset. The
// settings page shows this pair, not the one pressed.
constexpr HotKey registered(HotKey recorded, HotKey fallback)
{
    const bool hasModifiers = (recorded.modifiers & ModifierFlags::all) != 0;
    return {recorded.keyCode != 0 || hasModifiers ? recorded.keyCode : fallback.keyCode,
            hasModifiers ? recorded.modifiers : fallback.modifiers};
}

} // namespace DefaultHotKeys
