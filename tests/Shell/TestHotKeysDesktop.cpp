#include "LaunchedApp.h"
#include "OpenboxSession.h"
#include "OtherXClient.h"
#include "Platform/KeyCodes.h"
#include "Platform/UserDefaults.h"
#include "Platform/StatusItem.h"
#include "Shell/AppDelegate.h"
#include "Kit/HotKeyNames.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XdoTool.h"

#include <QGuiApplication>
#include <QMenu>
#include <X11/keysym.h>

// The global hot keys as a new user meets them on an X11 desktop: with
// nothing recorded, the real binary's show/hide and voice hot keys sit on
// the key left of 1 with modifiers and work from another application, while
// that key alone still types there; every place that shows a hot key names
// the key by what the current layout types on it.
class TestHotKeysDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    static QString run(const QString& program, const QStringList& arguments) { return XdoTool::run(program, arguments); }

    static bool hasVisibleWindow(qint64 pid) { return !XdoTool::visibleWindows(pid).isEmpty(); }

    static void activate(qint64 pid)
    {
        run("xdotool", {"windowactivate", "--sync", XdoTool::visibleWindows(pid).value(0)});
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);
        QVERIFY(OtherXClient().isConnected());
    }

    // Xvfb's keymap is a US one: the key left of 1 types "`".
    void defaultHotKeysOnAUsLayout()
    {
        LaunchedApp app;
        app.writeDefaults({{"SetupComplete", boolSetting(true)}, {"clipboardEnabled", boolSetting(false)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        const qint64 pid = app.process.processId();
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), pid, 20000);
        const QStringList launched = app.logMessages();
        QVERIFY(launched.contains("Loaded saved hotkey: Ctrl+Alt+`"));
        QVERIFY(launched.contains("Carbon hotkey registered: keyCode=10, modifiers=2304"));
        QVERIFY(launched.contains("Voice hotkey registered: keyCode=10, modifiers=768"));

        TestWindowProcess other;
        QString whyNot;
        QVERIFY2(other.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        activate(other.processId());
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), 10000);

        // The bare key is the other application's.
        run("xdotool", {"key", "grave"});
        QTRY_COMPARE_WITH_TIMEOUT(other.text(), QStringLiteral("`"), 10000);
        QVERIFY(!hasVisibleWindow(pid));

        run("xdotool", {"key", "ctrl+alt+grave"});
        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), pid, 10000);
        run("xdotool", {"key", "ctrl+alt+grave"});
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        QCOMPARE(app.logMessages().count("Carbon hotkey detected globally!"), 2);

        activate(other.processId());
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), 10000);
        run("xdotool", {"key", "grave"});
        QTRY_COMPARE_WITH_TIMEOUT(other.text(), QStringLiteral("``"), 10000);
        run("xdotool", {"key", "ctrl+shift+grave"});
        QTRY_VERIFY_WITH_TIMEOUT(app.logMessages().contains("Voice hotkey detected globally!"), 10000);
        app.stop();
    }

    // Escape recorded alone as the screenshot hot key (key code 53, no
    // modifiers, as the settings page stores it) is registered with the
    // default's Shift: Escape pressed in another application stays there,
    // and Shift+Escape starts a capture.
    void keyRecordedAloneIsNeverGrabbedBare()
    {
        LaunchedApp app;
        app.writeDefaults({{"SetupComplete", boolSetting(true)},
                           {"clipboardEnabled", boolSetting(false)},
                           {"screenshotHotkey", integerSetting(53)},
                           {"screenshotModifiers", integerSetting(0)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        const qint64 pid = app.process.processId();
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), pid, 20000);

        TestWindowProcess other;
        QString whyNot;
        QVERIFY2(other.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot, {"--escape-clears"}),
                 qPrintable(whyNot));
        activate(other.processId());
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(XdoTool::activeWindowPid(), other.processId(), 10000);
        run("xdotool", {"key", "x"});
        QTRY_COMPARE_WITH_TIMEOUT(other.text(), QStringLiteral("x"), 10000);

        // Escape reaches the application in front: its field is emptied.
        run("xdotool", {"key", "Escape"});
        QTRY_COMPARE_WITH_TIMEOUT(other.text(), QString(), 10000);
        QVERIFY(app.logMessages().contains("Screenshot hotkey registered: keyCode=53, modifiers=512"));
        QVERIFY(!app.logMessages().contains("Screenshot hotkey detected globally!"));

        run("xdotool", {"key", "shift+Escape"});
        QTRY_VERIFY_WITH_TIMEOUT(app.logMessages().contains("Screenshot hotkey detected globally!"), 10000);
        app.stop();
    }

    // The key left of 1 on other layouts, as their keymaps have it; German
    // has the section sign on Shift+3, which must stay untouched.
    void namesAndGrabsFollowTheLayout_data()
    {
        QTest::addColumn<QList<quint32>>("symbols"); // of the key left of 1
        QTest::addColumn<QList<quint32>>("threeSymbols");
        QTest::addColumn<QString>("label");
        const QList<quint32> three{XK_3, XK_numbersign};
        QTest::newRow("US") << QList<quint32>{XK_grave, XK_asciitilde} << three << "`";
        QTest::newRow("Swedish") << QList<quint32>{XK_section, XK_onehalf} << three << "§";
        QTest::newRow("French") << QList<quint32>{XK_twosuperior} << three << "²";
        QTest::newRow("German") << QList<quint32>{XK_dead_circumflex, XK_degree} << QList<quint32>{XK_3, XK_section}
                                << "^";
        QTest::newRow("Russian") << QList<quint32>{XK_Cyrillic_io, XK_Cyrillic_IO} << three << "Ё";
    }

    void namesAndGrabsFollowTheLayout()
    {
        QFETCH(QList<quint32>, symbols);
        QFETCH(QList<quint32>, threeSymbols);
        QFETCH(QString, label);
        OtherXClient other;
        const xcb_keycode_t leftOfOne = other.keycode(XK_grave);
        const xcb_keycode_t three = other.keycode(XK_3);
        QVERIFY(leftOfOne && three);
        other.remap(leftOfOne, symbols);
        other.remap(three, threeSymbols);

        QCOMPARE(keyName(10), label);
        QCOMPARE(hotkeyDisplayString(10, ModifierFlags::command | ModifierFlags::shift), "Ctrl+Shift+" + label);

        UserDefaults::shared().resetForTesting();
        AppDelegate delegate;
        delegate.loadHotkeySettings();
        delegate.setupStatusItem();
        QCOMPARE(delegate.statusItem->menu()->actions().first()->text(), "Show Clipboard (Ctrl+Alt+" + label + ")");

        // Ctrl+Alt and Ctrl+Shift on the key left of 1 are taken; the key
        // alone and the 3 key are not.
        delegate.setupHotkey();
        QVERIFY(delegate.carbonHotKeyRef);
        QVERIFY(delegate.voiceHotKeyRef);
        QCOMPARE(other.grab(leftOfOne, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1), 10);
        QCOMPARE(other.grab(leftOfOne, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT), 10);
        QCOMPARE(other.grab(leftOfOne, 0), 0);
        QCOMPARE(other.grab(three, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT), 0);
        QCOMPARE(other.grab(three, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1), 0);
        other.ungrab(leftOfOne, 0);
        other.ungrab(three, XCB_MOD_MASK_ANY);

        delegate.removeHotkeysForTermination();
        for (const HotKeyCenter::Ref ref : {delegate.screenshotHotKeyRef, delegate.voiceHotKeyRef, delegate.ghostHotKeyRef})
            HotKeyCenter::shared().unregisterHotKey(ref);
    }
};

ZX_TEST_MAIN(TestHotKeysDesktop)
#include "TestHotKeysDesktop.moc"
