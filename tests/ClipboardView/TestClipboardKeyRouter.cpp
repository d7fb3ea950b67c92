/*
 * Checks the decision table that turns one key press or double click in the clipboard page into an
 * action, without building a page. Each row describes the state at the moment of the press as a
 * plain ClipboardKeyInput, passes it to the static router and compares the kind, the row and the
 * consumed flag of the answer. The last tests close the gap to real input: they build QKeyEvents
 * and check that the codes, flags and characters made from them are those the table assumes. No
 * state is shared between rows, so they can be reordered or added to freely.
 */
#include "ClipboardView/ClipboardKeyRouter.h"
#include "Platform/KeyCodes.h"
#include "TestMain.h"

#include <QKeyEvent>

// Test columns keep their values in QVariant-like storage, so both types have to be known to the
// meta-type system. The macro must stand at global scope, before the types are used in addColumn
// and QFETCH.
Q_DECLARE_METATYPE(ClipboardKeyInput)
Q_DECLARE_METATYPE(ClipboardKeyAction::Kind)

namespace {

using Focus = ClipboardKeyInput::Focus;
using Kind = ClipboardKeyAction::Kind;
// The Ctrl key of a Qt event arrives as the command flag, which keyCodesOfEvents checks. The row
// names follow the keyboard: command reads as Ctrl, option as Alt and control as Super.
constexpr quint64 command = ModifierFlags::command;
constexpr quint64 option = ModifierFlags::option;
constexpr quint64 control = ModifierFlags::control;
constexpr quint64 shift = ModifierFlags::shift;
// These are the codes KeyCodes gives, not Qt::Key values. Zero is a real key here, so a zero code
// can't be used to mean "no key".
constexpr quint16 sKey = 1;
constexpr quint16 aKey = 0;
constexpr quint16 keypadEnter = 76;
constexpr quint16 spaceKey = 49;

// A page in its window with ten rows, the hot key Ctrl+§ (10), nothing
// selected; rows of the table change what they need.
ClipboardKeyInput press(quint16 keyCode, Focus focus, quint64 modifiers = 0, int selected = 0)
{
    // Fields not set below keep the struct's own defaults, and rows rely on that: "Left at the
    // preview's start" sets no selection start, while the row after it sets 5.
    ClipboardKeyInput in;
    in.keyCode = keyCode;
    in.modifierFlags = modifiers;
    // Only the two letter keys get characters; all other codes leave them empty. The letter stays
    // lower case whatever modifiers are passed.
    in.charactersIgnoringModifiers = keyCode == sKey ? QStringLiteral("s") : keyCode == aKey ? QStringLiteral("a") : QString();
    in.hotKeyCode = 10;
    in.hotKeyModifiers = command;
    in.focus = focus;
    in.rowCount = 10;
    in.selectedRowCount = selected;
    // With any selection, even of several rows, the selected row is 3, which is why the pasteRow
    // and unlockRow rows of the table expect 3. With none it is -1.
    in.selectedRow = selected > 0 ? 3 : -1;
    return in;
}

// Takes the input by value, so a temporary from press() can be adjusted and returned in one
// expression, with no effect on other rows.
template <typename Change>
ClipboardKeyInput with(ClipboardKeyInput in, Change change)
{
    change(in);
    return in;
}

} // namespace

// Qt Test pairs each slot with the function of the same name ending in _data and runs the slot
// once for each row that function adds.
class TestClipboardKeyRouter : public QObject {
    Q_OBJECT

private slots:
    void routes_data()
    {
        QTest::addColumn<ClipboardKeyInput>("input");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("row");
        using R = ClipboardKeyRouter;
        // The default of -1 stands for an action that names no row. That includes consumed ones
        // such as pasteJoined and hideWindow, so a row number is given just where the action must
        // carry one.
        auto row = [](const char* name, const ClipboardKeyInput& in, Kind kind, int r = -1) {
            QTest::newRow(name) << in << kind << r;
        };

        // What passes before any key is looked at.
        row("page not in a window", with(press(R::escapeKey, Focus::table), [](auto& in) { in.inWindow = false; }),
            Kind::pass);
        // Code and modifiers both equal the hot key set in press(), so the key passes even with a
        // row selected.
        row("the registered hot key", press(10, Focus::table, command, 1), Kind::pass);
        row("the hot key's code with other modifiers goes on", press(10, Focus::table, command | option), Kind::pass);
        row("the hot key's code alone is no hot key", press(10, Focus::table), Kind::pass);
        // Escape in the list would otherwise hide the window, so a pass here can only come from
        // the hot key being compared before the Escape rule. The two assignments are joined by a
        // comma operator.
        row("hot key Escape with no modifiers passes",
            with(press(R::escapeKey, Focus::table), [](auto& in) { in.hotKeyCode = R::escapeKey, in.hotKeyModifiers = 0; }),
            Kind::pass);
        // The same press without the web view flag hides the window, as "Escape with no focus"
        // shows, so this flag has to be looked at before the Escape rule.
        row("Escape in a web view", with(press(R::escapeKey, Focus::other), [](auto& in) { in.focusInWebView = true; }),
            Kind::pass);
        row("Return in a web view",
            with(press(R::returnKey, Focus::other, 0, 1), [](auto& in) { in.focusInWebView = true; }), Kind::pass);
        // Builds a change for with() that installs a plug-in answering yes to one key name. The
        // name is captured by value twice because the inner function is stored in the input and
        // called long after this lambda has returned.
        auto captures = [](const QString& wanted) {
            return [wanted](ClipboardKeyInput& in) {
                in.selectedPluginCapturesKey = [wanted](const QString& key) { return key == wanted; };
            };
        };
        row("plug-in captures escape", with(press(R::escapeKey, Focus::table), captures("escape")), Kind::pass);
        row("plug-in captures enter", with(press(R::returnKey, Focus::table, 0, 1), captures("enter")), Kind::pass);
        // The plug-in is asked about the pressed key by name: a yes to "enter" must not hold back
        // Escape, nor the reverse in the next row.
        row("plug-in capturing enter leaves Escape", with(press(R::escapeKey, Focus::table), captures("enter")),
            Kind::hideWindow);
        row("plug-in capturing escape leaves Return", with(press(R::returnKey, Focus::table, 0, 1), captures("escape")),
            Kind::pasteRow, 3);
        row("plug-in is not asked for arrows", with(press(R::downArrow, Focus::searchField), captures("")),
            Kind::highlightActiveFilter);

        // Ctrl+S saves the edits only in the preview and the name field.
        row("Ctrl+S in the preview", press(sKey, Focus::previewText, command), Kind::saveEdits);
        row("Ctrl+S in the name field", press(sKey, Focus::nameField, command), Kind::saveEdits);
        // Shift may accompany Ctrl+S, but Alt or Super may not, as the Ctrl+Alt+S and Ctrl+Super+S
        // rows show.
        row("Ctrl+Shift+S in the preview", press(sKey, Focus::previewText, command | shift), Kind::saveEdits);
        row("Ctrl+S in the list", press(sKey, Focus::table, command), Kind::pass);
        row("Ctrl+S in the search field", press(sKey, Focus::searchField, command), Kind::pass);
        row("Ctrl+Alt+S in the preview", press(sKey, Focus::previewText, command | option), Kind::pass);
        row("Ctrl+Super+S in the preview", press(sKey, Focus::previewText, command | control), Kind::pass);
        row("Ctrl+A in the preview", press(aKey, Focus::previewText, command), Kind::pass);
        row("S alone in the preview", press(sKey, Focus::previewText), Kind::pass);

        // Any Ctrl, Alt or Super combination belongs to the rest of the app.
        row("Ctrl+Return", press(R::returnKey, Focus::table, command, 1), Kind::pass);
        row("Alt+Escape", press(R::escapeKey, Focus::table, option), Kind::pass);
        row("Super+Down", press(R::downArrow, Focus::searchField, control), Kind::pass);
        // Shift is not among the modifiers that make the router step aside, so Escape and Return
        // keep their meaning with it.
        row("Shift+Escape still hides", press(R::escapeKey, Focus::table, shift), Kind::hideWindow);
        row("Shift+Return still pastes", press(R::returnKey, Focus::searchField, shift, 1), Kind::pasteRow, 3);

        // Left and right.
        row("Left on a tab button", press(R::leftArrow, Focus::tabButton), Kind::showRecent);
        row("Left at the preview's start", press(R::leftArrow, Focus::previewText), Kind::focusTable);
        // Five characters into the text, Left must stay with the editor to move the caret. Only at
        // position 0 does it lead back to the list.
        row("Left inside the preview's text",
            with(press(R::leftArrow, Focus::previewText), [](auto& in) { in.previewSelectionStart = 5; }), Kind::pass);
        row("Left in the list", press(R::leftArrow, Focus::table, 0, 1), Kind::pass);
        row("Left in the search field", press(R::leftArrow, Focus::searchField), Kind::pass);
        row("Right on a tab button", press(R::rightArrow, Focus::tabButton), Kind::showFavorites);
        row("Right in the list", press(R::rightArrow, Focus::table, 0, 1), Kind::focusPreview);
        row("Right in the preview", press(R::rightArrow, Focus::previewText), Kind::pass);
        row("Right in the name field", press(R::rightArrow, Focus::nameField), Kind::pass);

        // Down and up.
        row("Down in the search field", press(R::downArrow, Focus::searchField), Kind::highlightActiveFilter);
        // With nothing selected the action carries row 0 to select. The next row has two rows
        // selected and expects -1, which leaves that selection alone.
        row("Down from a tab selects row 0", press(R::downArrow, Focus::tabButton), Kind::leaveTabsForTable, 0);
        row("Down from a tab keeps a selection", press(R::downArrow, Focus::tabButton, 0, 2), Kind::leaveTabsForTable);
        // There is no row to move to, so the highlight is just cleared; the row count must be
        // checked before row 0 is offered.
        row("Down from a tab over an empty list",
            with(press(R::downArrow, Focus::tabButton), [](auto& in) { in.rowCount = 0; }), Kind::clearHighlight);
        row("Down in the list", press(R::downArrow, Focus::table, 0, 1), Kind::pass);
        row("Up on a tab button", press(R::upArrow, Focus::tabButton), Kind::leaveTabsForSearch);
        // Up leaves the list only from the top row. The next case stays on row 3 and passes, so
        // the list moves its own selection.
        row("Up on row 0", with(press(R::upArrow, Focus::table, 0, 1), [](auto& in) { in.selectedRow = 0; }),
            Kind::highlightActiveFilter);
        row("Up on row 3", press(R::upArrow, Focus::table, 0, 1), Kind::pass);
        row("Up in the search field", press(R::upArrow, Focus::searchField), Kind::pass);

        // Escape hides from anywhere.
        row("Escape in the search field", press(R::escapeKey, Focus::searchField), Kind::hideWindow);
        row("Escape in the preview", press(R::escapeKey, Focus::previewText), Kind::hideWindow);
        row("Escape with no focus", press(R::escapeKey, Focus::other), Kind::hideWindow);

        // Return pastes by selection count, never from an editor.
        row("Return in the search field, one row", press(R::returnKey, Focus::searchField, 0, 1), Kind::pasteRow, 3);
        row("Return in the list, one row", press(R::returnKey, Focus::table, 0, 1), Kind::pasteRow, 3);
        row("Return on a tab button, one row", press(R::returnKey, Focus::tabButton, 0, 1), Kind::pasteRow, 3);
        // A joined paste covers the whole selection, so the action names no row although the
        // input's selected row is 3.
        row("Return, three rows", press(R::returnKey, Focus::table, 0, 3), Kind::pasteJoined);
        row("Return, two rows", press(R::returnKey, Focus::searchField, 0, 2), Kind::pasteJoined);
        row("Return, nothing selected", press(R::returnKey, Focus::searchField), Kind::pass);
        row("Return in the preview", press(R::returnKey, Focus::previewText, 0, 1), Kind::pass);
        row("Return in the name field", press(R::returnKey, Focus::nameField, 0, 1), Kind::pass);
        row("Return in another text field", press(R::returnKey, Focus::otherTextField, 0, 1), Kind::pass);
        row("Return on a locked row asks for the password",
            with(press(R::returnKey, Focus::table, 0, 1), [](auto& in) { in.selectedRowLocked = true; }),
            Kind::unlockRow, 3);
        // The lock flag matters for a single selected row only; with two rows the answer is still
        // pasteJoined.
        row("Return on several rows with a locked one",
            with(press(R::returnKey, Focus::table, 0, 2), [](auto& in) { in.selectedRowLocked = true; }),
            Kind::pasteJoined);
        // The keypad key has its own code, 76, and the Return rule does not cover it.
        // keyCodesOfEvents checks the same difference on a real event.
        row("Keypad Enter is not Return", press(keypadEnter, Focus::table, 0, 1), Kind::pass);
        row("Space is the list's own", press(spaceKey, Focus::table, 0, 1), Kind::pass);
    }

    void routes()
    {
        QFETCH(ClipboardKeyInput, input);
        QFETCH(Kind, kind);
        QFETCH(int, row);
        const ClipboardKeyAction action = ClipboardKeyRouter::route(input);
        QCOMPARE(action.kind, kind);
        QCOMPARE(action.row, row);
        // A pass must report itself as not consumed and every other kind as consumed, so a new
        // kind added to the table is held to this as well.
        QCOMPARE(action.consumed(), kind != Kind::pass);
    }

    void doubleClick_data()
    {
        // The slot passes a fixed count of 10 rows, so 0 to 9 are valid, 10 is the first row past
        // the end and -1 is a click on no row.
        QTest::addColumn<int>("clickedRow");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<Kind>("kind");
        QTest::newRow("a row") << 4 << false << Kind::pasteRow;
        QTest::newRow("a locked row") << 4 << true << Kind::unlockRow;
        QTest::newRow("the first row") << 0 << false << Kind::pasteRow;
        QTest::newRow("no row") << -1 << false << Kind::pass;
        QTest::newRow("past the end") << 10 << false << Kind::pass;
    }

    void doubleClick()
    {
        QFETCH(int, clickedRow);
        QFETCH(bool, locked);
        QFETCH(Kind, kind);
        const ClipboardKeyAction action = ClipboardKeyRouter::routeDoubleClick(clickedRow, 10, locked);
        QCOMPARE(action.kind, kind);
        // A pass must not leak the clicked row: a click on 10 in a list of 10 gives -1, while a
        // click on 4 gives 4.
        QCOMPARE(action.row, kind == Kind::pass ? -1 : clickedRow);
    }

    // The Ctrl+S rule compares what a real key event gives.
    void charactersFromEvents_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("characters");
        // The events are built without text, so the characters have to be worked out from the key
        // and its modifiers. Each value must match its column's type exactly, hence the explicit
        // conversions; joining two modifiers with | already gives Qt::KeyboardModifiers.
        QTest::newRow("Ctrl+S") << int(Qt::Key_S) << Qt::KeyboardModifiers(Qt::ControlModifier) << "s";
        QTest::newRow("Ctrl+Shift+S") << int(Qt::Key_S) << (Qt::ControlModifier | Qt::ShiftModifier) << "S";
        QTest::newRow("Ctrl+1") << int(Qt::Key_1) << Qt::KeyboardModifiers(Qt::ControlModifier) << "1";
        QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers() << "";
        QTest::newRow("Left") << int(Qt::Key_Left) << Qt::KeyboardModifiers() << "";
    }

    void charactersFromEvents()
    {
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, characters);
        const QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QCOMPARE(ClipboardKeyRouter::keyInput(event).charactersIgnoringModifiers, characters);
    }

    // The router's key codes are those KeyCodes gives real events.
    void keyCodesOfEvents()
    {
        const ClipboardKeyInput ctrlS
            = ClipboardKeyRouter::keyInput(QKeyEvent(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier));
        QCOMPARE(ctrlS.keyCode, sKey);
        QCOMPARE(ctrlS.modifierFlags, command);
        // keyInput is given the event alone, so the focus is filled in here before routing. This
        // runs the whole way from a Qt event to saveEdits.
        ClipboardKeyInput inPreview = ctrlS;
        inPreview.focus = Focus::previewText;
        QCOMPARE(ClipboardKeyRouter::route(inPreview).kind, Kind::saveEdits);

        // The code comes back as an optional, and QCOMPARE needs the same type on both sides, so
        // the expected code is wrapped too. A key without a code would then fail the comparison.
        QCOMPARE(KeyCodes::virtualKeyCode(QKeyEvent(QEvent::KeyPress, Qt::Key_Return, {})),
                 std::optional<quint16>(ClipboardKeyRouter::returnKey));
        QCOMPARE(KeyCodes::virtualKeyCode(QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, {})),
                 std::optional<quint16>(ClipboardKeyRouter::escapeKey));
        QCOMPARE(KeyCodes::virtualKeyCode(QKeyEvent(QEvent::KeyPress, Qt::Key_Left, {})),
                 std::optional<quint16>(ClipboardKeyRouter::leftArrow));
        QCOMPARE(KeyCodes::virtualKeyCode(QKeyEvent(QEvent::KeyPress, Qt::Key_Up, {})),
                 std::optional<quint16>(ClipboardKeyRouter::upArrow));
        // Only the difference from Return is asked for, so an empty optional would also satisfy
        // this check.
        QVERIFY(KeyCodes::virtualKeyCode(QKeyEvent(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier))
                != std::optional<quint16>(ClipboardKeyRouter::returnKey));
        // Compares the whole flag word, so Ctrl must set the command flag and nothing else.
        QCOMPARE(KeyCodes::modifierFlags(QKeyEvent(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier)), command);
    }
};

ZX_TEST_MAIN(TestClipboardKeyRouter)
#include "TestClipboardKeyRouter.moc"
