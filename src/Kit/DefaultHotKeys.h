#pragma once

#include "Platform/KeyCodes.h"

#include <QtGlobal>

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

} // namespace DefaultHotKeys
