#pragma once

class QWidget;

// The Edit menu's commands, sent to whichever widget has the keyboard
// focus: text fields take them through their slots of the same names; a
// widget without such a slot is left alone.
class EditCommands {
public:
    enum class Command { Undo, Redo, Cut, Copy, Paste, Delete, SelectAll };

    // To the application's focus widget; false when there is none or it
    // has no such command.
    static bool perform(Command command);
    static bool perform(Command command, QWidget* target);
};
