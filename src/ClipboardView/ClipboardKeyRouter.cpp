/*
 * Turns a key press or a double-click into a decision and carries nothing out itself. keyInput()
 * fills the key fields, route() lets through what belongs to others, tests the save shortcut and
 * hands the remaining keys to byKey(), which chooses by focus and selection. An empty
 * ClipboardKeyAction means `pass`, so every early `return {}` leaves the key unconsumed. A
 * single-row Return and a double-click both end in pasteDecision(), so one lock rule covers them.
 */
#include "ClipboardView/ClipboardKeyRouter.h"

#include "Platform/KeyCodes.h"

#include <QKeyEvent>

using Kind = ClipboardKeyAction::Kind;
using Focus = ClipboardKeyInput::Focus;

namespace {

ClipboardKeyAction act(Kind kind, int row = -1)
{
    return {kind, row};
}

ClipboardKeyAction pasteDecision(int row, int rowCount, bool locked)
{
    // Row -1 (no selection) and a row past the end pass: with 3 rows, row 3 is already outside.
    if (row < 0 || row >= rowCount)
        return {};
    // A locked row wants its password first; pasting now would hand the
    // other application whatever the clipboard held before.
    return act(locked ? Kind::unlockRow : Kind::pasteRow, row);
}

ClipboardKeyAction byKey(const ClipboardKeyInput& in)
{
    const bool onTabButton = in.focus == Focus::tabButton;
    switch (in.keyCode) {
    case ClipboardKeyRouter::leftArrow:
        if (onTabButton)
            return act(Kind::showRecent);
        // Only a caret or selection starting at 0 leaves the preview; from position 5 the key
        // passes, so the text view can move its caret.
        if (in.focus == Focus::previewText && in.previewSelectionStart == 0)
            return act(Kind::focusTable);
        return {};
    case ClipboardKeyRouter::rightArrow:
        if (onTabButton)
            return act(Kind::showFavorites);
        if (in.focus == Focus::table)
            return act(Kind::focusPreview);
        return {};
    case ClipboardKeyRouter::downArrow:
        if (in.focus == Focus::searchField)
            return act(Kind::highlightActiveFilter);
        if (onTabButton) {
            // With no rows there is nothing to select, so the focus is not sent to the list.
            if (in.rowCount == 0)
                return act(Kind::clearHighlight);
            // Row -1 keeps an existing selection; row 0 gives the list a starting row when nothing
            // is selected.
            return act(Kind::leaveTabsForTable, in.selectedRowCount == 0 ? 0 : -1);
        }
        return {};
    case ClipboardKeyRouter::upArrow:
        if (onTabButton)
            return act(Kind::leaveTabsForSearch);
        // Only the top row leads up to the filter buttons; from row 4 the key passes and the list
        // can move by itself.
        if (in.focus == Focus::table && in.selectedRow == 0)
            return act(Kind::highlightActiveFilter);
        // The tab strip's own monitor handles Up in the search field.
        return {};
    case ClipboardKeyRouter::escapeKey:
        return act(Kind::hideWindow);
    case ClipboardKeyRouter::returnKey:
        // These fields keep Return for themselves. The search field is not among them, so Return
        // there pastes the selected row.
        if (in.focus == Focus::previewText || in.focus == Focus::nameField || in.focus == Focus::otherTextField)
            return {};
        if (in.selectedRowCount == 1)
            return pasteDecision(in.selectedRow, in.rowCount, in.selectedRowLocked);
        if (in.selectedRowCount >= 2)
            return act(Kind::pasteJoined);
        return {};
    default:
        return {};
    }
}

} // namespace

ClipboardKeyAction ClipboardKeyRouter::route(const ClipboardKeyInput& in)
{
    if (!in.inWindow)
        return {};
    // Masking first matters because the hot key test compares for equality: a flag outside `all`
    // would make it fail.
    const quint64 modifiers = in.modifierFlags & ModifierFlags::all;
    if (in.keyCode == in.hotKeyCode && modifiers == in.hotKeyModifiers)
        return {};
    if (in.focusInWebView)
        return {};
    // The null test must come first, since calling an empty std::function throws. The plug-in is
    // asked before the modifiers are looked at, so Ctrl+Return reaches it too.
    if (in.selectedPluginCapturesKey && (in.keyCode == returnKey || in.keyCode == escapeKey)
        && in.selectedPluginCapturesKey(in.keyCode == returnKey ? QStringLiteral("enter") : QStringLiteral("escape")))
        return {};

    const bool command = modifiers & ModifierFlags::command;
    const bool optionOrControl = modifiers & (ModifierFlags::option | ModifierFlags::control);
    // The comparison is case-sensitive: with Shift held the characters are "S", so Ctrl+Shift+S
    // falls through to the test below and passes.
    if (command && !optionOrControl && in.charactersIgnoringModifiers == QLatin1String("s")
        && (in.focus == Focus::previewText || in.focus == Focus::nameField))
        return act(Kind::saveEdits);
    // Shortcuts belong to the rest of the application; Shift alone does not.
    if (command || optionOrControl)
        return {};
    return byKey(in);
}

ClipboardKeyAction ClipboardKeyRouter::routeDoubleClick(int clickedRow, int rowCount, bool clickedRowLocked)
{
    return pasteDecision(clickedRow, rowCount, clickedRowLocked);
}

ClipboardKeyInput ClipboardKeyRouter::keyInput(const QKeyEvent& event)
{
    ClipboardKeyInput input;
    // A key without a virtual code keeps the default 0xFFFF, which matches no case in byKey().
    input.keyCode = KeyCodes::virtualKeyCode(event).value_or(input.keyCode);
    input.modifierFlags = KeyCodes::modifierFlags(event);
    input.charactersIgnoringModifiers = charactersIgnoringModifiers(event.key(), event.modifiers() & Qt::ShiftModifier);
    return input;
}

QString ClipboardKeyRouter::charactersIgnoringModifiers(int qtKey, bool shift)
{
    // Qt's special keys (Escape and above) have no characters.
    if (qtKey <= 0 || qtKey >= Qt::Key_Escape)
        return {};
    const char32_t code = char32_t(qtKey);
    const QString text = QString::fromUcs4(&code, 1);
    // Qt names letter keys by their capital, so Key_S is 0x53: without Shift it becomes "s", with
    // Shift it stays "S".
    return shift ? text.toUpper() : text.toLower();
}
