/*
 * Runs an AppDelegate inside the test process and checks what its window does through three
 * recorders, the stored settings and the log. init() gives each test cleared settings, fresh
 * recorders and a fresh delegate, and cleanup() takes them down in reverse. A typical test writes
 * its settings first, calls setupWindow(), which builds the window hidden, and then shows, toggles
 * or hides it. Results are read from the window itself, from the recorders, or as an exact list of
 * log lines since the last mark. Effects that arrive through the event loop are waited for with
 * QTRY macros or by draining the main queue.
 */
#include "Clipboard/ClipboardManager.h"
#include "HistoryTexts.h"
#include "Logging/Logger.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "MainWindow/StripButton.h"
#include "Platform/StatusItem.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "LogMark.h"
#include "ScriptedAlerts.h"
#include "TestMain.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStackedWidget>
#include <QSignalSpy>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

// The main window's bookkeeping in the shell: its size and place from the
// settings, show, hide and toggle with the application that was in front,
// the paste-back road, focus loss, permission prompts and the set-up window,
// on recording stand-ins for the desktop.
class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingWindowLevel> m_levels;
    // Works both ways: a test sets frontmost as input, and reads activated and activatedOwnWindows
    // as the record of what the delegate brought forward.
    std::unique_ptr<RecordingWorkspace> m_workspace;
    std::unique_ptr<RecordingPasteSynthesizer> m_paste;
    // Declared after the recorders, so that even without cleanup() member destruction, which runs
    // in reverse, would take the delegate down before them.
    std::unique_ptr<AppDelegate> m_delegate;
    LogMark m_log;

    // The shell's lines: the Clipboard page the window makes starts the
    // clipboard history and filters its list, which logs lines of its own.
    QStringList loggedSinceMark() const
    {
        QStringList lines = m_log.messages();
        // "Loaded " alone is not enough to drop a line: one such as "Loaded tab order: ..." does
        // not end in "from event table" and stays in the list.
        lines.removeIf([](const QString& line) {
            return line.startsWith("applyFilter(") || line.startsWith("Database ready at ")
                || (line.startsWith("Loaded ") && line.endsWith("from event table"));
        });
        return lines;
    }
    // Tests compare whole lists of lines, so they mark again after set-up steps whose lines are
    // not part of what they check.
    void markLog() { m_log.mark(); }

    // The application that tests put in front. Its bundle identifier is compared after a toggle,
    // and the name "Notepad" is expected in the log when it is activated again before a paste.
    static RunningApplication notepad()
    {
        RunningApplication app;
        app.windowId = 0x400001;
        app.processIdentifier = 4242;
        app.bundleIdentifier = QStringLiteral("Notepad");
        app.localizedName = QStringLiteral("Notepad");
        return app;
    }

    // Looks the pointer up in the delegate on every call, so it needs a live m_delegate, and a
    // window only exists after setupWindow().
    KeyableWindow* window() const { return m_delegate->window; }

    // The main window shown and active, as after the show/hide hot key.
    void showActiveWindow()
    {
        m_delegate->setupWindow();
        m_delegate->showWindow();
        // A failing QVERIFY returns from this helper only, not from the test that called it.
        // Callers therefore check QTest::currentTestFailed() before going on.
        QVERIFY(QTest::qWaitForWindowExposed(window(), ZX_TRY_TIMEOUT_MS));
        window()->activateWindow();
        // Activation is granted by the window system some time after the request, so it has to be
        // waited for.
        QTRY_VERIFY(window()->isActiveWindow());
    }

private slots:
    void init()
    {
        // Comes before the delegate is built, so that a size or pin stored by the previous test
        // cannot reach this one.
        UserDefaults::shared().resetForTesting();
        m_levels = std::make_unique<RecordingWindowLevel>();
        m_workspace = std::make_unique<RecordingWorkspace>();
        m_paste = std::make_unique<RecordingPasteSynthesizer>();
        m_delegate = std::make_unique<AppDelegate>();
        // Lines logged while the delegate was constructed are left out of every comparison.
        markLog();
    }

    void cleanup()
    {
        // The delegate goes first, while the recorders it works on still exist. After
        // noPasteOnceTheDelegateIsGone it is already empty, and resetting it again does nothing.
        m_delegate.reset();
        m_paste.reset();
        m_workspace.reset();
        m_levels.reset();
        // Runs what is still queued now, so that it does not run in the middle of the next test.
        TestEnvironment::drainMainQueue();
    }

    void sizeFromSettings_data()
    {
        // The columns are QVariant so that a row can also store a wrong type, or nothing at all.
        QTest::addColumn<QVariant>("width");
        QTest::addColumn<QVariant>("height");
        QTest::addColumn<QSize>("expected");

        // An invalid variant makes the test skip the write, so the key is really missing rather
        // than stored as an empty value.
        const QVariant absent;
        QTest::newRow("absent") << absent << absent << QSize(1920, 1024);
        QTest::newRow("stored") << QVariant(1200.0) << QVariant(900.0) << QSize(1200, 900);
        // Each dimension falls back on its own: -5 gives the default width 1920 while the stored
        // height 700 is kept.
        QTest::newRow("width not positive, height stored") << QVariant(-5.0) << QVariant(700.0) << QSize(1920, 700);
        // Zero counts as no size and gives the default 1920. It is not raised to the minimum of
        // 800, as the positive 100 below is.
        QTest::newRow("zero width") << QVariant(0.0) << absent << QSize(1920, 1024);
        QTest::newRow("integer") << QVariant(qint64(1000)) << QVariant(qint64(800)) << QSize(1000, 800);
        QTest::newRow("NaN") << QVariant(std::nan("")) << QVariant(std::nan("")) << QSize(1920, 1024);
        QTest::newRow("infinite") << QVariant(INFINITY) << QVariant(-INFINITY) << QSize(1920, 1024);
        // Values of another type are not converted: the text "1200" gives the default width 1920,
        // and true gives the default height 1024.
        QTest::newRow("string") << QVariant(QStringLiteral("1200")) << QVariant(true) << QSize(1920, 1024);
        // Positive but out of range values are clamped: 100 by 100 becomes 800 by 600, and in the
        // next row 9000 by 9000 becomes 3840 by 2160.
        QTest::newRow("below minimum") << QVariant(100.0) << QVariant(100.0) << QSize(800, 600);
        QTest::newRow("above maximum") << QVariant(9000.0) << QVariant(9000.0) << QSize(3840, 2160);
    }
    void sizeFromSettings()
    {
        QFETCH(QVariant, width);
        QFETCH(QVariant, height);
        QFETCH(QSize, expected);
        if (width.isValid())
            UserDefaults::shared().set(QStringLiteral("WindowWidth"), width);
        if (height.isValid())
            UserDefaults::shared().set(QStringLiteral("WindowHeight"), height);

        m_delegate->setupWindow();
        QCOMPARE(window()->size(), expected);
        // setupWindow() only builds the window; showing it is a separate step.
        QVERIFY(!window()->isVisible());
    }

    // Centred horizontally, the top 30 % of the visible height down.
    void placement()
    {
        UserDefaults::shared().set(QStringLiteral("WindowWidth"), 1000.0);
        UserDefaults::shared().set(QStringLiteral("WindowHeight"), 700.0);
        m_delegate->setupWindow();
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        // 500 is half the stored width of 1000. With an available area of 1920 by 1080 at the
        // origin, x is 960 - 500 = 460 and y is 0.3 * 1080 = 324.
        QCOMPARE(window()->pos(), QPoint(qRound(visible.x() + visible.width() / 2.0 - 500),
                                         qRound(visible.y() + 0.3 * visible.height())));
        QCOMPARE(m_levels->level(window()), WindowLevel::maximum);
        QVERIFY(m_levels->isOnAllWorkspaces(window()));
    }

    // Every show brings a window that was left hanging off the screen back
    // inside its visible area, without storing the size the screen forced.
    void everyShowFitsTheWindowInsideTheScreen()
    {
        // Above the maximum, so the window is created 3840 wide at most, and the show may have to
        // shrink it further to fit the screen.
        UserDefaults::shared().set(QStringLiteral("WindowWidth"), 5000.0);
        m_delegate->setupWindow();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        m_delegate->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window(), ZX_TRY_TIMEOUT_MS));
        QVERIFY(available.contains(window()->geometry()));
        m_delegate->hideWindow();
        // Moved while hidden, so that only a corner about 100 pixels wide and 50 high is left on
        // the screen for the next show to bring back.
        window()->move(available.right() - 100, available.bottom() - 50);
        m_delegate->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window(), ZX_TRY_TIMEOUT_MS));
        QTRY_VERIFY(available.contains(window()->geometry()));
        // Still the 5000 written at the start: neither the clamp to the maximum nor the fit to the
        // screen went back into the settings.
        QCOMPARE(UserDefaults::shared().optionalDouble(QStringLiteral("WindowWidth")), std::optional<double>(5000));
    }

    void resizeStoresTheNewSize()
    {
        UserDefaults::shared().set(QStringLiteral("WindowWidth"), qint64(800));
        UserDefaults::shared().set(QStringLiteral("WindowHeight"), 600.0);
        m_delegate->setupWindow();
        m_delegate->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window(), ZX_TRY_TIMEOUT_MS));
        // Showing at the size it was created with rewrites nothing.
        QCOMPARE(UserDefaults::shared().optionalInteger(QStringLiteral("WindowWidth")), std::optional<qint64>(800));
        window()->resize(1111, 777);
        // The resize may be handled a little later, so the width is waited for. The height is then
        // compared at once, which requires both values to be written in the same step.
        QTRY_COMPARE(UserDefaults::shared().optionalDouble(QStringLiteral("WindowWidth")), std::optional<double>(1111));
        QCOMPARE(UserDefaults::shared().optionalDouble(QStringLiteral("WindowHeight")), std::optional<double>(777));
    }

    void toggleRemembersTheFrontApplicationAndHidesAgain()
    {
        m_delegate->setupWindow();
        // Has to be set before the toggle, because the toggle that shows the window is what
        // remembers the application in front.
        m_workspace->frontmost = notepad();
        m_delegate->toggleWindow();
        QVERIFY(window()->isVisible());
        QCOMPARE(m_delegate->activationPolicy, AppDelegate::ActivationPolicy::Regular);
        // Exactly one entry: the delegate activated its own window once.
        QCOMPARE(m_workspace->activatedOwnWindows, QList<QWidget*>{window()});
        QVERIFY(m_delegate->previousApp);
        QCOMPARE(m_delegate->previousApp->bundleIdentifier, QStringLiteral("Notepad"));

        m_delegate->toggleWindow();
        QVERIFY(!window()->isVisible());
        QCOMPARE(m_delegate->activationPolicy, AppDelegate::ActivationPolicy::Accessory);
        // Hiding does not bring the remembered application back.
        QVERIFY(m_workspace->activated.isEmpty());
        // The first two lines come from setupWindow(), as the log was last marked in init(). The
        // order of the lines is part of the check.
        QCOMPARE(loggedSinceMark(), QStringList({"Tab bar created and added to view",
                                                 "MainTabViewControllerV2 created - with draggable tabs",
                                                 "Toggle window called. Current visibility: false",
                                                 "Showing clipboard window...",
                                                 "Toggle window called. Current visibility: true",
                                                 "Hiding window...",
                                                 "Window hidden - visible: false"}));
    }

    void showRaisesALoweredWindowAgain()
    {
        m_delegate->setupWindow();
        m_delegate->showWindow();
        m_delegate->temporarilyLowerWindowForPermission();
        m_delegate->restoreWindowLevel();
        m_delegate->showWindow();
        // The recorder keeps every level set, in order: maximum from setupWindow(), maximum from
        // the first show, normal from the lowering, floating from the restore, and maximum from
        // the second show.
        QCOMPARE(m_levels->levelsOf(window()), QList<int>({WindowLevel::maximum, WindowLevel::maximum, WindowLevel::normal,
                                                           WindowLevel::floating, WindowLevel::maximum}));
    }

    // The window's content is the tab controller; each show selects the
    // pending tab (then forgets it), or the first.
    void showSelectsThePendingTabOrTheFirst_data()
    {
        // An optional, because "nothing pending" and "tab 0 pending" are different states of the
        // delegate.
        QTest::addColumn<std::optional<int>>("pending");
        QTest::addColumn<int>("selected");
        QTest::newRow("none pending") << std::optional<int>() << 0;
        QTest::newRow("Voice pending") << std::optional<int>(2) << 2;
        // Ignored: the tab selected before stays.
        QTest::newRow("out of range") << std::optional<int>(9) << 1;
    }
    void showSelectsThePendingTabOrTheFirst()
    {
        QFETCH(std::optional<int>, pending);
        QFETCH(int, selected);

        m_delegate->setupWindow();
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window()->contentWidget());
        QVERIFY(tabs);
        m_delegate->showWindow();
        // The first show has queued a tab selection of its own. Without running it here it would
        // come after selectTab(1) and undo it.
        TestEnvironment::drainMainQueue();
        // Tab 1 is neither the default 0 nor the pending 2, so each row ends on a different tab:
        // 0, 2, or an untouched 1.
        tabs->selectTab(1);
        m_delegate->hideWindow();

        m_delegate->pendingTabSwitch = pending;
        m_delegate->showWindow();
        // The pending tab is cleared within the show itself, although the selection it asks for is
        // still queued.
        QVERIFY(!m_delegate->pendingTabSwitch);
        // On the next main-queue turn, not within the show.
        QCOMPARE(tabs->selectedTabIndex, 1);
        TestEnvironment::drainMainQueue();
        QCOMPARE(tabs->selectedTabIndex, selected);
    }

    // The status menu's Settings: no toggle, and it leaves the Log page.
    void showSettingsOpensTheSettingsPage()
    {
        m_delegate->setupWindow();
        auto* tabs = qobject_cast<MainTabViewControllerV2*>(window()->contentWidget());
        m_delegate->showWindow();
        TestEnvironment::drainMainQueue();
        // Leaves the Log page as the current one, so that showSettings() has something to switch
        // away from once the window has been hidden.
        tabs->showLogPage();
        m_delegate->hideWindow();

        m_delegate->showSettings();
        QVERIFY(window()->isVisible());
        QVERIFY(tabs->isSettingsActive);
        QVERIFY(!tabs->isLogActive);
        QCOMPARE(tabs->tabView->currentWidget(), tabs->settingsTabViewItem());
        // Called again while the page is open: a toggle would close it here.
        m_delegate->showSettings();
        QVERIFY(tabs->isSettingsActive);
        QCOMPARE(tabs->tabView->currentWidget(), tabs->settingsTabViewItem());
        // The settings page is not one of the strip's tabs, so none of them may look selected
        // while it shows.
        for (const TabItem& item : tabs->tabItems)
            QVERIFY(!item.isSelected);
    }

    void showBeforeTheWindowExists()
    {
        // Called without setupWindow(): the show has to log the missing window and return without
        // touching it.
        m_delegate->showWindow();
        QCOMPARE(loggedSinceMark(), QStringList({"Showing clipboard window...", "Window not created yet"}));
    }

    void hideWindowAndPaste_data()
    {
        QTest::addColumn<bool>("remembered");
        QTest::newRow("previous application") << true;
        QTest::newRow("none remembered") << false;
    }
    void hideWindowAndPaste()
    {
        QFETCH(bool, remembered);
        // The time in milliseconds between hiding the window and sending the paste keystroke.
        m_delegate->pasteDelayIntervalMs = 20;
        m_delegate->setupWindow();
        m_workspace->frontmost = remembered ? std::optional(notepad()) : std::nullopt;
        // Shown by toggling, since that is what remembers the front application. With nothing in
        // front, previousApp stays empty.
        m_delegate->toggleWindow();
        // Drops the lines of the set-up and of the toggle, so the list below starts with the paste
        // call.
        markLog();

        m_delegate->hideWindowAndPaste();
        // Hiding, the change of policy and the re-activation are all finished when the call
        // returns; only the keystroke is still to come.
        QVERIFY(!window()->isVisible());
        QCOMPARE(m_delegate->activationPolicy, AppDelegate::ActivationPolicy::Accessory);
        QCOMPARE(m_workspace->activated.size(), remembered ? 1 : 0);
        // The keystroke follows the re-activation, not within the call.
        QCOMPARE(m_paste->pastes, 0);
        QTRY_COMPARE(m_paste->pastes, 1);
        QStringList expected{"Hiding window and pasting..."};
        // The re-activation is logged before the hidden window is. With no application remembered
        // that line is absent, and the paste is still sent.
        if (remembered)
            expected << "Activated previous app: Notepad";
        expected << "Window hidden - visible: false" << "Simulated paste command";
        QCOMPARE(loggedSinceMark(), expected);
        // The remembered application stays for the next paste.
        QCOMPARE(bool(m_delegate->previousApp), remembered);
    }

    void noPasteOnceTheDelegateIsGone()
    {
        m_delegate->pasteDelayIntervalMs = 20;
        m_delegate->setupWindow();
        m_delegate->hideWindowAndPaste();
        // Destroyed while the 20 ms delay is still running. The recorder outlives it, so a
        // keystroke sent anyway would be counted.
        m_delegate.reset();
        // Five times the delay, which gives a leftover timer ample time to fire before the count
        // is read.
        QTest::qWait(100);
        QCOMPARE(m_paste->pastes, 0);
    }

    void focusLoss_data()
    {
        QTest::addColumn<QVariant>("pinned");
        QTest::addColumn<bool>("staysVisible");
        QTest::addColumn<QString>("line");
        QTest::newRow("unpinned") << QVariant() << false << "Window not pinned, hiding on focus loss";
        QTest::newRow("pinned") << QVariant(true) << true << "Window is pinned, keeping visible";
        // Only a real boolean pins the window: the text "yes" is treated like a missing setting.
        QTest::newRow("pinned of another type") << QVariant(QStringLiteral("yes")) << false
                                                << "Window not pinned, hiding on focus loss";
    }
    void focusLoss()
    {
        QFETCH(QVariant, pinned);
        QFETCH(bool, staysVisible);
        QFETCH(QString, line);
        if (pinned.isValid())
            UserDefaults::shared().set(QStringLiteral("WindowPinned"), pinned);
        m_delegate->setupWindow();
        m_delegate->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window(), ZX_TRY_TIMEOUT_MS));
        markLog();

        // The signal is emitted by hand, so no other window has to take the focus and the result
        // can be checked without waiting.
        emit window()->didResignMain();
        QCOMPARE(window()->isVisible(), staysVisible);
        QCOMPARE(loggedSinceMark(), QStringList{line});
        // Focus loss leaves the activation policy alone.
        QCOMPARE(m_delegate->activationPolicy, AppDelegate::ActivationPolicy::Regular);
    }

    // An alert of the application taking the focus is not a focus loss.
    void ownDialogDoesNotHideTheWindow()
    {
        showActiveWindow();
        if (QTest::currentTestFailed())
            return;
        // Created once the window is active, so it counts only the changes that the dialog and the
        // other window cause.
        QSignalSpy resigned(window(), &KeyableWindow::didResignMain);

        // The main window is its parent, which marks the dialog as belonging to it; the plain
        // widget further down has no parent.
        QWidget dialog(window(), Qt::Dialog);
        dialog.show();
        dialog.activateWindow();
        QTRY_VERIFY(dialog.isActiveWindow());
        // Lets queued work run first: a count of zero read straight after the focus change could
        // simply be too early.
        TestEnvironment::drainMainQueue();
        QCOMPARE(resigned.count(), 0);
        QVERIFY(window()->isVisible());

        // Another top-level window of the kind that becomes main does count.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QTRY_COMPARE(resigned.count(), 1);
    }

    // A focus change made before the window was shown again, but looked at
    // only afterwards, is not a focus loss: the window's own activation is
    // still on its way (a region capture's overlays closing as the window
    // comes back).
    void focusChangeBeforeShowingAgainDoesNotHide()
    {
        showActiveWindow();
        if (QTest::currentTestFailed())
            return;
        QSignalSpy resigned(window(), &KeyableWindow::didResignMain);

        QWidget other;
        bool shownAgain = false;
        // The lambda refers to locals of this test. With other as its context the connection ends
        // when that widget is destroyed.
        connect(qApp, &QGuiApplication::focusWindowChanged, &other, [&](QWindow* focus) {
            // Acts once, and only when the focus has reached the other widget's window. Hiding and
            // showing below change the focus again and can call this lambda a second time.
            if (shownAgain || !focus || focus != other.windowHandle())
                return;
            // Set before the hide, so that a nested call finds it already true and returns.
            shownAgain = true;
            other.hide();
            // Runs inside the notification of the focus change, so the main window is shown again
            // before anything queued by that change gets its turn.
            m_delegate->showWindow();
        });
        other.show();
        other.activateWindow();
        QTRY_VERIFY(shownAgain);
        TestEnvironment::drainMainQueue();
        QCOMPARE(resigned.count(), 0);
        QVERIFY(window()->isVisible());
    }

    void returnAndEscape()
    {
        m_delegate->setupWindow();
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* text = new QTextEdit(content);
        auto* field = new QLineEdit(content);
        layout->addWidget(text);
        layout->addWidget(field);
        // Takes the place of the tab controller, so that the keys meet just one multi-line and one
        // single-line text field.
        window()->setContentWidget(content);
        m_delegate->showWindow();
        window()->activateWindow();
        QTRY_VERIFY(window()->isActiveWindow());

        text->setFocus();
        markLog();
        // The text edit consumes the key as a line break, so there is no keyDown line in the log
        // after it.
        QTest::keyClick(text, Qt::Key_Return);
        // The text view takes the Return itself.
        QCOMPARE(text->toPlainText(), QStringLiteral("\n"));
        QCOMPARE(loggedSinceMark(), QStringList({"KeyableWindow.performKeyEquivalent: Enter key pressed, firstResponder: QTextEdit",
                                                 "First responder is NSTextView, letting it handle Enter"}));

        field->setFocus();
        markLog();
        // A line edit does not keep Return for itself: the key travels on to the window, which
        // adds the keyDown line.
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(loggedSinceMark(), QStringList({"KeyableWindow.performKeyEquivalent: Enter key pressed, firstResponder: QLineEdit",
                                                 "KeyableWindow.keyDown: Enter key pressed, firstResponder: QLineEdit"}));

        markLog();
        QTest::keyClick(field, Qt::Key_Escape);
        // Escape reaches the window's cancelOperation, which logs the call but leaves the window
        // open.
        QVERIFY(window()->isVisible());
        QCOMPARE(loggedSinceMark(), QStringList({"KeyableWindow.cancelOperation called"}));
    }

    void permissionPromptLevels()
    {
        m_delegate->setupWindow();
        m_delegate->temporarilyLowerWindowForPermission();
        QCOMPARE(m_levels->level(window()), WindowLevel::normal);
        m_delegate->restoreWindowLevel();
        // Restoring goes to floating, not back to the maximum that setupWindow() had set. The next
        // showWindow() raises it to maximum again.
        QCOMPARE(m_levels->level(window()), WindowLevel::floating);
        QCOMPARE(loggedSinceMark(), QStringList({"Tab bar created and added to view",
                                                 "MainTabViewControllerV2 created - with draggable tabs",
                                                 "Temporarily lowering window level for permission request",
                                                 "Restoring window to floating level"}));
    }

    // The set-up window replaces the main window until "SetupComplete"
    // arrives; the menu can bring it back later.
    void setupWindowUntilSetupComplete()
    {
        m_delegate->setupWindow();
        m_delegate->showWindow();
        m_delegate->showPermissionsWindow();
        QVERIFY(!window()->isVisible());
        // The main window is lowered as well as hidden, while the set-up window floats above the
        // normal level.
        QCOMPARE(m_levels->level(window()), WindowLevel::normal);
        // Kept as a plain pointer to compare identity with on the second showing. It must not be
        // used after SetupComplete, when the delegate's own pointer becomes null.
        QWidget* setup = m_delegate->permissionsWindow;
        QVERIFY(setup && setup->isVisible());
        QCOMPARE(setup->windowTitle(), QStringLiteral("Quarvelline Setup"));
        QCOMPARE(setup->size(), QSize(600, 500));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(setup->minimumSize(), setup->maximumSize());
        QCOMPARE(m_levels->level(setup), WindowLevel::floating);

        // A second showing reuses the window.
        m_delegate->showPermissionsWindow();
        QCOMPARE(m_delegate->permissionsWindow.data(), setup);

        markLog();
        // The observer runs within post(), so the window swap can be checked on the very next
        // lines.
        NotificationCenter::shared().post(QStringLiteral("SetupComplete"));
        QVERIFY(!m_delegate->permissionsWindow);
        QVERIFY(window()->isVisible());
        const QStringList lines = loggedSinceMark();
        // Only the first line, the last line and the hot key line are fixed here; whatever else is
        // logged in between is left open.
        QCOMPARE(lines.first(), QStringLiteral("Permissions setup completed"));
        QVERIFY(lines.contains("Setting up hotkeys..."));
        QCOMPARE(lines.last(), QStringLiteral("Permissions window closed. Main window opened with tabs."));

        // Observed once: a later post finds no observer.
        markLog();
        NotificationCenter::shared().post(QStringLiteral("SetupComplete"));
        QVERIFY(loggedSinceMark().isEmpty());

        m_delegate->showPermissionsFromMenu();
        // The window was destroyed on completion, so the menu has to build a new one, and it hides
        // the main window again.
        QVERIFY(m_delegate->permissionsWindow && m_delegate->permissionsWindow->isVisible());
        QVERIFY(!window()->isVisible());
    }

    // No tray here: the tray item's menu, the one built, is on the window's
    // gear. The gear takes the focus by Tab and opens it with Space; the
    // menu names the show/hide hot key, and its Clear History, chosen by
    // keys, clears the history once the alert is answered.
    void statusMenuOnTheGearWithoutTray()
    {
        ClipboardManager& manager = ClipboardManager::shared();
        for (const char* text : {"gear menu: one", "gear menu: two"})
            manager.addItem(QString::fromUtf8(text), ClipboardItemType::text);
        // Waits for the two entries to be written, so that they are in the stored history before
        // the menu clears it.
        manager.drainWrites();
        showActiveWindow();
        m_delegate->setupStatusItem();
        QVERIFY(!m_delegate->statusItem->isVisibleInTray());

        StripButton* gear = nullptr;
        // The strip's buttons are told apart by their accessible names, so renaming the gear's
        // would make this search come back empty.
        for (StripButton* button : window()->findChildren<StripButton*>())
            if (button->accessibleName() == QStringLiteral("Settings"))
                gear = button;
        QVERIFY(gear);
        QVERIFY(gear->focusPolicy() & Qt::TabFocus);
        gear->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(gear->hasFocus());
        QTest::keyClick(gear, Qt::Key_Space);
        QMenu* menu = nullptr;
        // The inner parentheses hold an assignment: each retry looks for the open popup again, and
        // menu keeps the one found.
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
        // The very same menu object as the status item's, not a copy made for the gear.
        QCOMPARE(menu, m_delegate->statusItem->menu());
        QCOMPARE(menu->actions().first()->text(), "Show Clipboard (" + m_delegate->describeHotkey() + ")");

        // Show Clipboard, Settings..., Setup Permissions, Clear History.
        ScriptedAlerts alerts({1});
        // No entry is active when the menu opens, so the first Down lands on Show Clipboard and
        // the fourth on Clear History.
        for (int step = 0; step < 4; ++step)
            QTest::keyClick(menu, Qt::Key_Down);
        QCOMPARE(menu->activeAction()->text(), QStringLiteral("Clear History"));
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_COMPARE(alerts.titles(), QStringList{"Clear Clipboard History?"});
        // Clearing finishes some time after the alert is answered, so the first text is waited
        // for. By then the second must be gone too.
        QTRY_VERIFY(!allHistoryTexts().contains(QStringLiteral("gear menu: one")));
        QVERIFY(!allHistoryTexts().contains(QStringLiteral("gear menu: two")));
        QVERIFY(!menu->isVisible());
    }

    void spotlightContinuation_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("identifier");
        QTest::addColumn<bool>("handled");
        QTest::newRow("search item") << "com.apple.corespotlightitem" << QVariant(QStringLiteral("ABC")) << true;
        QTest::newRow("other activity") << "com.example.other" << QVariant(QStringLiteral("ABC")) << false;
        // The activity type matches, but the identifier is the number 7, which is refused rather
        // than turned into text.
        QTest::newRow("identifier not text") << "com.apple.corespotlightitem" << QVariant(7) << false;
        QTest::newRow("no identifier") << "com.apple.corespotlightitem" << QVariant() << false;
    }
    void spotlightContinuation()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, identifier);
        QFETCH(bool, handled);
        m_delegate->setupWindow();
        QVariantMap info;
        // For the last row the key is left out of the map altogether, not inserted with an empty
        // value.
        if (identifier.isValid())
            info.insert(QStringLiteral("kCSSearchableItemActivityIdentifier"), identifier);
        QCOMPARE(m_delegate->continueUserActivity(type, info), handled);
        // A handled activity also shows the window, and a refused one leaves it hidden.
        QCOMPARE(window()->isVisible(), handled);
    }
};

ZX_TEST_MAIN(TestMainWindow)
#include "TestMainWindow.moc"
