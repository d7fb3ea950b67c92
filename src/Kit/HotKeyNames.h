#pragma once

#include <QString>
#include <QtGlobal>

// The name of a virtual key code, as hot-key descriptions show it: for a
// character key what it types on the X server's current layout (the key a
// hot key of that code grabs), else, and off X11, its US-layout name;
// "Key(<code>)" for a code without one.
QString keyName(quint16 keyCode);

// A hot key as the user reads it: the modifiers the bits stand for here
// (Command is Ctrl, Option is Alt, Control is Super, Qt's Meta) as this
// desktop names them, in Qt's order, then the key's name ("Ctrl+Shift+§",
// "Super+Alt+G", "F1").
QString hotkeyDisplayString(quint16 keyCode, quint64 modifierFlags);

// The Carbon modifier bits of modifier flags: each of command, shift, option
// and control that is set; every other bit is ignored.
quint32 carbonModifiers(quint64 flags);
