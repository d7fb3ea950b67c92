#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class QKeyEvent;

// One key press as the Clipboard tab's key monitor sees it. The controller
// fills it from the event and its own widgets; the router never touches a
// widget or the clipboard manager.
struct ClipboardKeyInput {
    // Which of the tab's widgets has the keyboard focus.
    enum class Focus {
        other,        // anything else (a button, nothing at all)
        searchField,  // the search field or its editor
        tabButton,    // the Recent or the Favorites button
        table,        // the clipboard list
        previewText,  // the preview's text view
        nameField,    // the preview's name field
        otherTextField // the editor of any other text field
    };
    enum class Filter { recent, favorites };

    // The stored key vocabulary (Platform/KeyCodes.h): virtual key code and
    // modifier flags (Command = Ctrl, Option = Alt, Control = Super).
    quint16 keyCode = 0xFFFF;
    quint64 modifierFlags = 0;
    // The key's characters with no modifier but Shift applied ("s" for
    // Ctrl+S); see charactersIgnoringModifiers().
    QString charactersIgnoringModifiers;

    // The controller is alive and its page is in a window (and visible).
    bool inWindow = true;
    // The application's registered main hot key.
    quint16 hotKeyCode = 0xFFFF;
    quint64 hotKeyModifiers = 0;
    // The focus widget or one of its ancestors is a web view.
    bool focusInWebView = false;
    // The main window's answer for "enter" or "escape": whether the selected
    // plug-in tab wants that key. Null when the window's content is not the
    // tabbed main view.
    std::function<bool(const QString& keyName)> selectedPluginCapturesKey;

    Focus focus = Focus::other;
    // Where the preview text's selection (or caret) starts.
    int previewSelectionStart = 0;
    Filter activeFilter = Filter::recent;
    int rowCount = 0;
    int selectedRowCount = 0;
    // The table's selected row (the last one selected), -1 for none.
    int selectedRow = -1;
    // The selected row's item is locked and has not been unlocked since launch.
    bool selectedRowLocked = false;
};

// What the monitor does with the key. Every kind but `pass` consumes it.
struct ClipboardKeyAction {
    enum class Kind {
        pass,
        saveEdits,             // Ctrl+S in the preview or the name field
        showRecent,            // filter Recent, apply it, highlight its button
        showFavorites,         // filter Favorites, apply it, highlight its button
        focusTable,            // the list takes the focus
        focusPreview,          // the preview's text takes the focus
        highlightActiveFilter, // highlight the active filter's button
        clearHighlight,        // un-highlight the filter buttons, nothing more
        leaveTabsForTable,     // un-highlight; select `row` when >= 0; focus the list
        leaveTabsForSearch,    // un-highlight; the search field takes the focus
        hideWindow,            // AppHost::hideWindow
        pasteRow,              // paste `row`'s item, then hideWindowAndPaste
        pasteJoined,           // paste the selected rows joined, then hideWindowAndPaste
        unlockRow              // open the unlock overlay for `row`; paste nothing
    };
    Kind kind = Kind::pass;
    int row = -1;

    bool consumed() const { return kind != Kind::pass; }
    bool operator==(const ClipboardKeyAction&) const = default;
};

// The Clipboard tab's keyboard rules: the registered hot key, web views, a
// plug-in tab wanting Return or Escape and every Ctrl/Alt/Super combination
// except Ctrl+S pass on; the arrows walk between the search field, the
// filter buttons, the list and the preview; Escape hides; Return pastes one
// row or several joined. Only the main Return key counts, not the keypad's.
class ClipboardKeyRouter {
public:
    static ClipboardKeyAction route(const ClipboardKeyInput& input);
    // A double-click on `clickedRow`: paste that row alone (even with several
    // selected), or ask for the password first when it is locked.
    static ClipboardKeyAction routeDoubleClick(int clickedRow, int rowCount, bool clickedRowLocked);

    // An input with the event's key fields (code, modifiers, characters)
    // filled in; the controller adds the rest.
    static ClipboardKeyInput keyInput(const QKeyEvent& event);
    // Lower-case key characters with Shift applied, from a Qt key (Key_S
    // with Ctrl gives "s"), as the Ctrl+S rule compares them.
    static QString charactersIgnoringModifiers(int qtKey, bool shift);

    // Virtual key codes.
    static constexpr quint16 returnKey = 36;
    static constexpr quint16 escapeKey = 53;
    static constexpr quint16 leftArrow = 123;
    static constexpr quint16 rightArrow = 124;
    static constexpr quint16 downArrow = 125;
    static constexpr quint16 upArrow = 126;
};
