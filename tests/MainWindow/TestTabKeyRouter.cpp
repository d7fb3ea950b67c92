/*
 * Checks how a key press becomes a tab strip action by sending table rows through the static
 * TabKeyRouter::route, with no widget or window involved. In each row the first seven values are
 * the input and the last two the expected kind and index. The tab count includes "+", so the tabs
 * before it have indexes 0 to tabCount - 2. Rows that expect passThrough also expect index -1.
 */
#include "MainWindow/TabKeyRouter.h"
#include "TestMain.h"

// These declarations let the types serve as data columns, which QTest handles through Qt's
// meta-type system.
Q_DECLARE_METATYPE(TabKeyAction::Kind)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(std::optional<int>)

// What the strip makes of a key press. Tabs are Clipboard, Screenshots,
// Voice and "+" (4) unless a row says otherwise; the key text is what Qt on
// X11 reports (Ctrl+digit gives the digit, Ctrl+Shift+1 gives "!").
class TestTabKeyRouter : public QObject {
    Q_OBJECT

    static constexpr auto none = Qt::NoModifier;
    // These constants are single enum values, so the rows wrap them in Qt::KeyboardModifiers: a
    // streamed value must have exactly the type of its column. The key codes are cast to int for
    // the same reason.
    static constexpr auto ctrl = Qt::ControlModifier;
    static constexpr auto keypad = Qt::KeypadModifier;

private slots:
    void routes_data()
    {
        using Kind = TabKeyAction::Kind;
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        QTest::addColumn<std::optional<int>>("focusedButton");
        QTest::addColumn<bool>("focusInTextField");
        QTest::addColumn<int>("tabCount");
        QTest::addColumn<int>("selectedTabIndex");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("index");

        // An empty optional means that no tab button has the focus, which differs from 0, the
        // first tab.
        const std::optional<int> noFocus;
        const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;

        // Ctrl with a digit: the first tabs, never "+".
        QTest::newRow("Ctrl+1 selects the first tab") << Qt::KeyboardModifiers(ctrl) << "1" << int(Qt::Key_1)
                                                      << noFocus << false << 4 << 2 << Kind::selectTab << 0;
        QTest::newRow("Ctrl+3 selects the third tab") << Qt::KeyboardModifiers(ctrl) << "3" << int(Qt::Key_3)
                                                      << noFocus << true << 4 << 0 << Kind::selectTab << 2;
        // Digit 4 stands for index 3, and with four tabs that is "+", so the key is not taken.
        // Digit 3 in the row above gives index 2, the last tab before it.
        QTest::newRow("Ctrl+4 would be the + tab") << Qt::KeyboardModifiers(ctrl) << "4" << int(Qt::Key_4) << noFocus
                                                   << false << 4 << 0 << Kind::passThrough << -1;
        QTest::newRow("Ctrl+6 with eight tabs") << Qt::KeyboardModifiers(ctrl) << "6" << int(Qt::Key_6) << noFocus
                                                << false << 8 << 0 << Kind::selectTab << 5;
        // With nine tabs index 6 is an ordinary tab, as "+" sits at 8. Only the limit of six
        // digits can make this row pass through, not the length of the strip.
        QTest::newRow("Ctrl+7 is beyond six") << Qt::KeyboardModifiers(ctrl) << "7" << int(Qt::Key_7) << noFocus
                                              << false << 9 << 0 << Kind::passThrough << -1;
        QTest::newRow("Ctrl+0") << Qt::KeyboardModifiers(ctrl) << "0" << int(Qt::Key_0) << noFocus << false << 4 << 1
                                << Kind::passThrough << -1;
        QTest::newRow("Ctrl+Shift+1 gives !") << ctrlShift << "!" << int(Qt::Key_Exclam) << noFocus << false << 4 << 1
                                              << Kind::passThrough << -1;
        // The text has to be a single digit. Twenty tabs leave room for index 11, so a range check
        // on the number 12 could not be what turns it down.
        QTest::newRow("Ctrl with 12") << Qt::KeyboardModifiers(ctrl) << "12" << 0 << noFocus << false << 20 << 1
                                      << Kind::passThrough << -1;
        // The digit is taken from the text and not from the key code: Key_1 with an empty text
        // selects nothing.
        QTest::newRow("Ctrl with no text") << Qt::KeyboardModifiers(ctrl) << "" << int(Qt::Key_1) << noFocus << false
                                           << 4 << 1 << Kind::passThrough << -1;
        // Digit 1 means index 0, but here index 0 is "+" itself, so there is no tab to select.
        QTest::newRow("Ctrl+1 with only +") << Qt::KeyboardModifiers(ctrl) << "1" << int(Qt::Key_1) << noFocus
                                            << false << 1 << 0 << Kind::passThrough << -1;
        QTest::newRow("1 without Ctrl") << Qt::KeyboardModifiers(none) << "1" << int(Qt::Key_1) << noFocus << true
                                        << 4 << 1 << Kind::passThrough << -1;
        // This row and the next two use arrows that would move along the strip if pressed alone.
        // Ctrl, Meta or Shift turns each of them into a pass-through.
        QTest::newRow("Ctrl+Left on a focused tab") << Qt::KeyboardModifiers(ctrl) << "" << int(Qt::Key_Left)
                                                    << std::optional<int>(2) << false << 4 << 2 << Kind::passThrough
                                                    << -1;
        QTest::newRow("Meta+Left on a focused tab") << Qt::KeyboardModifiers(Qt::MetaModifier) << ""
                                                    << int(Qt::Key_Left) << std::optional<int>(2) << false << 4 << 2
                                                    << Kind::passThrough << -1;
        QTest::newRow("Shift+Right on a focused tab") << Qt::KeyboardModifiers(Qt::ShiftModifier) << ""
                                                      << int(Qt::Key_Right) << std::optional<int>(0) << false << 4
                                                      << 0 << Kind::passThrough << -1;

        // Left and right move along the strip, selecting as they go.
        QTest::newRow("Left") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Left) << std::optional<int>(2)
                              << false << 4 << 2 << Kind::selectAndFocusButton << 1;
        // The step is clamped at 0 and still reported as a select-and-focus action, not as a key
        // left alone.
        QTest::newRow("Left at the first tab stays") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Left)
                                                     << std::optional<int>(0) << false << 4 << 0
                                                     << Kind::selectAndFocusButton << 0;
        QTest::newRow("Right") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Right) << std::optional<int>(0)
                               << false << 4 << 0 << Kind::selectAndFocusButton << 1;
        // The highest target is tabCount - 2, here 2, so a step from 2 to 3 is held at 2.
        QTest::newRow("Right before + stays") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Right)
                                              << std::optional<int>(2) << false << 4 << 2
                                              << Kind::selectAndFocusButton << 2;
        // The same limit applies when the focus is already on "+": 3 + 1 is cut down to 2, which
        // moves the focus back by one.
        QTest::newRow("Right on + goes back before it") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Right)
                                                        << std::optional<int>(3) << false << 4 << 3
                                                        << Kind::selectAndFocusButton << 2;
        // With a single tab the upper limit would be -1, so there is no valid target and the key
        // passes through.
        QTest::newRow("Right with + the only tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Right)
                                                   << std::optional<int>(0) << false << 1 << 0 << Kind::passThrough
                                                   << -1;
        // Left is bounded only by 0, so unlike Right it still yields an action here, and that
        // action lands on "+".
        QTest::newRow("Left with + the only tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Left)
                                                  << std::optional<int>(0) << false << 1 << 0
                                                  << Kind::selectAndFocusButton << 0;
        QTest::newRow("Left without a focused tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Left)
                                                    << noFocus << true << 4 << 1 << Kind::passThrough << -1;
        QTest::newRow("Right without a focused tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Right)
                                                     << noFocus << true << 4 << 1 << Kind::passThrough << -1;
        // Qt marks arrows from the numeric keypad with KeypadModifier. That flag must not count as
        // a held modifier, or these keys would pass through as Ctrl+Left does.
        QTest::newRow("keypad Left") << Qt::KeyboardModifiers(keypad) << "" << int(Qt::Key_Left)
                                     << std::optional<int>(1) << false << 4 << 1 << Kind::selectAndFocusButton << 0;
        QTest::newRow("keypad Right") << Qt::KeyboardModifiers(keypad) << "" << int(Qt::Key_Right)
                                      << std::optional<int>(1) << false << 4 << 1 << Kind::selectAndFocusButton << 2;

        // Down goes from the strip to the selected tab's page, up comes back.
        QTest::newRow("Down on a focused tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Down)
                                               << std::optional<int>(1) << false << 4 << 1 << Kind::focusSearchField
                                               << 1;
        QTest::newRow("keypad Down on a focused tab") << Qt::KeyboardModifiers(keypad) << "" << int(Qt::Key_Down)
                                                      << std::optional<int>(0) << false << 4 << 0
                                                      << Kind::focusSearchField << 0;
        // Down is taken only from a focused tab button, so a text field keeps the key for itself.
        QTest::newRow("Down in a text field") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Down) << noFocus
                                              << true << 4 << 0 << Kind::passThrough << -1;
        // No button has the focus here, so the index comes from the selected tab, 2.
        QTest::newRow("Up in a text field") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Up) << noFocus << true
                                            << 4 << 2 << Kind::focusSelectedButton << 2;
        QTest::newRow("keypad Up in a text field") << Qt::KeyboardModifiers(keypad) << "" << int(Qt::Key_Up)
                                                   << noFocus << true << 4 << 0 << Kind::focusSelectedButton << 0;
        // Up needs the focus in a text field. Without it the key passes through, both here and in
        // the next row, where a tab button has the focus.
        QTest::newRow("Up elsewhere") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Up) << noFocus << false
                                      << 4 << 0 << Kind::passThrough << -1;
        QTest::newRow("Up on a focused tab") << Qt::KeyboardModifiers(none) << "" << int(Qt::Key_Up)
                                             << std::optional<int>(1) << false << 4 << 1 << Kind::passThrough << -1;
        QTest::newRow("Alt+Up in a text field") << Qt::KeyboardModifiers(Qt::AltModifier) << "" << int(Qt::Key_Up)
                                                << noFocus << true << 4 << 0 << Kind::passThrough << -1;

        QTest::newRow("another key on a focused tab") << Qt::KeyboardModifiers(none) << "a" << int(Qt::Key_A)
                                                      << std::optional<int>(1) << false << 4 << 1
                                                      << Kind::passThrough << -1;
    }
    void routes()
    {
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, text);
        QFETCH(int, key);
        QFETCH(std::optional<int>, focusedButton);
        QFETCH(bool, focusInTextField);
        QFETCH(int, tabCount);
        QFETCH(int, selectedTabIndex);
        QFETCH(TabKeyAction::Kind, kind);
        QFETCH(int, index);

        // The braces fill route's argument by position, so the order of the values matters: two
        // neighbouring ints, such as tabCount and selectedTabIndex, could be swapped without a
        // compile error.
        const TabKeyAction action =
            TabKeyRouter::route({modifiers, text, key, focusedButton, focusInTextField, tabCount, selectedTabIndex});
        QCOMPARE(action.kind, kind);
        QCOMPARE(action.index, index);
    }
};

ZX_TEST_MAIN(TestTabKeyRouter)
#include "TestTabKeyRouter.moc"
