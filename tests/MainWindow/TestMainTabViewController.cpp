/*
 * Puts the main window's content into a KeyableWindow, sends it mouse and key events and compares
 * the selection, the page on top, the focus, colours, stored settings and log messages with what
 * is expected. The settings and the sync service are shared between tests, so init() resets both
 * before a test and cleanup() destroys the window after it. A test stores the settings it needs
 * first, then shows the window, then sends events. Effects that arrive through the event loop are
 * awaited with QTRY checks or by draining the main queue.
 */
#include "ClipboardView/ClipboardViewController.h"
#include "Images/ImagesViewController.h"
#include "LogMark.h"
#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "MainWindow/StripButton.h"
#include "MainWindow/SyncCapsuleView.h"
#include "Kit/SystemColors.h"
#include "MainWindow/TabBarScrollView.h"
#include "MainWindow/TabStripBottomLine.h"
#include "Platform/UserDefaults.h"
#include "PluginPages/NewTabViewController.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "SettingsPages/LogViewController.h"
#include "SettingsPages/SettingsViewController.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "Sync/SyncService.h"
#include "ShownMainWindow.h"
#include "TestMain.h"
#include "VoiceLibrary/VoiceManagerViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <memory>
#include <thread>

// The main window's content as the shell shows it, offscreen, driven by real
// mouse and key events: the first show, the page switches, the tab
// shortcuts, the gear, bell and capsule, the pin, the capsule's sync state
// and the strip's bottom line.
class TestMainTabViewController : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyableWindow> m_window;
    // The window is the parent and deletes it, so this pointer is not to be used once m_window has
    // been reset.
    MainTabViewControllerV2* m_tabs = nullptr;

    // Counts the presses that reach the window itself (its background).
    class PressCounter : public QObject {
    public:
        int presses = 0;

    protected:
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::MouseButtonPress)
                ++presses;
            // False lets the press go on to the window, so counting does not change how it is
            // handled.
            return false;
        }
    };

    void showWindow(QSize size = QSize(1200, 700)) { ShownMainWindow::show(m_window, m_tabs, size); }

    QStringList buttonTitles() const
    {
        QStringList titles;
        for (DraggableTabButton* button : m_tabs->tabButtons)
            titles << button->text();
        return titles;
    }

    void verifyInvariants() const { ShownMainWindow::verifyInvariants(m_tabs); }

    void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // A key goes where the keyboard focus is, as a typed one would, and to the window itself
        // when nothing has the focus. Tests that depend on the receiver therefore wait for the
        // focus first.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : m_window.get();
        QTest::keyClick(target, key, modifiers);
    }

    static QPoint centreOf(QWidget* widget) { return widget->rect().center(); }

private slots:
    void init()
    {
        UserDefaults::shared().resetForTesting();
        SyncService::shared().publishState({});
        // Whatever the reset put into the queue runs now, before the next window exists to react
        // to it.
        TestEnvironment::drainMainQueue();
    }

    void cleanup()
    {
        m_window.reset();
        m_tabs = nullptr;
        // Work queued while the window was alive runs here and not in the middle of the next test.
        TestEnvironment::drainMainQueue();
    }

    void firstShowSelectsClipboardAndFocusesItsSearchField()
    {
        showWindow();
        QCOMPARE(buttonTitles(), (QStringList{"Clipboard", "Screenshots", "Voice", "+"}));
        verifyInvariants();
        QCOMPARE(m_tabs->selectedTabIndex, 0);
        QVERIFY(m_tabs->tabItems[0].isSelected);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->clipboardViewController.data());
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->clipboardViewController->searchField);
        // The capsule is made white; the first selection clears it.
        QCOMPARE(m_tabs->syncStatusCapsule->background().alpha(), 0);
        // Wide enough for every tab: no chevron.
        QVERIFY(m_tabs->leftChevron->isHidden());
        QVERIFY(m_tabs->rightChevron->isHidden());
        // Position 0 is the selected tab, so it alone has the extended background and full
        // opacity. The widths of 120, 120, 120 and 40 also give the pixel positions that
        // bottomLineGap() reads.
        for (int position = 0; position < m_tabs->tabButtons.size(); ++position) {
            DraggableTabButton* button = m_tabs->tabButtons[position];
            QCOMPARE(button->hasExtendedBackground(), position == 0);
            QCOMPARE(button->alpha(), position == 0 ? 1.0 : 0.8);
            QCOMPARE(button->width(), position == 3 ? 40 : 120);
            if (position < 3)
                QVERIFY(button->hasRightBorder());
        }
        QCOMPARE(m_tabs->tabButtons[0]->tint(), QColor(Qt::black));
        QCOMPARE(m_tabs->customTabBar->height(), 40);
        QCOMPARE(m_tabs->bottomStatusBar->height(), 24);
        QCOMPARE(m_tabs->settingsButton->accessibleName(), QStringLiteral("Settings"));
        QCOMPARE(m_tabs->pinButton->accessibleName(), QStringLiteral("Lock Window"));
    }

    void stripOrderAndSpacing()
    {
        showWindow();
        // QRect::right() is x + width - 1, so one is added to get the first pixel after the
        // widget. A widget at 0 that is 40 wide has right() 39 and gives 40 here, which makes the
        // differences below true gaps in pixels.
        auto right = [](QWidget* widget) { return widget->geometry().right() + 1; };
        // Measuring a control from its left neighbour keeps the expected gaps independent of how
        // wide the controls are.
        QCOMPARE(m_tabs->leftChevron->x(), right(m_tabs->tabClipScrollView));
        QCOMPARE(m_tabs->rightChevron->x(), right(m_tabs->leftChevron));
        QCOMPARE(m_tabs->syncStatusCapsule->x() - right(m_tabs->rightChevron), 6);
        QCOMPARE(m_tabs->pinButton->x() - right(m_tabs->syncStatusCapsule), 6);
        QCOMPARE(m_tabs->settingsButton->x() - right(m_tabs->pinButton), 5);
        QCOMPARE(m_tabs->closeButton->x() - right(m_tabs->settingsButton), 5);
        QCOMPARE(m_tabs->customTabBar->width() - right(m_tabs->closeButton), 10);
        QCOMPARE(m_tabs->syncStatusCapsule->height(), 21);
        // The area above the bottom line has rows 0 to 38, so its middle row is 19. The line
        // itself takes row 39, the last of the 40.
        QCOMPARE(m_tabs->pinButton->geometry().center().y(), 19);
        QCOMPARE(m_tabs->tabClipScrollView->height(), 39);
        QCOMPARE(m_tabs->bottomBorder->geometry(), QRect(0, 39, m_tabs->customTabBar->width(), 1));
        QCOMPARE(m_tabs->logButton->size(), QSize(24, 20));
        QCOMPARE(m_tabs->bottomStatusBar->width() - right(m_tabs->logButton), 8);
    }

    void pageSwitches_data()
    {
        QTest::addColumn<QStringList>("off");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("firstPage");

        QTest::newRow("images off") << QStringList{"imagesEnabled"} << QStringList{"Clipboard", "Voice", "+"}
                                    << "clipboard";
        QTest::newRow("clipboard off") << QStringList{"clipboardEnabled"} << QStringList{"Screenshots", "Voice", "+"}
                                       << "images";
        // With all three off "+" is the sole tab, so it is at position 0 and its page is the first
        // to show.
        QTest::newRow("all off") << QStringList{"clipboardEnabled", "imagesEnabled", "voiceEnabled"}
                                 << QStringList{"+"} << "new";
    }
    void pageSwitches()
    {
        QFETCH(QStringList, off);
        QFETCH(QStringList, titles);
        QFETCH(QString, firstPage);

        // The switches are stored before the window is built, so this checks the first layout and
        // not a change made while it shows.
        for (const QString& key : off)
            UserDefaults::shared().set(key, false);
        showWindow();
        QCOMPARE(buttonTitles(), titles);
        verifyInvariants();
        // Every page is made; a switched-off one has no place in the stack.
        QVERIFY(m_tabs->imagesViewController);
        // QStackedWidget::indexOf() answers -1 for a widget that it does not hold, which is how a
        // page can exist and still have no place.
        QCOMPARE(m_tabs->tabView->indexOf(m_tabs->imagesViewController) >= 0, !off.contains("imagesEnabled"));
        QCOMPARE(m_tabs->tabItems[0].identifier, firstPage);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->tabItems[0].viewController.data());
        // The "+" page hands the focus on to its web page.
        if (firstPage == "new")
            QTRY_VERIFY(m_tabs->newTabViewController->isAncestorOf(QApplication::focusWidget()));
    }

    void clickingATabShowsItsPage()
    {
        showWindow();
        // The copy holds pointers, so comparing it later shows that the same button objects are
        // still there in the same order, which equal titles alone would not show.
        QList<DraggableTabButton*> before = m_tabs->tabButtons;
        QTest::mouseClick(m_tabs->tabButtons[2], Qt::LeftButton, {}, centreOf(m_tabs->tabButtons[2]));
        QCOMPARE(m_tabs->selectedTabIndex, 2);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->voiceManagerViewController.data());
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->voiceManagerViewController->searchField);
        // A selection restyles the buttons; it never makes new ones.
        QCOMPARE(m_tabs->tabButtons, before);

        QTest::mouseClick(m_tabs->tabButtons[1], Qt::LeftButton, {}, centreOf(m_tabs->tabButtons[1]));
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->imagesViewController.data());
    }

    // Screenshots takes no focus: it stays where it was, here on a tab.
    void screenshotsLeavesTheFocusWhereItWas()
    {
        showWindow();
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->clipboardViewController->searchField);
        // Up moves the focus from the search field to the selected tab's button. That button lies
        // outside both pages, so a focus change made by the page switch would be noticed.
        pressKey(Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[0]);
        pressKey(Qt::Key_2, Qt::ControlModifier);
        // A focus change may come through the queue, so it gets its chance to run before the focus
        // is checked.
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->imagesViewController.data());
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[0]);
    }

    // Clipboard dragged past Screenshots with real mouse events: the tab
    // lands there, is selected, and the order is stored.
    void dragPastItsNeighbour()
    {
        showWindow();
        DraggableTabButton* clipboard = m_tabs->tabButtons[0];
        // The start is kept in global coordinates because the button may move during the drag, and
        // its local coordinates would move with it. The points below are mapped back to the button
        // when they are needed.
        const QPoint start = clipboard->mapToGlobal(QPoint(60, 20));
        QTest::mousePress(clipboard, Qt::LeftButton, {}, QPoint(60, 20));
        // Twelve moves of 10 px add up to 120 px, the width of one tab, which is enough to pass
        // one neighbour.
        for (int dx = 10; dx <= 120; dx += 10) {
            const QPointF global = start + QPoint(dx, 0);
            // A move is not caused by a button, so the event names NoButton as its cause and
            // carries the held left button in the set of pressed ones.
            QMouseEvent move(QEvent::MouseMove, clipboard->mapFromGlobal(global), clipboard->window()->mapFromGlobal(global),
                             global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(clipboard, &move);
        }
        QVERIFY(clipboard->isDragging());
        QTest::mouseRelease(clipboard, Qt::LeftButton, {}, clipboard->mapFromGlobal(start + QPoint(120, 0)));
        QCOMPARE(buttonTitles(), (QStringList{"Screenshots", "Clipboard", "Voice", "+"}));
        verifyInvariants();
        // The dragged button itself is now at position 1: it was moved and not replaced by a new
        // one.
        QCOMPARE(m_tabs->tabButtons[1], clipboard);
        QCOMPARE(m_tabs->selectedTabIndex, 1);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->clipboardViewController.data());
        // The order is stored as identifiers, not titles, so Screenshots appears as "images". "+"
        // is left out, as its place at the end is fixed.
        QCOMPARE(UserDefaults::shared().array("TabOrder"), std::optional<QVariantList>({"images", "clipboard", "voice"}));
        QTRY_VERIFY(clipboard->hasExtendedBackground());
    }

    void ctrlNumber_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("selected");

        // Ctrl with a number n selects position n - 1, so Ctrl+2 gives 1. In the rows that expect
        // 0 the first tab stays selected.
        QTest::newRow("Ctrl+2") << int(Qt::Key_2) << int(Qt::ControlModifier) << 1;
        QTest::newRow("Ctrl+3") << int(Qt::Key_3) << int(Qt::ControlModifier) << 2;
        // There is a tab at position 3, but it is "+", which the shortcut does not select.
        QTest::newRow("Ctrl+4 would name +") << int(Qt::Key_4) << int(Qt::ControlModifier) << 0;
        QTest::newRow("Ctrl+7") << int(Qt::Key_7) << int(Qt::ControlModifier) << 0;
        // On a US layout Shift turns the 1 key into an exclamation mark, and that is the key Qt
        // then reports.
        QTest::newRow("Ctrl+Shift+1") << int(Qt::Key_Exclam) << int(Qt::ControlModifier | Qt::ShiftModifier) << 0;
        QTest::newRow("2 alone types") << int(Qt::Key_2) << int(Qt::NoModifier) << 0;
    }
    void ctrlNumber()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, selected);

        showWindow();
        // Without this wait the key could go to the window instead of the text field, and the row
        // with a plain 2 would not test typing.
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->clipboardViewController->searchField);
        pressKey(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(m_tabs->selectedTabIndex, selected);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->tabItems[selected].viewController.data());
    }

    // Keys of another window of the application are not the strip's.
    void ctrlNumberInAnotherWindowGoesOn()
    {
        showWindow();
        // A line edit without a parent is a window of its own. The main window still exists behind
        // it, so a shortcut that listened to the whole application would change the selection.
        QLineEdit other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other, ZX_TRY_TIMEOUT_MS));
        QTest::keyClick(&other, Qt::Key_2, Qt::ControlModifier);
        QCOMPARE(m_tabs->selectedTabIndex, 0);
    }

    void arrowsBetweenSearchFieldAndStrip()
    {
        showWindow();
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->clipboardViewController->searchField);

        pressKey(Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[0]);
        // Blue marks the tab that has the keyboard. The selected tab has the label colour instead
        // once Down has handed the keyboard to the page, as checked further down.
        QCOMPARE(m_tabs->tabButtons[0]->tint(), SystemColors::systemBlue());
        QCOMPARE(m_tabs->tabButtons[1]->tint(), SystemColors::secondaryLabel());

        pressKey(Qt::Key_Right);
        QCOMPARE(m_tabs->selectedTabIndex, 1);
        // The selection changes at once, while the focus may reach the new button later, so just
        // the focus is awaited.
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->tabButtons[1]);
        QCOMPARE(m_tabs->tabButtons[1]->tint(), SystemColors::systemBlue());

        pressKey(Qt::Key_Right);
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->tabButtons[2]);
        // The tab before "+" stays where it is.
        pressKey(Qt::Key_Right);
        // No change is expected, so there is nothing for a QTRY check to wait for. Draining the
        // queue first gives an unwanted move time to show.
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_tabs->selectedTabIndex, 2);
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[2]);

        pressKey(Qt::Key_Left);
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->tabButtons[1]);
        QCOMPARE(m_tabs->selectedTabIndex, 1);
        pressKey(Qt::Key_Right);
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->tabButtons[2]);

        pressKey(Qt::Key_Down);
        // The colour has to change during the key press itself, even though the focus arrives in
        // the page later.
        QCOMPARE(m_tabs->tabButtons[2]->tint(), SystemColors::label());
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->voiceManagerViewController->searchField);

        // Super+Left is not the strip's, even with a tab focused.
        pressKey(Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[2]);
        // A plain Left would go from tab 2 to tab 1 here, so an ignored modifier would show in the
        // index.
        pressKey(Qt::Key_Left, Qt::MetaModifier);
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_tabs->selectedTabIndex, 2);
    }

    // Down on the Screenshots tab: the tints change, the focus stays.
    void downArrowOnAPageWithoutSearchField()
    {
        showWindow();
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->clipboardViewController->searchField);
        pressKey(Qt::Key_Up);
        pressKey(Qt::Key_Right);
        QTRY_COMPARE(QApplication::focusWidget(), m_tabs->tabButtons[1]);
        pressKey(Qt::Key_Down);
        TestEnvironment::drainMainQueue();
        QCOMPARE(QApplication::focusWidget(), m_tabs->tabButtons[1]);
        // The button keeps the focus but loses the blue, so the colour alone does not tell which
        // widget has the focus.
        QCOMPARE(m_tabs->tabButtons[1]->tint(), SystemColors::label());
        QCOMPARE(m_tabs->tabButtons[0]->tint(), SystemColors::secondaryLabel());
    }

    void gearBellAndCapsule()
    {
        showWindow();
        // Tab 1 is chosen so that returning to the remembered tab can be told from falling back to
        // the first one.
        QTest::mouseClick(m_tabs->tabButtons[1], Qt::LeftButton, {}, centreOf(m_tabs->tabButtons[1]));
        LogMark log;

        // Gear twice: Settings, then back.
        QTest::mouseClick(m_tabs->settingsButton, Qt::LeftButton);
        QVERIFY(m_tabs->isSettingsActive);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->settingsTabViewItem());
        // While Settings shows, no tab may look or count as selected, although selectedTabIndex
        // still remembers one.
        for (DraggableTabButton* button : m_tabs->tabButtons)
            QCOMPARE(button->alpha(), 0.8);
        for (const TabItem& item : m_tabs->tabItems)
            QVERIFY(!item.isSelected);
        // One segment from 0 to the full width means a line without a gap, since there is no
        // selected tab to leave one for.
        QCOMPARE(m_tabs->bottomBorder->segments(), (QList<QPair<qreal, qreal>>{{0, qreal(m_tabs->customTabBar->width())}}));
        // A selection out of range keeps Settings.
        m_tabs->selectTab(-1);
        // With four items the valid indexes are 0 to 3, so 4 is the first one past the end.
        m_tabs->selectTab(int(m_tabs->tabItems.size()));
        QVERIFY(m_tabs->isSettingsActive);
        QTest::mouseClick(m_tabs->settingsButton, Qt::LeftButton);
        QVERIFY(!m_tabs->isSettingsActive);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->imagesViewController.data());
        // (The settings page logs its own loading at first show.)
        QCOMPARE(log.messages().filter("button clicked"), (QStringList{"Settings button clicked", "Settings button clicked"}));

        // Gear, then bell: Log replaces Settings.
        QTest::mouseClick(m_tabs->settingsButton, Qt::LeftButton);
        QTest::mouseClick(m_tabs->logButton, Qt::LeftButton);
        QVERIFY(m_tabs->isLogActive);
        QVERIFY(!m_tabs->isSettingsActive);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->logTabViewItem());
        QCOMPARE(m_tabs->logButton->background(), QColor(Qt::white));
        QCOMPARE(m_tabs->logButton->tint(), SystemColors::label());
        QTest::mouseClick(m_tabs->logButton, Qt::LeftButton);
        QVERIFY(!m_tabs->isLogActive);
        QCOMPARE(m_tabs->logButton->background().alpha(), 0);
        QCOMPARE(m_tabs->logButton->tint(), SystemColors::secondaryLabel());
        // Settings and Log replaced each other in between, and neither changed the remembered tab.
        QCOMPARE(m_tabs->selectedTabIndex, 1);

        // Capsule three times: the account page, back, the same page again.
        QTest::mouseClick(m_tabs->syncStatusCapsule, Qt::LeftButton);
        QVERIFY(m_tabs->isSyncPageActive);
        // A QPointer becomes null when its widget is deleted. Comparing with it after the third
        // click therefore shows that the page was kept, and not deleted and made again at the same
        // address.
        QPointer<QWidget> account = m_tabs->cloudSyncTabViewItem();
        QVERIFY(account);
        QCOMPARE(m_tabs->tabView->currentWidget(), account.data());
        QCOMPARE(m_tabs->syncStatusCapsule->background(), QColor(Qt::white));
        // The account page comes last, after Settings and Log, so adding it does not shift the
        // places of the pages before it, which verifyInvariants() relies on.
        QCOMPARE(m_tabs->tabView->indexOf(account), m_tabs->tabView->count() - 1);
        QTest::mouseClick(m_tabs->syncStatusCapsule, Qt::LeftButton);
        QVERIFY(!m_tabs->isSyncPageActive);
        QCOMPARE(m_tabs->syncStatusCapsule->background().alpha(), 0);
        QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->imagesViewController.data());
        QTest::mouseClick(m_tabs->syncStatusCapsule, Qt::LeftButton);
        QCOMPARE(m_tabs->cloudSyncTabViewItem(), account.data());
        QCOMPARE(m_tabs->tabView->currentWidget(), account.data());

        // The bell from the account page clears the capsule.
        QTest::mouseClick(m_tabs->logButton, Qt::LeftButton);
        QVERIFY(m_tabs->isLogActive && !m_tabs->isSyncPageActive);
        QCOMPARE(m_tabs->syncStatusCapsule->background().alpha(), 0);
    }

    void pin_data()
    {
        QTest::addColumn<bool>("startPinned");
        QTest::addColumn<QStringList>("expectedLog");

        // A click logs three lines: the click, the new pin value and the new lock state. Two
        // clicks give six, the second three with the opposite values.
        QTest::newRow("unpinned") << false
                                  << QStringList{"Lock button clicked", "Window pin state updated: true",
                                                 "Window lock state changed to: locked", "Lock button clicked",
                                                 "Window pin state updated: false",
                                                 "Window lock state changed to: unlocked"};
        QTest::newRow("pinned") << true
                                << QStringList{"Lock button clicked", "Window pin state updated: false",
                                               "Window lock state changed to: unlocked", "Lock button clicked",
                                               "Window pin state updated: true", "Window lock state changed to: locked"};
    }
    void pin()
    {
        QFETCH(bool, startPinned);
        QFETCH(QStringList, expectedLog);

        // Without a stored value the window starts unpinned, so one row stores nothing. The other
        // stores it before the delegate and the window exist, because the look is checked before
        // any click.
        if (startPinned)
            UserDefaults::shared().set("WindowPinned", true);
        AppDelegate delegate;
        showWindow();
        auto verifyLook = [this](bool pinned) {
            QCOMPARE(m_tabs->pinTag, pinned ? 1 : 0);
            QCOMPARE(m_tabs->pinButton->symbol(), pinned ? QStringLiteral("lock.fill") : QStringLiteral("lock.open"));
            QCOMPARE(m_tabs->pinButton->tint(), pinned ? SystemColors::controlAccent() : SystemColors::secondaryLabel());
            QCOMPARE(m_tabs->pinButton->accessibleName(), QStringLiteral("Lock Window"));
        };
        verifyLook(startPinned);
        // The mark is made after the window is shown, so the messages of the start are not part of
        // the expected list.
        LogMark log;
        QTest::mouseClick(m_tabs->pinButton, Qt::LeftButton);
        verifyLook(!startPinned);
        // The optional tells a stored false from a missing value: unlocking has to write false and
        // not remove the key.
        QCOMPARE(UserDefaults::shared().optionalBool("WindowPinned"), std::optional<bool>(!startPinned));
        QTest::mouseClick(m_tabs->pinButton, Qt::LeftButton);
        verifyLook(startPinned);
        QCOMPARE(UserDefaults::shared().optionalBool("WindowPinned"), std::optional<bool>(startPinned));
        // The whole list is compared, so an extra message or a different order fails too.
        QCOMPARE(log.messages(), expectedLog);
    }

    void capsuleFollowsTheSyncStateFromAnyThread_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("dot");

        using Kind = SyncService::State::Kind;
        // Progress text is put after "Sync", so "3/10" gives "Sync 3/10". With an empty one the
        // label reads "Syncing".
        QTest::newRow("syncing with progress") << int(Kind::syncing) << "3/10" << "Sync 3/10" << SystemColors::systemOrange();
        QTest::newRow("syncing") << int(Kind::syncing) << "" << "Syncing" << SystemColors::systemOrange();
        QTest::newRow("connected") << int(Kind::connected) << "" << "Online" << SystemColors::systemGreen();
        QTest::newRow("offline") << int(Kind::offline) << "" << "Offline" << SystemColors::systemGray();
        QTest::newRow("error") << int(Kind::error) << "" << "Error" << SystemColors::systemRed();
    }
    void capsuleFollowsTheSyncStateFromAnyThread()
    {
        QFETCH(int, kind);
        QFETCH(QString, progress);
        QFETCH(QString, text);
        QFETCH(QColor, dot);

        showWindow();
        // Not started and signed out.
        QCOMPARE(m_tabs->syncLabel->text(), QStringLiteral("No Sync"));
        QCOMPARE(m_tabs->syncStatusCapsule->dotColor(), SystemColors::systemGray());
        // Qt widgets may be touched in the GUI thread alone, so a state published from this plain
        // thread has to get there before the label changes. The captures are copies, so the thread
        // shares no locals with the test.
        std::thread engine([kind, progress] {
            SyncService::State state;
            state.kind = SyncService::State::Kind(kind);
            SyncService::shared().publishState(state, progress);
        });
        // After the join the state is published, but the label may follow when the main thread
        // runs its events, hence the waiting check below.
        engine.join();
        QTRY_COMPARE(m_tabs->syncLabel->text(), text);
        // The dot is compared without waiting, so it has to be up to date by the time the text is.
        QCOMPARE(m_tabs->syncStatusCapsule->dotColor(), dot);
    }

    // An error's reason shows over the capsule, and goes with the error.
    void capsuleShowsWhyOnError()
    {
        showWindow();
        SyncService::shared().publishState({SyncService::State::Kind::error,
                                            QString::fromLatin1(SyncService::pushHeldMessage)});
        QTRY_COMPARE(m_tabs->syncStatusCapsule->toolTip(), QString::fromLatin1(SyncService::pushHeldMessage));
        QCOMPARE(m_tabs->syncLabel->text(), QStringLiteral("Error"));
        SyncService::shared().publishState({SyncService::State::Kind::offline, {}});
        // Waiting for the text first makes the tooltip check meaningful: by then the new state has
        // arrived, and the old reason must be gone with it.
        QTRY_COMPARE(m_tabs->syncLabel->text(), QStringLiteral("Offline"));
        QCOMPARE(m_tabs->syncStatusCapsule->toolTip(), QString());
    }

    void stateNotificationAfterTheControllerIsGoneChangesNothing()
    {
        showWindow();
        // The controller dies with its window here. cleanup() resets the pointer again, which does
        // nothing when it is already empty.
        m_window.reset();
        SyncService::State state;
        state.kind = SyncService::State::Kind::connected;
        SyncService::shared().publishState(state);
        // There is no value to compare. The test passes if the queued notification runs without
        // reaching the deleted controller.
        TestEnvironment::drainMainQueue();
    }

    void closeButtonHidesTheWindow()
    {
        showWindow();
        LogMark log;
        QTest::mouseClick(m_tabs->closeButton, Qt::LeftButton);
        // Closing only hides: m_window still owns the window, so asking it here is valid.
        QVERIFY(!m_window->isVisible());
        QCOMPARE(log.messages(), QStringList{"Close button clicked"});
    }

    // A press on the strip where no control is reaches the window, which
    // moves itself as a title bar would.
    void emptyStripAreaReachesTheWindow()
    {
        showWindow();
        PressCounter counter;
        // The filter is on the window alone. It sees a press when the child under the mouse
        // ignores it and Qt hands it up to the parents, and does not see one that a child accepts.
        m_window->installEventFilter(&counter);
        // The buttons end at 3 * 120 + 40 = 400 px, so 600 is well past "+".
        const QPoint pastTheTabs = m_tabs->tabClipScrollView->mapTo(m_window.get(), QPoint(600, 20));
        // The press goes to the innermost child at that point, as a real one would, and has to be
        // passed up from there.
        QTest::mousePress(m_window->childAt(pastTheTabs), Qt::LeftButton, {},
                          m_window->childAt(pastTheTabs)->mapFrom(m_window.get(), pastTheTabs));
        QCOMPARE(counter.presses, 1);
        // The controls take their own presses.
        QTest::mousePress(m_tabs->tabButtons[1], Qt::LeftButton, {}, centreOf(m_tabs->tabButtons[1]));
        QTest::mousePress(m_tabs->syncStatusCapsule, Qt::LeftButton);
        QCOMPARE(counter.presses, 1);
    }

    // On a window the compositor rounds, the content leaves the corners out.
    void roundedWindowKeepsItsCorners()
    {
        QWidget host;
        // Qt needs this attribute before the window is shown, and here it is set even before the
        // controller is built, so the controller can find it on its parent.
        host.setAttribute(Qt::WA_TranslucentBackground);
        auto* tabs = new MainTabViewControllerV2(&host);
        host.resize(800, 500);
        tabs->resize(800, 500);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host, ZX_TRY_TIMEOUT_MS));
        // An 800 by 500 widget has its last pixel at (799, 499), so the first two points are
        // opposite corners. The points (20, 1) and (1, 20) lie close to the edges but inside the
        // mask, which keeps the cut close to the corner.
        const QRegion mask = tabs->mask();
        QVERIFY(!mask.contains(QPoint(0, 0)));
        QVERIFY(!mask.contains(QPoint(799, 499)));
        QVERIFY(mask.contains(QPoint(400, 250)));
        QVERIFY(mask.contains(QPoint(20, 1)));
        QVERIFY(mask.contains(QPoint(1, 20)));
    }

    // The line under the strip: separator-coloured, with a gap from 2 px
    // before to 2 px after the selected tab, white under the tab itself.
    void bottomLineGap()
    {
        showWindow();
        QTest::mouseClick(m_tabs->tabButtons[1], Qt::LeftButton, {}, centreOf(m_tabs->tabButtons[1]));
        TestEnvironment::drainMainQueue();
        const QImage strip = m_tabs->customTabBar->grab().toImage();
        const qreal ratio = strip.devicePixelRatio();
        // On a scaled screen the image has more pixels than the widget, so positions are
        // multiplied by the ratio: at 2, the point (118, 39) is read at (236, 78). Row 39 is the
        // one the line is drawn in.
        auto pixel = [&](int x) { return strip.pixelColor(int(x * ratio), int(39 * ratio)); };
        // This is the strip's own background, read past the tabs and above the line. The gap has
        // to show the same colour.
        const QColor grey = strip.pixelColor(int(700 * ratio), int(5 * ratio));
        const QColor line = pixel(60);
        // If the line had the background's colour, the comparisons below could not tell the line
        // from the gap.
        QVERIFY2(line != grey && line.lightness() < grey.lightness(), qPrintable(line.name()));
        // Tab 1 covers 120 to 239. Two pixels on either side make 118, 119, 240 and 241 the gap,
        // and the line ends at 117 and starts again at 242.
        QCOMPARE(pixel(117), line);
        QCOMPARE(pixel(118), grey);
        QCOMPARE(pixel(119), grey);
        QCOMPARE(pixel(120), QColor(Qt::white));
        QCOMPARE(pixel(239), QColor(Qt::white));
        QCOMPARE(pixel(240), grey);
        QCOMPARE(pixel(241), grey);
        QCOMPARE(pixel(242), line);
        QCOMPARE(pixel(700), line);
    }
};

ZX_TEST_MAIN(TestMainTabViewController)
#include "TestMainTabViewController.moc"
