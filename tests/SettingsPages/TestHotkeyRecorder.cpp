#include "LogMark.h"
#include "Platform/KeyCodes.h"
#include "Platform/KeyMonitorRegistry.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11Connection.h"
#include "SettingsPages/HotkeyRecorder.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's event names collide with Qt's.
#undef KeyPress
#undef KeyRelease

Q_DECLARE_METATYPE(std::optional<HotkeyRecorder::Hotkey>)

// Recording a hot key for a settings row: which key presses stand for which
// stored key code and modifier word, and the recording itself through the
// application's key monitors — in-process key events, and real presses of
// the X server's keyboard when there is one.
class TestHotkeyRecorder : public QObject {
    Q_OBJECT

    using Hotkey = HotkeyRecorder::Hotkey;
    using Maybe = std::optional<Hotkey>;

    static constexpr quint64 ctrl = ModifierFlags::command;
    static constexpr quint64 alt = ModifierFlags::option;
    static constexpr quint64 meta = ModifierFlags::control;
    static constexpr quint64 shift = ModifierFlags::shift;

    LogMark m_log;
    QStringList m_announced; // the "key" of each "SettingsChanged"
    NotificationCenter::Token m_observer = 0;

    struct Recording {
        HotkeyRecorder recorder;
        QStringList replies;
        void start(const QString& row)
        {
            recorder.record(row + QStringLiteral("Hotkey"), row + QStringLiteral("Modifiers"),
                            [this](const QString& script) { replies << script; });
        }
    };

    static void press(QWidget* to, int key, Qt::KeyboardModifiers modifiers, const QString& text = {},
                      bool autoRepeat = false)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text, autoRepeat);
        QApplication::sendEvent(to, &event);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text, autoRepeat);
        QApplication::sendEvent(to, &release);
    }

    // The page's call for a display text that JSON writes as it stands.
    static QString told(const char* row, const char* display)
    {
        return QStringLiteral("window.hotkeyRecorded(\"%1\", \"%2\")").arg(QString::fromUtf8(row), QString::fromUtf8(display));
    }
    // The page's call for a key that cannot be a hot key.
    static QString unusable(const char* row, const char* name)
    {
        return QStringLiteral("window.hotkeyUnusable(\"%1\", \"%2\")").arg(QString::fromUtf8(row), QString::fromUtf8(name));
    }
    // What the row says of a hot key that types text.
    static QString typesText(const char* display)
    {
        return QString::fromUtf8(display) + QStringLiteral(" types text, so it cannot be a hot key: add Ctrl, Alt or Super.");
    }
    // The page's call for a hot key that types text.
    static QString refused(const char* row, const char* display)
    {
        return QStringLiteral("window.hotkeyRefused(\"%1\", \"%2\")").arg(QString::fromUtf8(row), typesText(display));
    }

    static std::optional<qint64> stored(const QString& key) { return UserDefaults::shared().optionalInteger(key); }

    static Display* xDisplay() { return X11Connection::display(); }

    // A press (with the modifier keys `held` held) of the X key that types
    // `symbol` unshifted, as the keyboard would send it.
    static void pressOnServer(KeySym symbol, std::initializer_list<KeySym> held = {})
    {
        Display* display = xDisplay();
        const KeyCode key = XKeysymToKeycode(display, symbol);
        QVERIFY(key != 0);
        for (const KeySym modifier : held)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, 0);
        XTestFakeKeyEvent(display, key, True, 0);
        XTestFakeKeyEvent(display, key, False, 0);
        for (const KeySym modifier : held)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), False, 0);
        XFlush(display);
    }

    // Shows the field and waits until the X server's key presses reach it.
    static bool holdsTheServersFocus(QLineEdit& field)
    {
        field.show();
        field.activateWindow();
        return QTest::qWaitForWindowActive(&field, ZX_TRY_TIMEOUT_MS) &&
               QTest::qWaitFor([&field] { return field.hasFocus(); }, 10000);
    }

private slots:
    void init()
    {
        UserDefaults::shared().resetForTesting();
        m_announced.clear();
        m_observer = NotificationCenter::shared().addObserver(
            QStringLiteral("SettingsChanged"),
            [this](const QVariantMap& info) { m_announced << info.value(QStringLiteral("key")).toString(); });
        m_log.mark();
    }

    void cleanup() { NotificationCenter::shared().removeObserver(m_observer); }

    // In-process events carry the Qt key only: the key's own Qt key is its
    // unshifted symbol.
    void hotkeyOf_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<Maybe>("expected");

        const int down = QEvent::KeyPress;
        const auto rec = [](quint16 code, quint64 word) { return Maybe(Hotkey{code, word}); };
        QTest::newRow("A is code 0") << down << int(Qt::Key_A) << 0 << false << rec(0, 0);
        QTest::newRow("Ctrl+A") << down << int(Qt::Key_A) << int(Qt::ControlModifier) << false << rec(0, ctrl);
        QTest::newRow("Shift+1") << down << int(Qt::Key_1) << int(Qt::ShiftModifier) << false << rec(18, shift);
        QTest::newRow("Alt+5") << down << int(Qt::Key_5) << int(Qt::AltModifier) << false << rec(23, alt);
        QTest::newRow("Super+F1") << down << int(Qt::Key_F1) << int(Qt::MetaModifier) << false << rec(122, meta);
        QTest::newRow("all four + F20") << down << int(Qt::Key_F20)
                                        << int(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier)
                                        << false << rec(90, ctrl | alt | meta | shift);
        QTest::newRow("Ctrl+Shift+section") << down << int(Qt::Key_section) << int(Qt::ControlModifier | Qt::ShiftModifier)
                                            << false << rec(10, ctrl | shift);
        QTest::newRow("Escape") << down << int(Qt::Key_Escape) << 0 << false << rec(53, 0);
        QTest::newRow("Return") << down << int(Qt::Key_Return) << 0 << false << rec(36, 0);
        QTest::newRow("apostrophe") << down << int(Qt::Key_Apostrophe) << 0 << false << rec(39, 0);
        QTest::newRow("Backspace is Delete") << down << int(Qt::Key_Backspace) << 0 << false << rec(51, 0);
        QTest::newRow("Up") << down << int(Qt::Key_Up) << int(Qt::AltModifier) << false << rec(126, alt);
        // The keypad's keys are its own, not the main keyboard's.
        QTest::newRow("keypad 1") << down << int(Qt::Key_1) << int(Qt::KeypadModifier) << false << rec(83, 0);
        QTest::newRow("keypad Enter") << down << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << rec(76, 0);
        QTest::newRow("Ctrl+keypad 5") << down << int(Qt::Key_5) << int(Qt::KeypadModifier | Qt::ControlModifier)
                                       << false << rec(87, ctrl);
        QTest::newRow("keypad /") << down << int(Qt::Key_Slash) << int(Qt::KeypadModifier) << false << rec(75, 0);
        QTest::newRow("Ctrl+Home") << down << int(Qt::Key_Home) << int(Qt::ControlModifier) << false << rec(115, ctrl);
        QTest::newRow("Page Up") << down << int(Qt::Key_PageUp) << 0 << false << rec(116, 0);
        QTest::newRow("Insert") << down << int(Qt::Key_Insert) << 0 << false << rec(114, 0);
        // Lone modifiers.
        QTest::newRow("Shift") << down << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << false << Maybe();
        QTest::newRow("Control") << down << int(Qt::Key_Control) << int(Qt::ControlModifier) << false << Maybe();
        QTest::newRow("Alt") << down << int(Qt::Key_Alt) << int(Qt::AltModifier) << false << Maybe();
        QTest::newRow("Meta") << down << int(Qt::Key_Meta) << int(Qt::MetaModifier) << false << Maybe();
        QTest::newRow("Super") << down << int(Qt::Key_Super_L) << 0 << false << Maybe();
        QTest::newRow("AltGr") << down << int(Qt::Key_AltGr) << 0 << false << Maybe();
        QTest::newRow("Caps Lock") << down << int(Qt::Key_CapsLock) << 0 << false << Maybe();
        QTest::newRow("auto-repeat") << down << int(Qt::Key_A) << int(Qt::ControlModifier) << true << Maybe();
        // Keys no stored code stands for.
        QTest::newRow("é") << down << int(Qt::Key_Eacute) << 0 << false << Maybe();
        QTest::newRow("F21") << down << int(Qt::Key_F21) << 0 << false << Maybe();
        QTest::newRow("Print") << down << int(Qt::Key_Print) << int(Qt::ControlModifier) << false << Maybe();
        QTest::newRow("no key") << down << 0 << 0 << false << Maybe();
        QTest::newRow("release") << int(QEvent::KeyRelease) << int(Qt::Key_A) << 0 << false << Maybe();
    }

    void hotkeyOf()
    {
        QFETCH(int, type);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, autoRepeat);
        QFETCH(Maybe, expected);
        const QKeyEvent event(QEvent::Type(type), key, Qt::KeyboardModifiers(modifiers), QString(), autoRepeat);
        const Maybe got = HotkeyRecorder::hotkeyOf(event);
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(got->keyCode, expected->keyCode);
            QCOMPARE(got->modifiers, expected->modifiers);
        }
    }

    // Events as the X server's keyboard delivers them: the Qt key and symbol
    // of the shifted level, the X key code of the key itself.
    void hotkeyOfServerKey_data()
    {
        QTest::addColumn<quint32>("unshifted"); // finds the X key code
        QTest::addColumn<quint32>("symbol");    // what was typed
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<Maybe>("expected");
        QTest::newRow("Shift+1 types !") << quint32(XK_1) << quint32(XK_exclam) << int(Qt::Key_Exclam)
                                         << int(Qt::ShiftModifier) << Maybe(Hotkey{18, shift});
        QTest::newRow("Ctrl+Shift+A") << quint32(XK_a) << quint32(XK_A) << int(Qt::Key_A)
                                      << int(Qt::ShiftModifier | Qt::ControlModifier) << Maybe(Hotkey{0, shift | ctrl});
        QTest::newRow("Shift+apostrophe types \"") << quint32(XK_apostrophe) << quint32(XK_quotedbl)
                                                    << int(Qt::Key_QuoteDbl) << int(Qt::ShiftModifier)
                                                    << Maybe(Hotkey{39, shift});
        QTest::newRow("Shift+F3") << quint32(XK_F3) << quint32(XK_F3) << int(Qt::Key_F3) << int(Qt::ShiftModifier)
                                  << Maybe(Hotkey{99, shift});
        QTest::newRow("keypad 1, NumLock on") << quint32(XK_KP_End) << quint32(XK_KP_1) << int(Qt::Key_1)
                                              << int(Qt::KeypadModifier) << Maybe(Hotkey{83, 0});
        QTest::newRow("keypad 1, NumLock off") << quint32(XK_KP_End) << quint32(XK_KP_End) << int(Qt::Key_End)
                                               << int(Qt::KeypadModifier) << Maybe(Hotkey{83, 0});
        QTest::newRow("keypad Enter") << quint32(XK_KP_Enter) << quint32(XK_KP_Enter) << int(Qt::Key_Enter)
                                      << int(Qt::KeypadModifier | Qt::ControlModifier) << Maybe(Hotkey{76, ctrl});
        QTest::newRow("Home") << quint32(XK_Home) << quint32(XK_Home) << int(Qt::Key_Home) << 0
                              << Maybe(Hotkey{115, 0});
        QTest::newRow("Print") << quint32(XK_Print) << quint32(XK_Print) << int(Qt::Key_Print) << 0 << Maybe();
        QTest::newRow("Shift alone") << quint32(XK_Shift_L) << quint32(XK_Shift_L) << int(Qt::Key_Shift)
                                     << int(Qt::ShiftModifier) << Maybe();
    }

    void hotkeyOfServerKey()
    {
        QFETCH(quint32, unshifted);
        QFETCH(quint32, symbol);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(Maybe, expected);
        if (!xDisplay())
            QSKIP("No X server");
        const KeyCode keycode = XKeysymToKeycode(xDisplay(), unshifted);
        QVERIFY(keycode != 0);
        const QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), keycode, symbol, 0);
        const Maybe got = HotkeyRecorder::hotkeyOf(event);
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(got->keyCode, expected->keyCode);
            QCOMPARE(got->modifiers, expected->modifiers);
        }
    }

    // The whole road of one press: stored, told, announced, swallowed; the
    // next press is the field's again.
    void recordsTheNextPress()
    {
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("voice"));
        QVERIFY(recording.recorder.isRecording());
        press(&field, Qt::Key_section, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("§"));
        // Named by what the display's layout types on that key: Xvfb's US
        // keymap has a backtick left of 1, where the section sign was.
        const char* shown = xDisplay() ? "Ctrl+Shift+`" : "Ctrl+Shift+§";
        QCOMPARE(recording.replies, QStringList{told("voiceHotkey", shown)});
        QCOMPARE(stored("voiceHotkey"), qint64(10));
        QCOMPARE(stored("voiceModifiers"), qint64(1179648));
        QCOMPARE(m_announced, QStringList{"voiceHotkey"});
        QCOMPARE(m_log.messages(),
                 QStringList{QStringLiteral("[Settings] Hotkey recorded: %1 (key=10, mods=1179648)").arg(QString::fromUtf8(shown))});
        QVERIFY(!recording.recorder.isRecording());
        QCOMPARE(field.text(), QString());
        press(&field, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCOMPARE(field.text(), QStringLiteral("x"));
        QCOMPARE(recording.replies.size(), 1);
    }

    // Lone modifiers and auto-repeats reach the field and the recorder keeps
    // waiting; a key no stored code stands for is refused, the page told,
    // and the recorder keeps waiting for the next key, which it takes.
    void passesOnAndKeepsWaiting()
    {
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("screenshot"));
        press(&field, Qt::Key_Shift, Qt::ShiftModifier);
        press(&field, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), true);
        QCOMPARE(field.text(), QStringLiteral("a"));
        QVERIFY(recording.replies.isEmpty());
        press(&field, Qt::Key_Eacute, Qt::NoModifier, QStringLiteral("é"));
        QCOMPARE(recording.replies, QStringList{unusable("screenshotHotkey", "É")});
        QCOMPARE(field.text(), QStringLiteral("a"));
        QVERIFY(recording.recorder.isRecording());
        QVERIFY(!stored("screenshotHotkey"));
        QVERIFY(m_announced.isEmpty());
        press(&field, Qt::Key_1, Qt::KeypadModifier, QStringLiteral("1"));
        QCOMPARE(recording.replies, (QStringList{unusable("screenshotHotkey", "É"), refused("screenshotHotkey", "Keypad 1")}));
        QVERIFY(recording.recorder.isRecording());
        QVERIFY(!stored("screenshotHotkey"));
        press(&field, Qt::Key_1, Qt::KeypadModifier | Qt::ControlModifier, QStringLiteral("1"));
        QCOMPARE(recording.replies.last(), told("screenshotHotkey", "Ctrl+Keypad 1"));
        QCOMPARE(stored("screenshotHotkey"), qint64(83));
        QCOMPARE(stored("screenshotModifiers"), qint64(ctrl));
        QCOMPARE(field.text(), QStringLiteral("a"));
        QVERIFY(!recording.recorder.isRecording());
    }

    // Each key pressed while recording: the page is told either the hot key
    // taken, as it is registered (a key alone takes the voice row's default
    // modifiers, Ctrl+Shift), or that the key cannot be used, or that it
    // types text (alone or with Shift only) and needs Ctrl, Alt or Super.
    void eachKeyIsTakenOrRefused_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<qint64>("code"); // -1: nothing stored
        const int keypad = Qt::KeypadModifier;
        QTest::newRow("Alt+keypad 0") << int(Qt::Key_0) << (keypad | int(Qt::AltModifier)) << "0"
                                      << told("voiceHotkey", "Alt+Keypad 0") << qint64(82);
        QTest::newRow("Super+keypad 9") << int(Qt::Key_9) << (keypad | int(Qt::MetaModifier)) << "9"
                                        << told("voiceHotkey", "Super+Keypad 9") << qint64(92);
        QTest::newRow("Ctrl+keypad *") << int(Qt::Key_Asterisk) << (keypad | int(Qt::ControlModifier)) << "*"
                                       << told("voiceHotkey", "Ctrl+Keypad *") << qint64(67);
        QTest::newRow("keypad -") << int(Qt::Key_Minus) << keypad << "-" << refused("voiceHotkey", "Keypad -") << qint64(-1);
        QTest::newRow("Shift+Z") << int(Qt::Key_Z) << int(Qt::ShiftModifier) << "Z" << refused("voiceHotkey", "Shift+Z")
                                 << qint64(-1);
        QTest::newRow("z") << int(Qt::Key_Z) << 0 << "z" << refused("voiceHotkey", "Z") << qint64(-1);
        QTest::newRow("Ctrl+Z") << int(Qt::Key_Z) << int(Qt::ControlModifier) << "" << told("voiceHotkey", "Ctrl+Z")
                                << qint64(6);
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << "" << told("voiceHotkey", "Ctrl+Shift+Escape") << qint64(53);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << keypad << "\r" << told("voiceHotkey", "Ctrl+Shift+Enter") << qint64(76);
        QTest::newRow("End") << int(Qt::Key_End) << 0 << "" << told("voiceHotkey", "Ctrl+Shift+End") << qint64(119);
        QTest::newRow("Delete") << int(Qt::Key_Delete) << 0 << "" << told("voiceHotkey", "Ctrl+Shift+Forward Delete") << qint64(117);
        QTest::newRow("Print") << int(Qt::Key_Print) << 0 << "" << unusable("voiceHotkey", "Print") << qint64(-1);
        QTest::newRow("F21") << int(Qt::Key_F21) << int(Qt::AltModifier) << "" << unusable("voiceHotkey", "F21")
                             << qint64(-1);
        QTest::newRow("ß") << int(Qt::Key_ssharp) << 0 << "ß" << unusable("voiceHotkey", "ß") << qint64(-1);
        QTest::newRow("unknown key") << 0 << 0 << "" << unusable("voiceHotkey", "This key") << qint64(-1);
    }

    void eachKeyIsTakenOrRefused()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QString, reply);
        QFETCH(qint64, code);
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("voice"));
        press(&field, key, Qt::KeyboardModifiers(modifiers), text);
        QCOMPARE(recording.replies, QStringList{reply});
        QCOMPARE(stored("voiceHotkey"), code < 0 ? std::nullopt : std::optional<qint64>(code));
        QCOMPARE(recording.recorder.isRecording(), code < 0);
        QCOMPARE(field.text(), QString());
        QCOMPARE(m_announced.size(), code < 0 ? 0 : 1);
    }

    // Which pressed hot keys type text in every other application and are
    // refused: a key that types text, alone or with Shift only. Keys that
    // type nothing stay recordable alone (Escape alone registers as
    // Shift+Escape on the screenshot row).
    void textKeysAreRefused_data()
    {
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<quint64>("modifiers");
        QTest::addColumn<QString>("refusal"); // empty: may be a hot key
        QTest::newRow("Shift+Z") << 6 << shift << typesText("Shift+Z");
        QTest::newRow("Z") << 6 << quint64(0) << typesText("Z");
        QTest::newRow("A (code 0)") << 0 << quint64(0) << typesText("A");
        QTest::newRow("Shift+B") << 11 << shift << typesText("Shift+B");
        QTest::newRow("1") << 18 << quint64(0) << typesText("1");
        QTest::newRow("Shift+1") << 18 << shift << typesText("Shift+1");
        QTest::newRow("comma") << 43 << quint64(0) << typesText(",");
        QTest::newRow("Shift+slash") << 44 << shift << typesText("Shift+/");
        QTest::newRow("Space") << 49 << quint64(0) << typesText("Space");
        QTest::newRow("Shift+Space") << 49 << shift << typesText("Shift+Space");
        QTest::newRow("keypad 5") << 87 << quint64(0) << typesText("Keypad 5");
        QTest::newRow("Shift+keypad +") << 69 << shift << typesText("Shift+Keypad +");
        // Bits other than the four modifiers change nothing (Caps Lock).
        QTest::newRow("Shift+Z, Caps Lock") << 6 << (shift | (1ull << 16)) << typesText("Shift+Z");
        QTest::newRow("Ctrl+Z") << 6 << ctrl << QString();
        QTest::newRow("Alt+Shift+Z") << 6 << (alt | shift) << QString();
        QTest::newRow("Super+1") << 18 << meta << QString();
        QTest::newRow("Ctrl+Space") << 49 << ctrl << QString();
        QTest::newRow("Alt+keypad 5") << 87 << alt << QString();
        QTest::newRow("Escape") << 53 << quint64(0) << QString();
        QTest::newRow("Shift+Escape") << 53 << shift << QString();
        QTest::newRow("F1") << 122 << quint64(0) << QString();
        QTest::newRow("Shift+F12") << 111 << shift << QString();
        QTest::newRow("Return") << 36 << quint64(0) << QString();
        QTest::newRow("Tab") << 48 << quint64(0) << QString();
        QTest::newRow("keypad Enter") << 76 << quint64(0) << QString();
        QTest::newRow("Home") << 115 << quint64(0) << QString();
        QTest::newRow("Up") << 126 << shift << QString();
        QTest::newRow("unnamed code") << 200 << quint64(0) << QString();
    }

    void textKeysAreRefused()
    {
        QFETCH(int, keyCode);
        QFETCH(quint64, modifiers);
        QFETCH(QString, refusal);
        const std::optional<QString> got = HotkeyRecorder::refusalOf(Hotkey{quint16(keyCode), modifiers});
        QCOMPARE(got.value_or(QString()), refusal);
    }

    // The issue's case: the screenshot row recording, "zebra" typed. Each
    // letter is refused and the row told why; nothing is stored or
    // registered; Escape alone is still taken, as Shift+Escape.
    void typedWordIsRefusedLetterByLetter()
    {
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("screenshot"));
        press(&field, Qt::Key_Z, Qt::ShiftModifier, QStringLiteral("Z"));
        for (const char* letter : {"e", "b", "r", "a"})
            press(&field, Qt::Key_A + (letter[0] - 'a'), Qt::NoModifier, QString::fromLatin1(letter));
        QCOMPARE(recording.replies, (QStringList{refused("screenshotHotkey", "Shift+Z"), refused("screenshotHotkey", "E"),
                                                 refused("screenshotHotkey", "B"), refused("screenshotHotkey", "R"),
                                                 refused("screenshotHotkey", "A")}));
        QVERIFY(!stored("screenshotHotkey"));
        QVERIFY(!stored("screenshotModifiers"));
        QVERIFY(m_announced.isEmpty());
        QVERIFY(recording.recorder.isRecording());
        QCOMPARE(m_log.messages().first(), QStringLiteral("[Settings] Hotkey refused: ") + typesText("Shift+Z"));

        press(&field, Qt::Key_Escape, Qt::NoModifier);
        QCOMPARE(recording.replies.last(), told("screenshotHotkey", "Shift+Escape"));
        QCOMPARE(stored("screenshotHotkey"), qint64(53));
        QCOMPARE(m_announced, QStringList{"screenshotHotkey"});
        QCOMPARE(field.text(), QString());
    }

    // A recording ended by its page (left, hidden, its window unfocused)
    // tells its row once and takes nothing more: the next key is typed.
    void endedRecordingTellsItsRowAndTakesNothing()
    {
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("screenshot"));
        recording.recorder.end();
        QCOMPARE(recording.replies, QStringList{"window.hotkeyRecordingEnded(\"screenshotHotkey\")"});
        QVERIFY(!recording.recorder.isRecording());
        press(&field, Qt::Key_Z, Qt::ShiftModifier, QStringLiteral("Z"));
        QCOMPARE(field.text(), QStringLiteral("Z"));
        recording.recorder.end();
        QCOMPARE(recording.replies.size(), 1);
        QVERIFY(!stored("screenshotHotkey"));
        QVERIFY(m_announced.isEmpty());
    }

    // A second Record button replaces the pending recording: one row is
    // answered, one pair stored, one change announced.
    void secondRecordingReplacesTheFirst()
    {
        QLineEdit field;
        field.show();
        Recording recording;
        recording.start(QStringLiteral("voice"));
        recording.recorder.handleRecordHotkey(
            QJsonObject{{"hotkeyKey", "screenshotHotkey"}, {"modifiersKey", "screenshotModifiers"}},
            [&recording](const QString& script) { recording.replies << script; });
        press(&field, Qt::Key_F5, Qt::AltModifier);
        QCOMPARE(recording.replies, QStringList{told("screenshotHotkey", "Alt+F5")});
        QCOMPARE(stored("screenshotHotkey"), qint64(96));
        QCOMPARE(stored("screenshotModifiers"), qint64(alt));
        QVERIFY(!stored("voiceHotkey"));
        QVERIFY(!stored("voiceModifiers"));
        QCOMPARE(m_announced, QStringList{"screenshotHotkey"});
        press(&field, Qt::Key_F6, Qt::NoModifier);
        QCOMPARE(recording.replies.size(), 1);
    }

    // A message without both keys as texts starts nothing and leaves a
    // pending recording as it is.
    void incompleteMessages_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::newRow("empty") << QJsonObject();
        QTest::newRow("no modifiersKey") << QJsonObject{{"hotkeyKey", "voiceHotkey"}};
        QTest::newRow("no hotkeyKey") << QJsonObject{{"modifiersKey", "voiceModifiers"}};
        QTest::newRow("hotkeyKey a number") << QJsonObject{{"hotkeyKey", 5}, {"modifiersKey", "voiceModifiers"}};
        QTest::newRow("modifiersKey null") << QJsonObject{{"hotkeyKey", "voiceHotkey"}, {"modifiersKey", QJsonValue()}};
        QTest::newRow("modifiersKey a list")
            << QJsonObject{{"hotkeyKey", "voiceHotkey"}, {"modifiersKey", QJsonArray{"voiceModifiers"}}};
    }

    void incompleteMessages()
    {
        QFETCH(QJsonObject, body);
        QLineEdit field;
        field.show();
        HotkeyRecorder idle;
        QStringList replies;
        const auto collect = [&replies](const QString& script) { replies << script; };
        idle.handleRecordHotkey(body, collect);
        QVERIFY(!idle.isRecording());
        press(&field, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
        QCOMPARE(field.text(), QStringLiteral("b"));

        Recording pending;
        pending.start(QStringLiteral("voice"));
        pending.recorder.handleRecordHotkey(body, collect);
        press(&field, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(pending.replies, QStringList{told("voiceHotkey", "Ctrl+C")});
        QVERIFY(replies.isEmpty());
        QVERIFY(m_log.messages().filter("Hotkey recorded").size() == 1);
    }

    // The recorder sees the press before monitors that were there first
    // (the main hot key's, a window's Return) and they never see it.
    void firstAmongKeyMonitors()
    {
        QLineEdit field;
        field.show();
        int earlierSaw = 0;
        const KeyMonitorRegistry::Token earlier = KeyMonitorRegistry::shared().addLocalMonitor([&earlierSaw](QKeyEvent*) {
            ++earlierSaw;
            return true;
        });
        Recording recording;
        recording.start(QStringLiteral("voice"));
        press(&field, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QCOMPARE(stored("voiceHotkey"), qint64(36));
        QCOMPARE(earlierSaw, 0);
        press(&field, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QCOMPARE(earlierSaw, 1);
        KeyMonitorRegistry::shared().removeMonitor(earlier);
    }

    // A recorder gone with its page (or cancelled) takes nothing.
    void goneOrCancelledTakesNothing()
    {
        QLineEdit field;
        field.show();
        {
            Recording recording;
            recording.start(QStringLiteral("voice"));
        }
        Recording cancelled;
        cancelled.start(QStringLiteral("screenshot"));
        cancelled.recorder.cancel();
        press(&field, Qt::Key_D, Qt::NoModifier, QStringLiteral("d"));
        QCOMPARE(field.text(), QStringLiteral("d"));
        QVERIFY(cancelled.replies.isEmpty());
        QVERIFY(UserDefaults::shared().dictionaryRepresentation().isEmpty());
        QVERIFY(m_announced.isEmpty());
    }

    // Real presses of the X keyboard: a lone Shift and a key outside the
    // table pass on, Shift+1 is the 1 key with Shift (refused: it types
    // "!"), Ctrl+Shift+1 is recorded as the 1 key with both; the next press
    // types into the field again.
    void realKeyboard()
    {
        if (!xDisplay())
            QSKIP("No X server");
        QLineEdit field;
        QVERIFY(holdsTheServersFocus(field));
        Recording recording;
        recording.start(QStringLiteral("voice"));
        pressOnServer(XK_Shift_L);
        pressOnServer(XK_Print);
        QTRY_COMPARE_WITH_TIMEOUT(recording.replies, QStringList{unusable("voiceHotkey", "Print")}, 10000);
        pressOnServer(XK_1, {XK_Shift_L});
        QTRY_COMPARE_WITH_TIMEOUT(recording.replies.size(), 2, 10000);
        QCOMPARE(recording.replies.last(), refused("voiceHotkey", "Shift+1"));
        pressOnServer(XK_1, {XK_Control_L, XK_Shift_L});
        QTRY_COMPARE_WITH_TIMEOUT(recording.replies.size(), 3, 10000);
        QCOMPARE(recording.replies.last(), told("voiceHotkey", "Ctrl+Shift+1"));
        QCOMPARE(stored("voiceHotkey"), qint64(18));
        QCOMPARE(stored("voiceModifiers"), qint64(ctrl | shift));
        pressOnServer(XK_2, {XK_Shift_L});
        QTRY_COMPARE_WITH_TIMEOUT(field.text(), QStringLiteral("@"), 10000);
        QCOMPARE(recording.replies.size(), 3);
    }

    // The keypad's 1 key from the X keyboard with Ctrl, with NumLock off
    // (it types End) and on (it types 1): the same key both times. NumLock
    // itself is a lock like CapsLock and passes on.
    void realKeypad()
    {
        if (!xDisplay())
            QSKIP("No X server");
        QLineEdit field;
        QVERIFY(holdsTheServersFocus(field));
        for (const bool numLock : {false, true}) {
            UserDefaults::shared().resetForTesting();
            Recording recording;
            recording.start(QStringLiteral("voice"));
            if (numLock)
                pressOnServer(XK_Num_Lock);
            pressOnServer(XK_KP_End, {XK_Control_L});
            QTRY_COMPARE_WITH_TIMEOUT(recording.replies, QStringList{told("voiceHotkey", "Ctrl+Keypad 1")}, 10000);
            QCOMPARE(stored("voiceHotkey"), qint64(83));
            QCOMPARE(stored("voiceModifiers"), qint64(ctrl));
            if (numLock)
                pressOnServer(XK_Num_Lock);
        }
        QCOMPARE(field.text(), QString());
    }
};

ZX_TEST_MAIN(TestHotkeyRecorder)
#include "TestHotkeyRecorder.moc"
