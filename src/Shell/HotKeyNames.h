#pragma once

#include <QString>
#include <QtGlobal>

// The US-layout name of a virtual key code, as hot-key descriptions show it;
// "Key(<code>)" for a code without one.
QString keyName(quint16 keyCode);

// A hot key as the user reads it: the symbols of the modifier bits that are
// set, always in the order ⌃⌥⇧⌘, then the key's name ("⇧⌘§", "F1").
QString hotkeyDisplayString(quint16 keyCode, quint64 modifierFlags);

// The Carbon modifier bits of modifier flags: each of command, shift, option
// and control that is set; every other bit is ignored.
quint32 carbonModifiers(quint64 flags);
