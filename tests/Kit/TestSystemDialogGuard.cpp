/*
 * Checks that a window drops to level 0 while a system dialog may be up and returns afterwards,
 * and that alerts sit one level above the main window. A test shows windows, opens and closes
 * brackets on the shared guard or calls the shared layering, then compares the recorded level
 * history and the log lines with what it expects. The guard does the work of begin() and end() on
 * a later turn of the main queue, so that queue has to run before a test looks. The guard outlives
 * a single test, so cleanup() closes what was left open.
 */
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "Kit/SystemDialogGuard.h"
#include "Kit/WindowLayering.h"
#include "LogMark.h"
#include "TestMain.h"

#include <QDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <memory>
#include <thread>
#include <vector>

using Levels = QList<int>;

namespace {
const QString lowered = QStringLiteral("[Permissions] window lowered for system dialog (%1)");
const QString restored = QStringLiteral("[Permissions] window level restored (%1)");
// Long enough never to fire unless a test shortens it.
constexpr int neverMs = 3'600'000;
} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before and cleanup()
// after each data row. initTestCase() thus sees the guard before its first start().
class TestSystemDialogGuard : public QObject {
    Q_OBJECT

    // Installed for the whole run: the guard observes the workspace that was
    // in place when it started.
    RecordingWorkspace m_workspace;
    // Fresh for each test: the recording keys levels by address, and a new
    // window may sit where an earlier test's window was.
    std::optional<RecordingWindowLevel> m_levels;
    AppDelegate m_delegate;
    std::vector<std::unique_ptr<QWidget>> m_windows;
    LogMark m_log;

    SystemDialogGuard& guard() { return SystemDialogGuard::shared(); }

    // The pointer stays valid until deleteWindows() runs or a test erases the entry itself. A
    // window made with a parent is also a child of an earlier entry, so the order of the list
    // matters.
    template <typename W, typename... Args>
    W* make(Args&&... args)
    {
        auto window = std::make_unique<W>(std::forward<Args>(args)...);
        W* raw = window.get();
        m_windows.push_back(std::move(window));
        return raw;
    }

    // The delegate's main window, shown at `level`.
    KeyableWindow* showMainWindow(int level = WindowLevel::floating)
    {
        auto* main = make<KeyableWindow>();
        m_delegate.window = main;
        main->show();
        m_levels->setLevel(main, level);
        return main;
    }

    // An alert lifted above the shown main window (to its level plus one).
    QWidget* showLiftedAlert()
    {
        auto* alert = make<QMessageBox>(QMessageBox::Information, "Update", "A new version is ready.");
        alert->show();
        // lift() measures from the shown main window: at level 3 the alert goes to 4. Without one
        // the alert would get no level, so showMainWindow() has to come first.
        WindowLayering::shared().lift(alert);
        return alert;
    }

    void forgetChanges() { m_levels->changes.clear(); }

    // Newest first, so that windows with a parent go before it.
    void deleteWindows()
    {
        // A parent deletes its children, so a parent destroyed first would leave its child's entry
        // to be deleted a second time. clear() gives no promise about the order, hence the loop.
        while (!m_windows.empty())
            m_windows.pop_back();
    }

    // The guard's log lines written since the test began.
    QStringList permissionLines() const
    {
        QStringList lines = m_log.messages();
        lines.removeIf([](const QString& line) { return !line.startsWith(QStringLiteral("[Permissions] ")); });
        return lines;
    }

    static void drain() { TestEnvironment::drainMainQueue(); }

private slots:
    void initTestCase()
    {
        QCOMPARE(guard().depth(), 0);
        QVERIFY(!guard().isObserving());
        guard().start();
        // The second call must not add a second observer; promptHostActivation() would then count
        // a depth of 2 instead of 1.
        guard().start();
        QVERIFY(guard().isObserving());
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
        // One hour in milliseconds. The watchdog test shortens this shared value, so it is set
        // anew before each test.
        guard().watchdogIntervalMs = neverMs;
        m_levels.emplace();
        m_log.mark();
    }

    void cleanup()
    {
        // The windows go first, so the forced restore below has no test window left to move.
        m_delegate.window = nullptr;
        deleteWindows();
        // Whatever a failed test left open.
        guard().forceRestore(QStringLiteral("cleanup"));
        // Work that is still queued runs here, while the recording exists. The depth check below
        // then shows whether a late begin() opened a bracket again.
        drain();
        m_levels.reset();
        QCOMPARE(guard().depth(), 0);
        QVERIFY(!guard().isWatchdogArmed());
    }

    // Brackets on the floating main window with one remembered alert: "b:"
    // begins, "e:" ends a bracket with the reason after the colon.
    void brackets_data()
    {
        QTest::addColumn<QStringList>("steps");
        // The test puts the starting 3 in front of this list, while the alert's list is complete
        // and starts with its lift to 4.
        QTest::addColumn<Levels>("mainLevels");
        QTest::addColumn<Levels>("alertLevels");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<int>("depth");

        QTest::newRow("one bracket: 3 to 0 and back, alert 4 to 1 and back")
            << QStringList{"b:microphone prompt", "e:microphone prompt"} << Levels{0, 3} << Levels{4, 1, 4}
            << QStringList{lowered.arg("microphone prompt"), restored.arg("microphone prompt")} << 0;
        QTest::newRow("two begins and one end stay lowered")
            << QStringList{"b:microphone prompt", "b:Touch ID", "e:Touch ID"} << Levels{0} << Levels{4, 1}
            << QStringList{lowered.arg("microphone prompt")} << 1;
        // The log takes the reason of the bracket that opened first when lowering, and of the one
        // that closed last when restoring, so the two can differ.
        QTest::newRow("the second end restores with its reason")
            << QStringList{"b:Touch ID", "b:plugin consent", "e:Touch ID", "e:plugin consent"} << Levels{0, 3}
            << Levels{4, 1, 4} << QStringList{lowered.arg("Touch ID"), restored.arg("plugin consent")} << 0;
        QTest::newRow("end without begin") << QStringList{"e:Touch ID"} << Levels{} << Levels{4} << QStringList{} << 0;
        // Depth goes 1, 0, 0, 1. Were the extra end to count down to -1, the next begin would
        // reach 0 and lower nothing.
        QTest::newRow("extra end is ignored, the next begin lowers again")
            << QStringList{"b:Touch ID", "e:Touch ID", "e:Touch ID", "b:plugin consent"} << Levels{0, 3, 0}
            << Levels{4, 1, 4, 1}
            << QStringList{lowered.arg("Touch ID"), restored.arg("Touch ID"), lowered.arg("plugin consent")} << 1;
    }

    void brackets()
    {
        QFETCH(QStringList, steps);
        QFETCH(Levels, mainLevels);
        QFETCH(Levels, alertLevels);
        QFETCH(QStringList, log);
        QFETCH(int, depth);

        KeyableWindow* main = showMainWindow();
        QWidget* alert = showLiftedAlert();
        QCOMPARE(m_levels->level(alert), 4);
        for (const QString& step : steps) {
            const QString reason = step.mid(2);
            if (step.startsWith("b:"))
                guard().begin(reason);
            else
                guard().end(reason);
            // Nothing happens before the main queue's next turn.
            if (&step == &steps.first()) {
                // Addresses are compared, so a later step with the same text can't pass for the
                // first. The depth is still 0 as well: the count itself changes on the queue, not
                // in the call.
                QCOMPARE(m_levels->levelsOf(main), Levels{3});
                QCOMPARE(guard().depth(), 0);
            }
            drain();
        }

        QCOMPARE(m_levels->levelsOf(main), Levels{3} + mainLevels);
        QCOMPARE(m_levels->levelsOf(alert), alertLevels);
        QCOMPARE(permissionLines(), log);
        QCOMPARE(guard().depth(), depth);
        // With a window to guard, the watchdog and the saved level last exactly as long as a
        // bracket is open. The saved level is the 3 from before the lowering; a nested begin must
        // not replace it with 0.
        QCOMPARE(guard().isWatchdogArmed(), depth > 0);
        QCOMPARE(guard().savedLevel(), depth > 0 ? std::optional<int>(3) : std::nullopt);
    }

    void promptHostActivation_data()
    {
        QTest::addColumn<QString>("bundleIdentifier");
        QTest::addColumn<bool>("lowers");

        for (const char* id : {"com.apple.UserNotificationCenter", "com.apple.universalaccessAuthWarn",
                               "com.apple.systempreferences", "com.apple.SecurityAgent",
                               "com.apple.coreservices.uiagent", "com.apple.appleseed.FeedbackAssistant"})
            QTest::newRow(id) << QString(id) << true;
        QTest::newRow("another application") << "org.gnome.Terminal" << false;
        QTest::newRow("a prompt host's name in other case") << "com.apple.SystemPreferences" << false;
        QTest::newRow("no identifier") << "" << false;
    }

    void promptHostActivation()
    {
        QFETCH(QString, bundleIdentifier);
        QFETCH(bool, lowers);

        KeyableWindow* main = showMainWindow();
        forgetChanges();
        m_workspace.bringToFront({0, 4242, bundleIdentifier, "Other"});
        drain();

        // One observer, however often start() was called.
        QCOMPARE(guard().depth(), lowers ? 1 : 0);
        QCOMPARE(m_levels->levelsOf(main), lowers ? Levels{0} : Levels{});
        QCOMPARE(permissionLines(),
                 lowers ? QStringList{lowered.arg("prompt host " + bundleIdentifier)} : QStringList{});
    }

    void reactivationClosesEveryBracket()
    {
        KeyableWindow* main = showMainWindow();
        QWidget* alert = showLiftedAlert();
        m_workspace.bringToFront({0, 4242, "com.apple.systempreferences", "System Settings"});
        guard().begin("microphone prompt");
        guard().begin("Touch ID");
        drain();
        QCOMPARE(guard().depth(), 3);

        m_workspace.bringToFront({0, QCoreApplication::applicationPid(), m_workspace.ownBundleIdentifier(), "Zephraxis"});
        // No drain() comes before this check: the app's own return to the front closes the three
        // brackets at once, not on a later queue turn.
        QCOMPARE(guard().depth(), 0);
        // These ends arrive after their brackets were closed. They must be ignored, or the
        // histories below would show more changes.
        guard().end("microphone prompt");
        guard().end("Touch ID");
        drain();

        QCOMPARE(m_levels->levelsOf(main), (Levels{3, 0, 3}));
        QCOMPARE(m_levels->levelsOf(alert), (Levels{4, 1, 4}));
        QCOMPARE(permissionLines(), (QStringList{lowered.arg("prompt host com.apple.systempreferences"),
                                                 restored.arg("app reactivated")}));
        QCOMPARE(guard().depth(), 0);
        QVERIFY(!guard().isWatchdogArmed());

        // Coming back with nothing open changes nothing.
        m_workspace.bringToFront({0, QCoreApplication::applicationPid(), m_workspace.ownBundleIdentifier(), "Zephraxis"});
        drain();
        QCOMPARE(m_levels->levelsOf(main), (Levels{3, 0, 3}));
        QCOMPARE(permissionLines().size(), 2);
    }

    void watchdogIsNotExtendedByNestedBegin()
    {
        KeyableWindow* main = showMainWindow();
        guard().watchdogIntervalMs = 50;
        guard().begin("accessibility prompt");
        drain();
        QVERIFY(guard().isWatchdogArmed());
        // Were the nested begin to re-arm, it would wait for an hour.
        guard().watchdogIntervalMs = neverMs;
        guard().begin("reveal Helper");
        // The nested begin is still queued here, so the depth is 1. The wait runs the event loop
        // until the watchdog fires, which has to close both brackets and not just one.
        QTRY_COMPARE(guard().depth(), 0);
        drain();

        QCOMPARE(m_levels->levelsOf(main), (Levels{3, 0, 3}));
        QCOMPARE(permissionLines(),
                 (QStringList{lowered.arg("accessibility prompt"), restored.arg("watchdog")}));
        QVERIFY(!guard().isWatchdogArmed());
        QCOMPARE(guard().savedLevel(), std::nullopt);
    }

    void noWindowAtFirstBegin_data()
    {
        // With no window at the first begin there is no level to save, so the pin decides the
        // level at the end: 3 when pinned, 0 otherwise.
        QTest::addColumn<QVariant>("pinned");
        QTest::addColumn<int>("restoredLevel");

        QTest::newRow("pinned") << QVariant(true) << 3;
        QTest::newRow("not pinned") << QVariant(false) << 0;
        QTest::newRow("pin never set") << QVariant() << 0;
        // QVariant would convert the text "true" to a true bool, so the expected 0 means that the
        // stored type counts and not just the value.
        QTest::newRow("pin of another type counts as absent") << QVariant(QStringLiteral("true")) << 0;
    }

    void noWindowAtFirstBegin()
    {
        QFETCH(QVariant, pinned);
        QFETCH(int, restoredLevel);

        if (pinned.isValid())
            UserDefaults::shared().set("WindowPinned", pinned);
        guard().begin("plugin consent");
        guard().begin("Touch ID");
        drain();
        // Brackets are counted even with nothing to lower, so that the matching ends balance. The
        // watchdog stays off in this state.
        QCOMPARE(guard().depth(), 2);
        QVERIFY(!guard().isWatchdogArmed());
        QCOMPARE(guard().savedLevel(), std::nullopt);

        // The set-up window appears while the brackets are open.
        auto* setup = make<QWidget>();
        setup->show();
        guard().end("Touch ID");
        drain();
        QCOMPARE(m_levels->changes.size(), 0);
        guard().end("plugin consent");
        drain();

        QCOMPARE(m_levels->levelsOf(setup), Levels{restoredLevel});
        QCOMPARE(permissionLines(), QStringList{restored.arg("plugin consent")});
    }

    void windowGoneAtRestore()
    {
        showMainWindow();
        guard().begin("system audio permission");
        drain();
        QCOMPARE(guard().savedLevel(), 3);

        m_delegate.window = nullptr;
        deleteWindows();
        guard().end("system audio permission");
        drain();

        // The end still clears the depth and the saved 3 when the window is gone. With nothing to
        // move it writes no restore line, so the log holds just the lowering.
        QCOMPARE(guard().depth(), 0);
        QCOMPARE(guard().savedLevel(), std::nullopt);
        QCOMPARE(permissionLines(), QStringList{lowered.arg("system audio permission")});
    }

    // Which window the guard lowers: windows listed in the order shown.
    void guardedWindow_data()
    {
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("guarded");

        QTest::newRow("main window") << QStringList{"main"} << "main";
        QTest::newRow("set-up window shown first") << QStringList{"setup", "main"} << "setup";
        QTest::newRow("main window shown first") << QStringList{"main", "setup"} << "main";
        QTest::newRow("alerts, panels and menus cannot be main")
            << QStringList{"alert", "dialog", "tool", "popup", "setup"} << "setup";
        // The alert can't be chosen, so the choice falls back to the delegate's window although it
        // is hidden.
        QTest::newRow("hidden main window when nothing else") << QStringList{"alert"} << "main (hidden)";
    }

    void guardedWindow()
    {
        QFETCH(QStringList, shown);
        QFETCH(QString, guarded);

        auto* main = make<KeyableWindow>();
        m_delegate.window = main;
        // Two names lead to the same window. The loop below shows it for "main", so a row that
        // leaves that name out can expect the hidden window under the other.
        QHash<QString, QWidget*> byName{{"main (hidden)", main}, {"main", main}};
        for (const QString& name : shown) {
            QWidget* window = main;
            if (name == "setup")
                window = make<QWidget>();
            else if (name == "alert")
                window = make<QMessageBox>(QMessageBox::Warning, "Helper", "Allow access?");
            else if (name == "dialog")
                window = make<QDialog>();
            else if (name == "tool")
                window = make<QWidget>(nullptr, Qt::Tool);
            else if (name == "popup")
                window = make<QMenu>();
            byName.insert(name, window);
            window->show();
        }
        QCOMPARE(SystemDialogGuard::guardedWindow(), byName.value(guarded));

        guard().begin("Full Disk Access settings");
        drain();
        // Exactly one change: the guard lowers the window that guardedWindow() names, and an alert
        // that was not passed to lift() stays where it is.
        QCOMPARE(m_levels->changes.size(), 1);
        QCOMPARE(m_levels->changes.first().window.data(), byName.value(guarded));
        QCOMPARE(m_levels->changes.first().level, 0);
    }

    void noWindowAtAll()
    {
        QCOMPARE(SystemDialogGuard::guardedWindow(), nullptr);
    }

    void beginAndEndFromAnotherThread()
    {
        KeyableWindow* main = showMainWindow();
        // join() blocks the main thread, so begin() has to return without waiting for the main
        // queue or the test would hang. The level then changes while QTRY_COMPARE runs the event
        // loop.
        std::thread([this] { guard().begin("Touch ID"); }).join();
        QTRY_COMPARE(m_levels->levelsOf(main), (Levels{3, 0}));
        std::thread([this] { guard().end("Touch ID"); }).join();
        QTRY_COMPARE(m_levels->levelsOf(main), (Levels{3, 0, 3}));
        QCOMPARE(permissionLines(), (QStringList{lowered.arg("Touch ID"), restored.arg("Touch ID")}));
    }

    // lift() with the main window floating (target 4) unless the row says
    // otherwise; -1 as the window's level means it was never set.
    void lift_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("levelBefore");
        QTest::addColumn<QString>("mainState");
        QTest::addColumn<Levels>("levels");

        QTest::newRow("alert below the target") << "alert" << -1 << "floating" << Levels{4};
        QTest::newRow("alert with a parent") << "parented alert" << -1 << "floating" << Levels{4};
        QTest::newRow("panel at the normal level") << "panel" << 0 << "floating" << Levels{0, 4};
        QTest::newRow("tool panel with a parent") << "parented tool" << -1 << "floating" << Levels{4};
        QTest::newRow("just below the target") << "alert" << 3 << "floating" << Levels{3, 4};
        QTest::newRow("at the target") << "alert" << 4 << "floating" << Levels{4};
        // lift() raises but doesn't lower: 9 is above the target of 4 and stays. At exactly 4
        // there is no new entry either.
        QTest::newRow("above the target") << "alert" << 9 << "floating" << Levels{9};
        QTest::newRow("above a normal main window") << "alert" << -1 << "normal" << Levels{1};
        QTest::newRow("sheet") << "sheet" << -1 << "floating" << Levels{};
        QTest::newRow("menu") << "popup" << -1 << "floating" << Levels{};
        QTest::newRow("widget inside a window") << "embedded" << -1 << "floating" << Levels{};
        QTest::newRow("status bar class") << "status bar" << -1 << "floating" << Levels{};
        // The 3 is the level the test itself gives the main window; a lift would have added a 4.
        QTest::newRow("main window itself") << "main" << -1 << "floating" << Levels{3};
        QTest::newRow("main window hidden") << "alert" << -1 << "hidden" << Levels{};
        QTest::newRow("no main window") << "alert" << -1 << "none" << Levels{};
    }

    void lift()
    {
        QFETCH(QString, kind);
        QFETCH(int, levelBefore);
        QFETCH(QString, mainState);
        QFETCH(Levels, levels);

        auto* main = make<KeyableWindow>();
        m_levels->setLevel(main, mainState == "normal" ? WindowLevel::normal : WindowLevel::floating);
        if (mainState != "none")
            m_delegate.window = main;
        if (mainState != "hidden")
            main->show();

        QWidget* window = main;
        if (kind == "alert")
            window = make<QMessageBox>(QMessageBox::Information, "Update", "Installing...");
        else if (kind == "parented alert")
            window = make<QMessageBox>(QMessageBox::Information, "Update", "Installing...", QMessageBox::Ok, main);
        else if (kind == "panel")
            window = make<QWidget>();
        else if (kind == "parented tool")
            window = make<QWidget>(main, Qt::Tool);
        else if (kind == "sheet") {
            // The modality is set before show() because Qt ignores a change on a visible window
            // until it is hidden and shown again.
            window = make<QDialog>(main);
            window->setWindowModality(Qt::WindowModal);
        } else if (kind == "popup")
            window = make<QMenu>(main);
        else if (kind == "embedded")
            window = make<QWidget>(main);
        else if (kind == "status bar")
            window = make<QStatusBar>();
        if (levelBefore >= 0)
            m_levels->setLevel(window, levelBefore);
        window->show();

        WindowLayering::shared().lift(window);
        QCOMPARE(m_levels->levelsOf(window), levels);
        // Tells whether lift() moved the window. At the target the last level 4 equals the 4 from
        // before, so false; for a window without a level, 4 differs from -1, so true.
        const bool raised = !levels.isEmpty() && levels.last() != levelBefore && window != main;
        QCOMPARE(WindowLayering::shared().liftedWindows().contains(window), raised);

        // The guard's moves leave every window it would not lift alone.
        guard().begin("Helper permissions offer");
        drain();
        guard().end("Helper permissions offer");
        drain();
        // A lifted window goes down with the main window to 0 + 1 and back to its lifted level, so
        // {0, 4} becomes {0, 4, 1, 4}. Over a normal main window {1} becomes {1, 1, 1}, as the
        // recording keeps repeated levels too.
        if (raised && mainState != "none")
            QCOMPARE(m_levels->levelsOf(window), (levels + Levels{1, levels.last()}));
        else if (window != main)
            QCOMPARE(m_levels->levelsOf(window), levels);
    }

    void liftAllWindows()
    {
        KeyableWindow* main = showMainWindow();
        QWidget* shownAlert = showLiftedAlert();
        QWidget* hiddenAlert = showLiftedAlert();
        QWidget* goneAlert = showLiftedAlert();
        hiddenAlert->hide();
        // Destroys the third alert. The layering has to drop it from its list, which leaves 3 - 1
        // = 2; the hidden one still counts.
        std::erase_if(m_windows, [&](const auto& window) { return window.get() == goneAlert; });
        QCOMPARE(WindowLayering::shared().liftedWindows().size(), 2);

        // Down as well as up, also while the main window is hidden.
        main->hide();
        // The main window goes to 0, so the shown alert moves from 4 to 1. Unlike lift(),
        // liftAllWindows() also lowers.
        m_levels->setLevel(main, WindowLevel::normal);
        WindowLayering::shared().liftAllWindows();
        QCOMPARE(m_levels->levelsOf(shownAlert), (Levels{4, 1}));
        m_levels->setLevel(main, WindowLevel::maximum);
        WindowLayering::shared().liftAllWindows();
        QCOMPARE(m_levels->levelsOf(shownAlert), (Levels{4, 1, WindowLevel::maximum + 1}));
        QCOMPARE(m_levels->levelsOf(hiddenAlert), Levels{4});

        // Without a main window nothing moves.
        m_delegate.window = nullptr;
        WindowLayering::shared().liftAllWindows();
        QCOMPARE(m_levels->levelsOf(shownAlert).size(), 3);
    }

    // Last: the window observers stay for the rest of the process.
    void startLiftsWindowsShownOrActivated()
    {
        KeyableWindow* main = make<KeyableWindow>();
        m_delegate.window = main;
        m_levels->setLevel(main, WindowLevel::floating);
        WindowLayering::shared().start();
        WindowLayering::shared().start();
        QVERIFY(WindowLayering::shared().isStarted());

        // Shown while the main window is hidden: not lifted yet.
        auto* panel = make<QWidget>();
        panel->show();
        QCOMPARE(m_levels->levelsOf(panel), Levels{});

        main->show();
        // The main window's own show() must not lift it above itself, so its history stays at 3.
        QCOMPARE(m_levels->levelsOf(main), Levels{3});
        panel->activateWindow();
        // Activation comes through the event loop, hence the wait. The panel, passed over when it
        // was shown, is lifted now that the main window is visible.
        QTRY_COMPARE(m_levels->levelsOf(panel), Levels{4});

        auto* alert = make<QMessageBox>(QMessageBox::Information, "Update", "Ready", QMessageBox::Ok, main);
        alert->show();
        QCOMPARE(m_levels->levelsOf(alert), Levels{4});
        // One observer, however often start() was called: one change each.
        drain();
        QCOMPARE(m_levels->levelsOf(alert), Levels{4});
    }
};

ZX_TEST_MAIN(TestSystemDialogGuard)
#include "TestSystemDialogGuard.moc"
