#include "Images/GhostOverlayController.h"
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11HotKeyCenter.h"
#include "OtherXClient.h"
#include "Shell/AppDelegate.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QFileInfo>
#include <QProcess>
#include <X11/keysym.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// Xvfb's keymap puts NumLock on Mod2.
constexpr quint16 numLockMask = XCB_MOD_MASK_2;
constexpr quint16 controlShift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
constexpr quint32 commandShift = CarbonModifiers::command | CarbonModifiers::shift;
constexpr quint32 signature = AppDelegate::hotKeySignature;

bool pressKeys(const QStringList& keys)
{
    return QProcess::execute(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys) == 0;
}

} // namespace

// Hot keys grabbed on a real X server (Xvfb), pressed by another client
// through XTest.
class TestX11HotKeys : public QObject {
    Q_OBJECT

    std::unique_ptr<X11HotKeyCenter> m_center;
    QList<quint32> m_pressed; // ids
    QList<quint32> m_signatures;
    HotKeyCenter::Ref m_handler = 0;

    HotKeyCenter::Ref registerKey(quint16 code, quint32 modifiers, quint32 id, int expected = HotKeyCenter::noErr)
    {
        HotKeyCenter::Ref ref = 0;
        const int status = m_center->registerHotKey(code, modifiers, signature, id, &ref);
        if (status != expected)
            qWarning("registering %d with %u gave %d", code, modifiers, status);
        return status == expected ? ref : HotKeyCenter::Ref(-1);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(OtherXClient().isConnected());
    }

    void init()
    {
        m_center = std::make_unique<X11HotKeyCenter>();
        QCOMPARE(m_center->installHandler(
                     [this](quint32 sig, quint32 id) {
                         m_signatures << sig;
                         m_pressed << id;
                     },
                     &m_handler),
                 HotKeyCenter::noErr);
        m_pressed.clear();
        m_signatures.clear();
    }

    void cleanup()
    {
        m_center.reset();
        TestEnvironment::drainMainQueue();
    }

    void pressedHotKeyReachesTheHandler()
    {
        const auto ref = registerKey(5, commandShift, 7);
        QVERIFY(ref > 0);
        // One modifier short or one too many: not the hot key.
        QVERIFY(pressKeys({"ctrl+g", "shift+g", "ctrl+shift+alt+g", "ctrl+shift+g"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({7}));
        QCOMPARE(m_signatures, QList<quint32>({signature}));
        QVERIFY(pressKeys({"ctrl+shift+g"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({7, 7}));
    }

    void lockKeysDoNotMatter_data()
    {
        QTest::addColumn<QStringList>("locks");
        QTest::newRow("NumLock") << QStringList{"Num_Lock"};
        QTest::newRow("CapsLock") << QStringList{"Caps_Lock"};
        QTest::newRow("both") << QStringList{"Num_Lock", "Caps_Lock"};
    }

    void lockKeysDoNotMatter()
    {
        QFETCH(QStringList, locks);
        QVERIFY(registerKey(5, commandShift, 1) > 0);
        QVERIFY(registerKey(122, CarbonModifiers::control | CarbonModifiers::option, 2) > 0);
        QVERIFY(pressKeys(locks));
        QVERIFY(pressKeys({"ctrl+shift+g", "super+alt+F1"}));
        QVERIFY(pressKeys(locks)); // off again
        QTRY_COMPARE(m_pressed, QList<quint32>({1, 2}));
    }

    void eachModifierMapsToItsXModifier_data()
    {
        QTest::addColumn<quint32>("carbon");
        QTest::addColumn<QString>("keys");
        QTest::newRow("command is Ctrl") << CarbonModifiers::command << "ctrl+t";
        QTest::newRow("option is Alt") << CarbonModifiers::option << "alt+t";
        QTest::newRow("control is Super") << CarbonModifiers::control << "super+t";
        QTest::newRow("shift is Shift") << CarbonModifiers::shift << "shift+t";
        QTest::newRow("none") << 0u << "t";
    }

    void eachModifierMapsToItsXModifier()
    {
        QFETCH(quint32, carbon);
        QFETCH(QString, keys);
        QVERIFY(registerKey(17, carbon, 3) > 0); // T
        // The other combinations first: the hot key's press is the only one.
        QStringList others{"ctrl+t", "alt+t", "super+t", "shift+t", "t"};
        others.removeAll(keys);
        QVERIFY(pressKeys(others));
        QVERIFY(pressKeys({keys}));
        QTRY_COMPARE(m_pressed, QList<quint32>({3}));
    }

    void combinationTakenByAnotherClient()
    {
        OtherXClient other;
        const xcb_keycode_t h = other.keycode(XK_h);
        QVERIFY(h);
        QCOMPARE(other.grab(h, controlShift), 0);
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(4, commandShift, signature, 1, &ref), HotKeyCenter::eventHotKeyExistsErr);
        QCOMPARE(ref, HotKeyCenter::Ref(0));
        other.ungrab(h, controlShift);

        // Taken only with NumLock on: the variants already grabbed are given
        // back.
        QCOMPARE(other.grab(h, controlShift | numLockMask), 0);
        QCOMPARE(m_center->registerHotKey(4, commandShift, signature, 1, &ref), HotKeyCenter::eventHotKeyExistsErr);
        QCOMPARE(other.grab(h, controlShift), 0);
        QCOMPARE(other.grab(h, controlShift | XCB_MOD_MASK_LOCK), 0);
        other.ungrab(h, XCB_MOD_MASK_ANY);

        // Free again: ours now, and the other client is refused.
        QVERIFY(registerKey(4, commandShift, 1) > 0);
        QCOMPARE(other.grab(h, controlShift), 10);
        QCOMPARE(other.grab(h, controlShift | numLockMask | XCB_MOD_MASK_LOCK), 10);
    }

    void sameCombinationTwiceInThisApplication()
    {
        QVERIFY(registerKey(5, commandShift, 1) > 0);
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(5, commandShift, signature, 2, &ref), HotKeyCenter::eventHotKeyExistsErr);
        QVERIFY(registerKey(5, CarbonModifiers::command, 2) > 0);
        QVERIFY(pressKeys({"ctrl+g", "ctrl+shift+g"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({2, 1}));
    }

    // Codes no key of the keymap stands for: nothing to grab, and nothing
    // grabbed.
    void codesWithoutAKey()
    {
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(200, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        QCOMPARE(ref, HotKeyCenter::Ref(0));
        QCOMPARE(m_center->registerHotKey(52, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        QCOMPARE(m_center->registerHotKey(65535, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
    }

    // A US keymap has no section sign: 10 is the key in its place, left of
    // 1, which types a backtick. Only the combination is taken; the bare
    // key still types for everyone.
    void sectionKeyIsTheKeyLeftOfOne()
    {
        OtherXClient other;
        const xcb_keycode_t grave = other.keycode(XK_grave);
        QVERIFY(grave);
        QVERIFY(registerKey(10, commandShift, 3) > 0);
        QCOMPARE(other.grab(grave, controlShift), 10);
        QCOMPARE(other.grab(grave, controlShift | numLockMask), 10);
        QCOMPARE(other.grab(grave, 0), 0);
        QCOMPARE(other.grab(grave, XCB_MOD_MASK_SHIFT), 0);
        other.ungrab(grave, 0);
        other.ungrab(grave, XCB_MOD_MASK_SHIFT);
        QVERIFY(pressKeys({"grave", "shift+grave", "ctrl+shift+grave"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({3}));
    }

    // A layout with the section sign on Shift+3 (as the German one has it):
    // grabbing that key would take the plain "3" from every application, so
    // 10 stays the key left of 1.
    void symbolOnlyShiftedIsNotTheKey()
    {
        OtherXClient other;
        const xcb_keycode_t three = other.keycode(XK_3);
        const xcb_keycode_t grave = other.keycode(XK_grave);
        QVERIFY(three);
        other.remap(three, {XK_3, XK_section});
        other.remap(grave, {XK_dead_circumflex, XK_degree});
        QVERIFY(registerKey(10, commandShift, 3) > 0);
        // Nothing of the 3 key is held.
        for (const quint16 mask : {quint16(0), quint16(XCB_MOD_MASK_SHIFT), controlShift})
            QCOMPARE(other.grab(three, mask), 0);
        other.ungrab(three, XCB_MOD_MASK_ANY);
        QCOMPARE(other.grab(grave, controlShift), 10);
        // The key itself is still "3".
        QVERIFY(registerKey(20, commandShift, 4) > 0);
    }

    // A layout with the section sign on a key of its own: that key, wherever
    // it is.
    void symbolUnshiftedOnAnotherLayout()
    {
        OtherXClient other;
        const xcb_keycode_t grave = other.keycode(XK_grave);
        QVERIFY(grave);
        other.remap(grave, {XK_section, XK_plusminus});
        QVERIFY(registerKey(10, commandShift, 3) > 0);
        QCOMPARE(other.grab(grave, controlShift), 10);
        QVERIFY(pressKeys({"ctrl+shift+section"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({3}));
        // Gone with the layout's key: "`" is not on the keymap any more.
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(50, 0, signature, 4, &ref), HotKeyCenter::eventHotKeyInvalidErr);
    }

    // Another key than the one left of 1 types the section sign: that key
    // is the code's; the place is for layouts without the sign.
    void sectionSymbolBeforeThePlace()
    {
        OtherXClient other;
        const xcb_keycode_t less = other.keycode(XK_less);
        const xcb_keycode_t grave = other.keycode(XK_grave);
        QVERIFY(less);
        other.remap(less, {XK_section, XK_degree});
        QVERIFY(registerKey(10, commandShift, 3) > 0);
        QCOMPARE(other.grab(less, controlShift), 10);
        QCOMPARE(other.grab(grave, controlShift), 0);
        other.ungrab(grave, controlShift);
    }

    // The keypad, the navigation keys and the other keys the recorder takes
    // are grabbed; a keypad key fires with NumLock on and off.
    void keypadAndNavigationKeys_data()
    {
        QTest::addColumn<int>("code");
        // Each press but NumLock's reaches the hot key; the same key is
        // pressed by its NumLock-off symbol both times, as xdotool would add
        // Shift to reach the other.
        QTest::addColumn<QStringList>("presses");
        QTest::newRow("keypad 1") << 83 << QStringList{"ctrl+KP_End", "Num_Lock", "ctrl+KP_End", "Num_Lock"};
        QTest::newRow("keypad Enter") << 76 << QStringList{"ctrl+KP_Enter"};
        QTest::newRow("keypad *") << 67 << QStringList{"ctrl+KP_Multiply"};
        QTest::newRow("keypad .") << 65 << QStringList{"ctrl+KP_Delete", "Num_Lock", "ctrl+KP_Delete", "Num_Lock"};
        QTest::newRow("Home") << 115 << QStringList{"ctrl+Home"};
        QTest::newRow("Page Down") << 121 << QStringList{"ctrl+Next"};
        QTest::newRow("Insert") << 114 << QStringList{"ctrl+Insert"};
        QTest::newRow("Delete") << 117 << QStringList{"ctrl+Delete"};
    }

    void keypadAndNavigationKeys()
    {
        QFETCH(int, code);
        QFETCH(QStringList, presses);
        QVERIFY(registerKey(quint16(code), CarbonModifiers::command, 6) > 0);
        QList<quint32> expected;
        for (const QString& keys : std::as_const(presses)) {
            QVERIFY(pressKeys({keys}));
            if (keys != QLatin1String("Num_Lock"))
                expected << 6;
        }
        QTRY_COMPARE(m_pressed, expected);
    }

    void unregisterReleasesTheGrab()
    {
        const auto g = registerKey(5, commandShift, 1);
        QVERIFY(g > 0);
        m_center->unregisterHotKey(g);
        m_center->unregisterHotKey(g); // twice is harmless
        // The press after reaches us no more; the one of a later hot key
        // does, and presses arrive in order.
        QVERIFY(registerKey(4, commandShift, 2) > 0);
        QVERIFY(pressKeys({"ctrl+shift+g", "ctrl+shift+h"}));
        QTRY_COMPARE(m_pressed, QList<quint32>({2}));
        // Another client can take it now, each lock variant too.
        OtherXClient other;
        const xcb_keycode_t gKey = other.keycode(XK_g);
        for (const quint16 locks : {quint16(0), quint16(XCB_MOD_MASK_LOCK), numLockMask})
            QCOMPARE(other.grab(gKey, controlShift | locks), 0);
        // And this application can have it again.
        other.ungrab(gKey, XCB_MOD_MASK_ANY);
        QVERIFY(registerKey(5, commandShift, 1) > 0);
    }

    void removedHandlerHearsNothing()
    {
        QVERIFY(registerKey(5, commandShift, 1) > 0);
        m_center->removeHandler(m_handler);
        // A second centre's hot key, pressed after: once its press is heard,
        // the first one's has been through as well.
        X11HotKeyCenter probe;
        QList<quint32> probed;
        HotKeyCenter::Ref ref = 0;
        probe.installHandler([&](quint32, quint32 id) { probed << id; }, &ref);
        QCOMPARE(probe.registerHotKey(4, commandShift, signature, 9, &ref), HotKeyCenter::noErr);
        QVERIFY(pressKeys({"ctrl+shift+g", "ctrl+shift+h"}));
        QTRY_COMPARE(probed, QList<quint32>({9}));
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_pressed, QList<quint32>());
    }

    // The shell on the real centre: hot key 1 pressed through XTest reaches
    // the window toggle, hot key 2 the screenshot and hot key 4 the overlay.
    void shellHotKeysOnX11()
    {
        m_center.reset();
        UserDefaults::shared().resetForTesting();
        UserDefaults::shared().set("GlobalHotkey", 5);
        UserDefaults::shared().set("GlobalHotkeyModifiers", qint64(ModifierFlags::command | ModifierFlags::shift));
        const qint64 logStart = QFileInfo(Logger::shared().logFilePath()).size();
        auto logged = [&] { return QString::fromUtf8(TestFiles::logText().mid(logStart)); };

        AppDelegate delegate;
        delegate.loadHotkeySettings();
        delegate.setupHotkey();
        QVERIFY(delegate.carbonHotKeyRef);
        QVERIFY(delegate.screenshotHotKeyRef);
        QVERIFY(delegate.ghostHotKeyRef);
        // The voice hot key's default is Ctrl+Shift on the key left of 1,
        // a backtick on a US keymap.
        QVERIFY(delegate.voiceHotKeyRef);
        QVERIFY(logged().contains("registerVoiceHotKey(): Voice hotkey registered: keyCode=10, modifiers=768"));

        QVERIFY(pressKeys({"ctrl+shift+g"}));
        QTRY_VERIFY(logged().contains("Carbon hotkey detected globally!"));
        QVERIFY(pressKeys({"ctrl+shift+grave"}));
        QTRY_VERIFY(logged().contains("Voice hotkey detected globally!"));
        QVERIFY(pressKeys({"shift+F1"}));
        QTRY_VERIFY(logged().contains("Screenshot hotkey detected globally!"));
        QWidget panel;
        GhostOverlayController::shared().imagePanel = &panel;
        QVERIFY(pressKeys({"super+alt+g"}));
        QTRY_VERIFY(GhostOverlayController::shared().state.clickThrough);
        GhostOverlayController::shared().imagePanel = nullptr;

        // Termination lets go of hot key 1; the others stay with the process
        // (released here so that the tests after this one start clean).
        delegate.removeHotkeysForTermination();
        OtherXClient other;
        QCOMPARE(other.grab(other.keycode(XK_g), controlShift), 0);
        HotKeyCenter::shared().unregisterHotKey(delegate.screenshotHotKeyRef);
        HotKeyCenter::shared().unregisterHotKey(delegate.voiceHotKeyRef);
        HotKeyCenter::shared().unregisterHotKey(delegate.ghostHotKeyRef);
    }
};

ZX_TEST_MAIN(TestX11HotKeys)
#include "TestX11HotKeys.moc"
