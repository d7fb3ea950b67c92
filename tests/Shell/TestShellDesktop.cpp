/*
 * Drives the built application as a separate process on an X11 display and judges it from outside,
 * through the mapped and active windows xdotool reports, its log file and its stored defaults.
 * initTestCase starts the window manager that the later tests share. Where a test needs settings
 * it writes them before start(), then polls, because launch, focus and hiding happen in other
 * processes. The last test builds an AppDelegate inside the test process instead, so it can call
 * the delegate directly and read its previousApp.
 */
#include "BuildTree.h"
#include "LaunchedApp.h"
#include "OpenboxSession.h"
#include "Platform/KeyCodes.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XdoTool.h"
#include "XclipOwners.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>
#include <csignal>

// The application as a person meets it on an X11 desktop with a window
// manager: the real binary's first and later launches, its global hot key
// pressed while another application is in front, a second copy handing over
// to the first, and the paste-back into the application the user came from.
class TestShellDesktop : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;

    static QString run(const QString& program, const QStringList& arguments) { return XdoTool::run(program, arguments); }
    static qint64 activeWindowPid() { return XdoTool::activeWindowPid(); }

    // Whether a window of that process is mapped.
    static bool hasVisibleWindow(qint64 pid)
    {
        // The search prints one window id per match, so empty output reads as no mapped window.
        return !run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).isEmpty();
    }

    // The search is not limited to one process: a window with a matching title counts whichever
    // program owns it.
    static bool visibleWindowNamed(const QString& name)
    {
        return !run("xdotool", {"search", "--onlyvisible", "--name", name}).isEmpty();
    }


    // Needs a window that is already mapped, since nothing here waits for one. Of several ids only
    // the first line is used, and --sync makes xdotool wait until that window is active.
    static void activate(qint64 pid)
    {
        const QString window = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).section('\n', 0, 0);
        run("xdotool", {"windowactivate", "--sync", window});
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every test of the class, so none runs where xdotool has no
        // X11 windows to find.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        // Activating a window through xdotool is a request to the window manager, so one has to be
        // running before the tests.
        ZX_START_OPENBOX(m_windowManager);
    }

    // Writes no defaults before the start, so SetupComplete is not set and the launch goes to the
    // set-up window.
    void firstLaunchShowsTheSetupWindowAfterTheLaunchSequence()
    {
        LaunchedApp app;
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("Showing permissions setup window"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindowNamed("Quarvelline Setup"), 10000);

        // The main window stays hidden: the set-up window is its only one.
        const qint64 pid = app.process.processId();
        // The output is split by line: one id gives one element, two ids give two. The wait for
        // the title above has already shown that a window is there, so this rules out a second.
        QCOMPARE(run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n').size(), 1);
        // Its rows show what this machine grants; Return continues into the
        // main window and the set-up is remembered.
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 10000);
        // Without a window argument xdotool types into whatever has the focus, which is why the
        // test first waits for this process to be active.
        run("xdotool", {"key", "Return"});
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindowNamed("Quarvelline Setup"), 10000);
        // The set-up window belongs to the same pid and would satisfy this check, so it has to be
        // gone first; what is visible now is the main window.
        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), 10000);
        // The setting is written by the other process, so it is polled. Each stored default is an
        // object with its content under "value".
        QTRY_VERIFY_WITH_TIMEOUT(app.storedDefaults().value("SetupComplete").toObject().value("value").toBool(), 10000);
        QVERIFY(TestFiles::readText(app.logPath()).contains("Permissions window closed. Main window opened with tabs."));
        app.stop();
    }

    void completedSetupShowsTheMainWindowInFront()
    {
        LaunchedApp app;
        // SetupComplete leads straight to the main window; the disabled clipboard accounts for the
        // "monitoring not started" line expected in the log.
        app.writeDefaults({{"SetupComplete", boolSetting(true)}, {"clipboardEnabled", boolSetting(false)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(app.process.processId()), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), app.process.processId(), 10000);
        const QString log = TestFiles::readText(app.logPath());
        QVERIFY(log.contains("Permissions complete, showing main window"));
        QVERIFY(log.contains("Clipboard plugin disabled — monitoring not started"));
        QVERIFY(!visibleWindowNamed("Quarvelline Setup"));
        app.stop();
    }

    // Command+Shift+G as stored is Ctrl+Shift+G here.
    void globalHotKeyShowsAndHidesTheWindowFromAnotherApplication()
    {
        LaunchedApp app;
        app.writeDefaults({{"SetupComplete", boolSetting(true)},
                           {"clipboardEnabled", boolSetting(false)},
                           {"GlobalHotkey", integerSetting(5)},
                           {"GlobalHotkeyModifiers", integerSetting(ModifierFlags::command | ModifierFlags::shift)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        const qint64 pid = app.process.processId();
        // The window must have been in front once. Otherwise the later check that it is hidden
        // could pass before it was ever shown.
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 20000);
        QVERIFY(TestFiles::readText(app.logPath()).contains("Carbon hotkey registered: keyCode=5, modifiers=768"));

        TestWindowProcess other;
        QString whyNot;
        QVERIFY2(other.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        activate(other.processId());
        // Focus loss hides the unpinned window.
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);

        // The other application has the focus now, so the key reaches ours only through the global
        // registration.
        run("xdotool", {"key", "ctrl+shift+g"});
        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 10000);

        // The same key with the window in front takes the hiding branch.
        run("xdotool", {"key", "ctrl+shift+g"});
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        QVERIFY(TestFiles::readText(app.logPath()).contains("Carbon hotkey detected globally!"));
        app.stop();
    }

    void secondCopyHandsOverAndTheFirstComesForward()
    {
        LaunchedApp first;
        first.writeDefaults({{"SetupComplete", boolSetting(true)}, {"clipboardEnabled", boolSetting(false)}});
        first.start(QStringLiteral("xcb"));
        QVERIFY(first.process.waitForStarted());
        const qint64 pid = first.process.processId();
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 20000);

        TestWindowProcess other;
        QString whyNot;
        QVERIFY2(other.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        activate(other.processId());
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(pid), 10000);
        // Taken before the second copy starts, so the comparison at the end can tell appended text
        // from a replaced log.
        const QString logBefore = TestFiles::readText(first.logPath());

        QProcess second;
        // With the first copy's environment the second resolves the same folders, and so meets the
        // same lock.
        second.setProcessEnvironment(first.process.processEnvironment());
        second.setStandardOutputFile(QProcess::nullDevice());
        second.start(BuildTree::appBinary(), {});
        // The second copy has to end by itself, and with exit code 0: handing over is a normal
        // end, not a failure.
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), pid, 10000);
        // The second copy wrote nothing to the log and left the running
        // copy's session marker alone.
        QCOMPARE(TestFiles::readText(first.logPath()).count("App launching..."), 1);
        // The first copy may add lines while it comes forward, so only the beginning has to match.
        // A log started anew by the second copy would not begin with the old text.
        QVERIFY(TestFiles::readText(first.logPath()).startsWith(logBefore));
        QVERIFY(QFile::exists(first.appFolder() + "/crashes/session-open"));
        first.stop();
    }

    void lockOfAKilledCopyIsTakenOver()
    {
        LaunchedApp app;
        app.writeDefaults({{"clipboardEnabled", boolSetting(false)}});
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);
        ::kill(pid_t(app.process.processId()), SIGKILL);
        // SIGKILL leaves the copy no chance to clean up. The wait also lets the QProcess object
        // see the end, since it cannot start again while it still counts as running.
        QVERIFY(app.process.waitForFinished(10000));

        // The same LaunchedApp is started again, so the second launch works in the folder the
        // killed copy left behind.
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        // Each launch starts a new log and keeps the last one as ".1".
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.logPath() + ".1"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), 20000);
        app.stop();
    }

    // The road of picking an item: the window was shown over another
    // application's text field, and hiding it pastes the clipboard there.
    void hideWindowAndPastePastesIntoTheApplicationTheUserCameFrom()
    {
        // X11 clipboard content is served by its owner when somebody pastes, so this object stays
        // in scope until the text has arrived.
        XclipOwners clipboard;
        QVERIFY(clipboard.copy({}, "pasted back"));

        TestWindowProcess other;
        QString whyNot;
        QVERIFY2(other.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        activate(other.processId());
        // The other window must be active before toggleWindow(), because the application in front
        // at that moment is the one expected in previousApp.
        QTRY_COMPARE_WITH_TIMEOUT(activeWindowPid(), other.processId(), 10000);

        AppDelegate delegate;
        delegate.setupWindow();
        delegate.toggleWindow();
        QTRY_VERIFY_WITH_TIMEOUT(delegate.window->isActiveWindow(), 10000);
        QVERIFY(delegate.previousApp);
        // The identifier is the second name given to other.start(), not the "Notes" passed first.
        QCOMPARE(delegate.previousApp->bundleIdentifier, QStringLiteral("Notepad"));

        delegate.hideWindowAndPaste();
        QVERIFY(!delegate.window->isVisible());
        // Hiding is done when the call returns and is checked at once; the paste arrives in
        // another process, so its text is polled.
        QTRY_COMPARE_WITH_TIMEOUT(other.text(), QStringLiteral("pasted back"), 10000);
    }
};

ZX_TEST_MAIN(TestShellDesktop)
#include "TestShellDesktop.moc"
