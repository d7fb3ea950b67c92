/*
 * Checks how stored key codes translate to X11 symbols, Qt keys and display names, and how key
 * events and modifiers translate back. One table drives both directions: each row is looked up by
 * its code and then found again from hand-made events, and the codes below 128 that it leaves out
 * must have neither name nor symbol. Separate cases cover what a table row cannot show, such as an
 * event whose symbol and Qt key disagree. The last cases go through AppDelegate, which joins a key
 * name and modifier flags into the text for a hotkey.
 */
#include "Platform/KeyCodes.h"
#include "Shell/AppDelegate.h"
#include "Kit/HotKeyNames.h"
#include "TestMain.h"

#include <QKeyEvent>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

// The stored key vocabulary: each virtual key code's X11 symbol, Qt key and
// display name, the way key events come back to a code, and the modifier
// translations.
class TestKeyCodes : public QObject {
    Q_OBJECT

    struct Row {
        // Unique within the table. The values run from 0 to 126, and 0 is a real key, the A, so it
        // cannot be used to mean "no key".
        quint16 code;
        // The symbol without Shift, so letters are the lowercase ones. For keypad digits and the
        // decimal key it is the symbol with NumLock on.
        quint32 keysym;
        // Not unique: a keypad key shares it with a key of the main block. Qt::Key_1 belongs to
        // both 18 and 83, and only the keypad modifier tells them apart.
        int qtKey;
        // UTF-8, since "§" and the arrows lie outside ASCII; it has to be read with fromUtf8.
        const char* name;
        // Set for keys whose Qt event carries the keypad modifier. Rows that leave it out are keys
        // outside the keypad.
        bool keypad = false;
        quint32 numLockOff = 0; // a keypad key's other symbol
    };
    // The expected values are written out here rather than taken from KeyCodes, so a wrong entry
    // there shows up as a difference. A key added to KeyCodes needs a row here and a new count in
    // unnamedCodesHaveNoKey.
    static QList<Row> table()
    {
        // The codes do not follow the characters: 22 is the 6 and 23 the 5, F1 is 122 and F2 is
        // 120. Names can differ from the X symbol as well: BackSpace is "Delete", and the Delete
        // key is "Forward Delete".
        return {
            {0, XK_a, Qt::Key_A, "A"},          {1, XK_s, Qt::Key_S, "S"},
            {2, XK_d, Qt::Key_D, "D"},          {3, XK_f, Qt::Key_F, "F"},
            {4, XK_h, Qt::Key_H, "H"},          {5, XK_g, Qt::Key_G, "G"},
            {6, XK_z, Qt::Key_Z, "Z"},          {7, XK_x, Qt::Key_X, "X"},
            {8, XK_c, Qt::Key_C, "C"},          {9, XK_v, Qt::Key_V, "V"},
            {10, XK_section, Qt::Key_section, "§"},
            {11, XK_b, Qt::Key_B, "B"},         {12, XK_q, Qt::Key_Q, "Q"},
            {13, XK_w, Qt::Key_W, "W"},         {14, XK_e, Qt::Key_E, "E"},
            {15, XK_r, Qt::Key_R, "R"},         {16, XK_y, Qt::Key_Y, "Y"},
            {17, XK_t, Qt::Key_T, "T"},         {18, XK_1, Qt::Key_1, "1"},
            {19, XK_2, Qt::Key_2, "2"},         {20, XK_3, Qt::Key_3, "3"},
            {21, XK_4, Qt::Key_4, "4"},         {22, XK_6, Qt::Key_6, "6"},
            {23, XK_5, Qt::Key_5, "5"},         {24, XK_equal, Qt::Key_Equal, "="},
            {25, XK_9, Qt::Key_9, "9"},         {26, XK_7, Qt::Key_7, "7"},
            {27, XK_minus, Qt::Key_Minus, "-"}, {28, XK_8, Qt::Key_8, "8"},
            {29, XK_0, Qt::Key_0, "0"},         {30, XK_bracketright, Qt::Key_BracketRight, "]"},
            {31, XK_o, Qt::Key_O, "O"},         {32, XK_u, Qt::Key_U, "U"},
            {33, XK_bracketleft, Qt::Key_BracketLeft, "["},
            {34, XK_i, Qt::Key_I, "I"},         {35, XK_p, Qt::Key_P, "P"},
            {36, XK_Return, Qt::Key_Return, "Return"},
            {37, XK_l, Qt::Key_L, "L"},         {38, XK_j, Qt::Key_J, "J"},
            {39, XK_apostrophe, Qt::Key_Apostrophe, "'"},
            {40, XK_k, Qt::Key_K, "K"},         {41, XK_semicolon, Qt::Key_Semicolon, ";"},
            {42, XK_backslash, Qt::Key_Backslash, "\\"},
            {43, XK_comma, Qt::Key_Comma, ","}, {44, XK_slash, Qt::Key_Slash, "/"},
            {45, XK_n, Qt::Key_N, "N"},         {46, XK_m, Qt::Key_M, "M"},
            {47, XK_period, Qt::Key_Period, "."},
            {48, XK_Tab, Qt::Key_Tab, "Tab"},   {49, XK_space, Qt::Key_Space, "Space"},
            {50, XK_grave, Qt::Key_QuoteLeft, "`"},
            {51, XK_BackSpace, Qt::Key_Backspace, "Delete"},
            {53, XK_Escape, Qt::Key_Escape, "Escape"},
            {122, XK_F1, Qt::Key_F1, "F1"},     {120, XK_F2, Qt::Key_F2, "F2"},
            {99, XK_F3, Qt::Key_F3, "F3"},      {118, XK_F4, Qt::Key_F4, "F4"},
            {96, XK_F5, Qt::Key_F5, "F5"},      {97, XK_F6, Qt::Key_F6, "F6"},
            {98, XK_F7, Qt::Key_F7, "F7"},      {100, XK_F8, Qt::Key_F8, "F8"},
            {101, XK_F9, Qt::Key_F9, "F9"},     {109, XK_F10, Qt::Key_F10, "F10"},
            {103, XK_F11, Qt::Key_F11, "F11"},  {111, XK_F12, Qt::Key_F12, "F12"},
            {105, XK_F13, Qt::Key_F13, "F13"},  {107, XK_F14, Qt::Key_F14, "F14"},
            {113, XK_F15, Qt::Key_F15, "F15"},  {106, XK_F16, Qt::Key_F16, "F16"},
            {64, XK_F17, Qt::Key_F17, "F17"},   {79, XK_F18, Qt::Key_F18, "F18"},
            {80, XK_F19, Qt::Key_F19, "F19"},   {90, XK_F20, Qt::Key_F20, "F20"},
            {123, XK_Left, Qt::Key_Left, "←"},  {124, XK_Right, Qt::Key_Right, "→"},
            {125, XK_Down, Qt::Key_Down, "↓"},  {126, XK_Up, Qt::Key_Up, "↑"},
            // Keys of a PC keyboard that the other platform has codes for.
            {82, XK_KP_0, Qt::Key_0, "Keypad 0", true, XK_KP_Insert},
            {83, XK_KP_1, Qt::Key_1, "Keypad 1", true, XK_KP_End},
            {84, XK_KP_2, Qt::Key_2, "Keypad 2", true, XK_KP_Down},
            {85, XK_KP_3, Qt::Key_3, "Keypad 3", true, XK_KP_Next},
            {86, XK_KP_4, Qt::Key_4, "Keypad 4", true, XK_KP_Left},
            {87, XK_KP_5, Qt::Key_5, "Keypad 5", true, XK_KP_Begin},
            {88, XK_KP_6, Qt::Key_6, "Keypad 6", true, XK_KP_Right},
            {89, XK_KP_7, Qt::Key_7, "Keypad 7", true, XK_KP_Home},
            {91, XK_KP_8, Qt::Key_8, "Keypad 8", true, XK_KP_Up},
            {92, XK_KP_9, Qt::Key_9, "Keypad 9", true, XK_KP_Prior},
            {65, XK_KP_Decimal, Qt::Key_Period, "Keypad .", true, XK_KP_Delete},
            {67, XK_KP_Multiply, Qt::Key_Asterisk, "Keypad *", true},
            {69, XK_KP_Add, Qt::Key_Plus, "Keypad +", true},
            {75, XK_KP_Divide, Qt::Key_Slash, "Keypad /", true},
            {78, XK_KP_Subtract, Qt::Key_Minus, "Keypad -", true},
            {81, XK_KP_Equal, Qt::Key_Equal, "Keypad =", true},
            {76, XK_KP_Enter, Qt::Key_Enter, "Enter", true},
            {114, XK_Insert, Qt::Key_Insert, "Insert"},
            {115, XK_Home, Qt::Key_Home, "Home"},
            {116, XK_Prior, Qt::Key_PageUp, "Page Up"},
            {117, XK_Delete, Qt::Key_Delete, "Forward Delete"},
            {119, XK_End, Qt::Key_End, "End"},
            {121, XK_Next, Qt::Key_PageDown, "Page Down"},
            {72, XF86XK_AudioRaiseVolume, Qt::Key_VolumeUp, "Volume Up"},
            {73, XF86XK_AudioLowerVolume, Qt::Key_VolumeDown, "Volume Down"},
            {74, XF86XK_AudioMute, Qt::Key_VolumeMute, "Mute"},
            {110, XK_Menu, Qt::Key_Menu, "Menu"},
        };
    }

    // Puts the symbol into the event's native virtual key, where Qt's X11 platform plugin delivers
    // it. Scan code and native modifiers stay 0. The Qt key is 0 unless given, so a code found for
    // such an event can only come from the symbol.
    static QKeyEvent nativeEvent(quint32 keysym, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int qtKey = 0)
    {
        return QKeyEvent(QEvent::KeyPress, qtKey, modifiers, 0, keysym, 0);
    }

private slots:
    void namedKey_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("keypad");
        QTest::addColumn<quint32>("numLockOff");
        // The code in front keeps row names apart and easy to select, as in "18 1" and "83 Keypad
        // 1". It is widened to int because QtTest wants exactly the type the column was declared
        // with.
        for (const Row& row : table())
            QTest::addRow("%d %s", row.code, row.name) << int(row.code) << row.keysym << row.qtKey
                                                       << QString::fromUtf8(row.name) << row.keypad << row.numLockOff;
    }

    void namedKey()
    {
        QFETCH(int, code);
        QFETCH(quint32, keysym);
        QFETCH(int, qtKey);
        QFETCH(QString, name);
        QFETCH(bool, keypad);
        QFETCH(quint32, numLockOff);
        QCOMPARE(keyName(quint16(code)), name);
        // Compared as an optional, so a missing symbol fails as "no value" and is not mistaken for
        // the symbol 0.
        QCOMPARE(KeyCodes::keysym(quint16(code)), std::optional<quint32>(keysym));
        QCOMPARE(KeyCodes::numLockOffKeysym(quint16(code)), numLockOff);
        // Back from a key event, whether it carries the X symbol (either of
        // a keypad key's) or only the Qt key.
        QCOMPARE(KeyCodes::virtualKeyCode(nativeEvent(keysym)), std::optional<quint16>(code));
        // Rows without a second symbol hold 0, which in an event would mean that there is no
        // symbol at all, so they skip this check.
        if (numLockOff)
            QCOMPARE(KeyCodes::virtualKeyCode(nativeEvent(numLockOff, Qt::KeypadModifier)), std::optional<quint16>(code));
        // This event has no native symbol, so the Qt key and the keypad modifier must be enough.
        // Qt::Key_1 gives 18 without the modifier and 83 with it.
        const QKeyEvent plain(QEvent::KeyPress, qtKey, keypad ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(KeyCodes::virtualKeyCode(plain), std::optional<quint16>(code));
    }

    // Every code below 128 either has a name and a symbol or neither: one
    // table cannot know a key the other lacks.
    void unnamedCodesHaveNoKey()
    {
        QList<quint16> named;
        for (const Row& row : table())
            named << row.code;
        // Guards the table itself: a row lost or added by accident is noticed here. With 104 codes
        // named, the loop below is left with 24, such as 52.
        QCOMPARE(named.size(), 104);
        for (int code = 0; code < 128; ++code) {
            if (named.contains(quint16(code)))
                continue;
            // A code without a name is shown by its number, so 52 reads "Key(52)" and the text is
            // never empty.
            QCOMPARE(keyName(quint16(code)), QStringLiteral("Key(%1)").arg(code));
            QCOMPARE(KeyCodes::keysym(quint16(code)), std::nullopt);
        }
        // Codes past the 128 checked above, up to the largest a quint16 can hold, must get the
        // same fallback instead of reading beyond a table.
        QCOMPARE(keyName(200), QStringLiteral("Key(200)"));
        QCOMPARE(keyName(65535), QStringLiteral("Key(65535)"));
        QCOMPARE(KeyCodes::keysym(65535), std::nullopt);
    }

    // Keys named by what the current layout types on them, and the one
    // found by its place when the layout lacks its symbol.
    void characterKeysAndPlaces()
    {
        // Letters, digits and punctuation, whose label depends on the layout. Space is not among
        // them although it types something, and neither are the keypad digits; both are in the
        // list below.
        for (const quint16 code : {0, 10, 18, 24, 29, 42, 47, 50})
            QVERIFY2(KeyCodes::typesCharacter(code), qPrintable(QString::number(code)));
        for (const quint16 code : {36, 48, 49, 51, 53, 76, 83, 115, 122, 126, 200})
            QVERIFY2(!KeyCodes::typesCharacter(code), qPrintable(QString::number(code)));
        // TLDE is the name XKB gives to the key left of the 1, so that key can be found even when
        // no key of the layout types §.
        QCOMPARE(QString::fromLatin1(KeyCodes::placeName(10)), QStringLiteral("TLDE"));
        // Other keys have no place and answer null, including the grave key, 50, and a code
        // outside the table.
        for (const quint16 code : {0, 50, 83, 200})
            QCOMPARE(KeyCodes::placeName(code), nullptr);
    }

    void keyEventToCode_data()
    {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("expected"); // -1: none

        // Shift turns a letter's symbol into the capital.
        QTest::newRow("capital G symbol") << quint32(XK_G) << int(Qt::Key_G) << 5;
        // Without a Qt key the capital alone must lead to the letter. The expected 0 is the code
        // of A, which is why "none" is written as -1.
        QTest::newRow("capital A symbol") << quint32(XK_A) << 0 << 0;
        QTest::newRow("capital Z symbol") << quint32(XK_Z) << 0 << 6;
        // The symbol decides when there is one.
        QTest::newRow("symbol over Qt key") << quint32(XK_h) << int(Qt::Key_G) << 4;
        // A symbol that is present but unknown ends the search. The Qt key G, which would give 5,
        // must not be used instead.
        QTest::newRow("symbol without code") << quint32(XK_plusminus) << int(Qt::Key_G) << -1;
        // On a US layout this is Shift with the 3 key. The symbol is in no row, so the answer is
        // no code rather than 20. Only letters are found through their shifted symbol.
        QTest::newRow("shifted digit symbol") << quint32(XK_numbersign) << int(Qt::Key_NumberSign) << -1;
        // The two keys have codes of their own: 76 for the keypad's Enter, 36 for Return.
        QTest::newRow("keypad enter is not Return") << quint32(XK_KP_Enter) << int(Qt::Key_Enter) << 76;
        // The Qt key is the same as for the End key, 119, but the keypad symbol decides for 83.
        QTest::newRow("keypad 1 with NumLock off") << quint32(XK_KP_End) << int(Qt::Key_End) << 83;
        QTest::newRow("symbol of no key in the table") << quint32(XK_Print) << int(Qt::Key_Print) << -1;
        // With symbol 0 the Qt key is consulted, and Print has no code there either.
        QTest::newRow("no symbol, unknown Qt key") << quint32(0) << int(Qt::Key_Print) << -1;
        QTest::newRow("no symbol, no key") << quint32(0) << 0 << -1;
    }

    void keyEventToCode()
    {
        QFETCH(quint32, keysym);
        QFETCH(int, qtKey);
        QFETCH(int, expected);
        // Shift is set in every row, so these results also show that the modifier does not change
        // which code is found.
        const std::optional<quint16> code = KeyCodes::virtualKeyCode(nativeEvent(keysym, Qt::ShiftModifier, qtKey));
        QCOMPARE(code, expected < 0 ? std::nullopt : std::optional<quint16>(expected));
    }

    void modifierFlags_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<quint64>("flags");
        QTest::newRow("none") << int(Qt::NoModifier) << quint64(0);
        // The flag names are not the names on the keys: Ctrl sets command and the Super key sets
        // control. Mixing up the two would swap them in every stored hotkey.
        QTest::newRow("Ctrl is command") << int(Qt::ControlModifier) << ModifierFlags::command;
        QTest::newRow("Alt is option") << int(Qt::AltModifier) << ModifierFlags::option;
        QTest::newRow("Super is control") << int(Qt::MetaModifier) << ModifierFlags::control;
        QTest::newRow("Shift") << int(Qt::ShiftModifier) << ModifierFlags::shift;
        QTest::newRow("all four") << int(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier)
                                  << ModifierFlags::all;
        // Qt adds the keypad modifier to events from the keypad. If it got through, the same
        // hotkey pressed there would carry different flags.
        QTest::newRow("keypad is not a modifier") << int(Qt::KeypadModifier | Qt::ControlModifier)
                                                  << ModifierFlags::command;
    }

    void modifierFlags()
    {
        QFETCH(int, modifiers);
        QFETCH(quint64, flags);
        // The symbol is the same in every row, so only the modifiers can change the result.
        QCOMPARE(KeyCodes::modifierFlags(nativeEvent(XK_g, Qt::KeyboardModifiers(modifiers))), flags);
    }

    void carbonModifiers_data()
    {
        QTest::addColumn<quint64>("flags");
        QTest::addColumn<quint32>("carbon");
        QTest::newRow("none") << quint64(0) << quint32(0);
        // Each flag becomes one bit: command 8, shift 9, option 11, control 12. Bit 10, worth
        // 1024, does not occur in any result.
        QTest::newRow("command") << ModifierFlags::command << quint32(256);
        QTest::newRow("shift") << ModifierFlags::shift << quint32(512);
        QTest::newRow("option") << ModifierFlags::option << quint32(2048);
        QTest::newRow("control") << ModifierFlags::control << quint32(4096);
        // The bits are added up: 256 + 512 = 768 here, and 4096 + 2048 = 6144 in the next row.
        QTest::newRow("command shift") << (ModifierFlags::command | ModifierFlags::shift) << quint32(768);
        QTest::newRow("control option") << (ModifierFlags::control | ModifierFlags::option) << quint32(6144);
        QTest::newRow("all four") << ModifierFlags::all << quint32(256 + 512 + 2048 + 4096);
        // Caps lock (16), numeric pad (21), help (22), function (23) and
        // stray high bits are dropped.
        QTest::newRow("other bits only") << ((1ull << 16) | (1ull << 21) | (1ull << 22) | (1ull << 23) | (1ull << 40))
                                         << quint32(0);
        // The low 16 bits are all set in the input, among them those worth 256, 512, 2048 and
        // 4096. They must not be copied to the result, which holds just the 256 that command
        // stands for.
        QTest::newRow("other bits with command") << ((1ull << 16) | ModifierFlags::command | 0xffffull)
                                                 << quint32(256);
    }

    void carbonModifiers()
    {
        QFETCH(quint64, flags);
        QFETCH(quint32, carbon);
        // The leading :: is needed: inside the class the plain name means this test method, which
        // hides the function being tested.
        QCOMPARE(::carbonModifiers(flags), carbon);
    }

    void describeHotkey_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<quint64>("flags");
        QTest::addColumn<QString>("description");
        // The text uses the names on the keys, the reverse of the modifierFlags rows: control
        // reads "Super" and option reads "Alt". Code 5 supplies the G.
        QTest::newRow("control option G") << 5 << (ModifierFlags::control | ModifierFlags::option)
                                          << QStringLiteral("Super+Alt+G");
        QTest::newRow("command shift section") << 10 << (ModifierFlags::command | ModifierFlags::shift)
                                               << QStringLiteral("Ctrl+Shift+§");
        // The number fallback of keyName is used here too, and with no flags there is no "+" in
        // front of it.
        QTest::newRow("unnamed code") << 200 << quint64(0) << QStringLiteral("Key(200)");
        QTest::newRow("F20") << 90 << quint64(0) << QStringLiteral("F20");
        // The order is always Super, Ctrl, Alt, Shift, and the key comes last.
        QTest::newRow("modifiers in the desktop's order") << 126 << ModifierFlags::all << QStringLiteral("Super+Ctrl+Alt+Shift+↑");
        // Bit 16 is none of the four modifiers, so it leaves no trace, not even an extra "+".
        QTest::newRow("other bits show nothing") << 49 << ((1ull << 16) | ModifierFlags::shift)
                                                 << QStringLiteral("Shift+Space");
    }

    void describeHotkey()
    {
        QFETCH(int, code);
        QFETCH(quint64, flags);
        QFETCH(QString, description);
        // A new delegate for each row, so the current key and modifiers set below never reach
        // another row.
        AppDelegate delegate;
        QCOMPARE(delegate.describeHotkey(quint16(code), flags), description);
        // An absent argument stands for the current key or modifiers.
        delegate.currentHotkey = quint16(code);
        delegate.currentModifiers = flags;
        QCOMPARE(delegate.describeHotkey(), description);
        // With the current modifiers cleared, the flags in the text can only come from the
        // argument, while the key still comes from currentHotkey.
        delegate.currentModifiers = 0;
        QCOMPARE(delegate.describeHotkey(std::nullopt, flags), description);
        // Now the other way round: the current key is 0, the code of A, so an A in the text would
        // mean that the argument had been ignored.
        delegate.currentHotkey = 0;
        delegate.currentModifiers = flags;
        QCOMPARE(delegate.describeHotkey(quint16(code)), description);
    }

    // No field is assigned before the call, so this fixes the starting values: code 10 reads "§"
    // and the command flag reads "Ctrl".
    void describeHotkeyOfANewDelegate()
    {
        // Key code 10 with the command flag until settings are loaded.
        QCOMPARE(AppDelegate().describeHotkey(), QStringLiteral("Ctrl+§"));
    }
};

ZX_TEST_MAIN(TestKeyCodes)
#include "TestKeyCodes.moc"
