#include "Images/GhostOverlayController.h"
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11HotKeyCenter.h"
#include "Shell/AppDelegate.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QFileInfo>
#include <QProcess>
#include <X11/keysym.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// Another X client on the same display: it takes grabs of its own and
// rewrites the keymap the way another layout would have it.
class OtherClient {
public:
    OtherClient()
    {
        int screen = 0;
        m_connection = xcb_connect(nullptr, &screen);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
    }
    ~OtherClient()
    {
        for (auto it = m_savedMappings.cbegin(); it != m_savedMappings.cend(); ++it)
            setSymbols(it.key(), it.value());
        xcb_disconnect(m_connection);
    }
    bool isConnected() const { return !xcb_connection_has_error(m_connection); }

    // The keycode that types `keysym` unshifted.
    xcb_keycode_t keycode(xcb_keysym_t keysym)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        for (int keycode = setup->min_keycode; keycode <= setup->max_keycode; ++keycode)
            if (symbols(xcb_keycode_t(keycode)).value(0) == keysym)
                return xcb_keycode_t(keycode);
        return 0;
    }

    QList<xcb_keysym_t> symbols(xcb_keycode_t keycode)
    {
        auto* reply = xcb_get_keyboard_mapping_reply(m_connection, xcb_get_keyboard_mapping(m_connection, keycode, 1),
                                                     nullptr);
        QList<xcb_keysym_t> list;
        if (!reply)
            return list;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        for (int i = 0; i < reply->keysyms_per_keycode; ++i)
            list << syms[i];
        std::free(reply);
        return list;
    }

    // Gives the key these symbols (unshifted first); the old ones come back
    // when this client goes.
    void remap(xcb_keycode_t keycode, QList<xcb_keysym_t> newSymbols)
    {
        const QList<xcb_keysym_t> old = symbols(keycode);
        if (!m_savedMappings.contains(keycode))
            m_savedMappings.insert(keycode, old);
        newSymbols.resize(old.size(), XCB_NO_SYMBOL);
        setSymbols(keycode, newSymbols);
    }

    // 0 when granted, else the X error code (10: BadAccess).
    int grab(xcb_keycode_t keycode, quint16 mask)
    {
        auto cookie = xcb_grab_key_checked(m_connection, 1, m_root, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }
    void ungrab(xcb_keycode_t keycode, quint16 mask)
    {
        xcb_ungrab_key(m_connection, keycode, m_root, mask);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

private:
    void setSymbols(xcb_keycode_t keycode, const QList<xcb_keysym_t>& list)
    {
        xcb_change_keyboard_mapping(m_connection, 1, keycode, quint8(list.size()), list.constData());
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    QMap<xcb_keycode_t, QList<xcb_keysym_t>> m_savedMappings;
};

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
        QVERIFY(OtherClient().isConnected());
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
        OtherClient other;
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

    // The US keymap has no section key: nothing to grab, and nothing grabbed.
    void keyWithoutSymbolOnTheKeymap()
    {
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(10, commandShift, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        QCOMPARE(ref, HotKeyCenter::Ref(0));
        QCOMPARE(m_center->registerHotKey(200, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        QCOMPARE(m_center->registerHotKey(52, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
    }

    // A layout with the section sign on Shift+3 (as the German one has it):
    // grabbing that key would take the plain "3" from every application.
    void symbolOnlyShiftedIsRefused()
    {
        OtherClient other;
        const xcb_keycode_t three = other.keycode(XK_3);
        QVERIFY(three);
        other.remap(three, {XK_3, XK_section});
        HotKeyCenter::Ref ref = 0;
        QCOMPARE(m_center->registerHotKey(10, commandShift, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        QCOMPARE(m_center->registerHotKey(10, 0, signature, 3, &ref), HotKeyCenter::eventHotKeyInvalidErr);
        // Nothing of that key is held.
        for (const quint16 mask : {quint16(0), quint16(XCB_MOD_MASK_SHIFT), controlShift})
            QCOMPARE(other.grab(three, mask), 0);
        other.ungrab(three, XCB_MOD_MASK_ANY);
        // The key itself is still "3".
        QVERIFY(registerKey(20, commandShift, 4) > 0);
    }

    // A layout with the section sign on its own key (the key left of 1).
    void symbolUnshiftedOnAnotherLayout()
    {
        OtherClient other;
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
        OtherClient other;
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
        // The voice hot key's default, the section key, is not on a US keymap.
        QVERIFY(!delegate.voiceHotKeyRef);
        QVERIFY(logged().contains("registerVoiceHotKey(): Failed to register voice hotkey: -9879"));

        QVERIFY(pressKeys({"ctrl+shift+g"}));
        QTRY_VERIFY(logged().contains("Carbon hotkey detected globally!"));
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
        OtherClient other;
        QCOMPARE(other.grab(other.keycode(XK_g), controlShift), 0);
        HotKeyCenter::shared().unregisterHotKey(delegate.screenshotHotKeyRef);
        HotKeyCenter::shared().unregisterHotKey(delegate.ghostHotKeyRef);
    }
};

ZX_TEST_MAIN(TestX11HotKeys)
#include "TestX11HotKeys.moc"
