/*
 * Runs an edit command on a widget by looking up a slot by name in its meta-object, so no widget
 * class needs to be known here. Delete takes another path and is sent as key events.
 */
#include "EditCommands.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QWidget>

namespace {
const char* slotSignature(EditCommands::Command command)
{
    switch (command) {
    case EditCommands::Command::Undo:
        return "undo()";
    case EditCommands::Command::Redo:
        return "redo()";
    case EditCommands::Command::Cut:
        return "cut()";
    case EditCommands::Command::Copy:
        return "copy()";
    case EditCommands::Command::Paste:
        return "paste()";
    case EditCommands::Command::SelectAll:
        return "selectAll()";
    case EditCommands::Command::Delete:
        break;
    }
    // Reached for Delete alone, which perform handles before it looks up a slot.
    return nullptr;
}
} // namespace

bool EditCommands::perform(Command command)
{
    return perform(command, QApplication::focusWidget());
}

bool EditCommands::perform(Command command, QWidget* target)
{
    if (!target)
        return false;
    // Text widgets have no slot for removing the selection; the Delete key
    // does exactly that.
    if (command == Command::Delete) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QCoreApplication::sendEvent(target, &release);
        return true;
    }
    const QMetaObject* meta = target->metaObject();
    const int index = meta->indexOfMethod(slotSignature(command));
    if (index < 0)
        return false;
    // A direct call finishes before this returns. The result says that the slot was invoked, not
    // that any text changed.
    return meta->method(index).invoke(target, Qt::DirectConnection);
}
