/*
 * Runs the page state without any window, through tables of steps, and checks which page it
 * reports, which tab it remembers and what it asks for after a removal. The transitions table goes
 * through run(), which plays the controller's part, while the other two tables call selectTab()
 * and tabRemoved() directly. A row starts from a fresh state, so rows do not depend on each other.
 * Steps and pages travel through the tables as ints and are compared or cast back in the test.
 */
#include "MainWindow/MainTabPageState.h"
#include "TestMain.h"

#include <QTest>

using Page = MainTabPageState::Page;

// The four pages of the main window (a tab, Settings, Log, the account page)
// and the moves between them, without widgets.
class TestMainTabPageState : public QObject {
    Q_OBJECT

    enum Step { selectTab, selectMinusOne, selectN, gear, bell, capsule, showSettings, showLog, showCloudSync };

    // Runs one step as the controller does: a toggle returns to the
    // remembered tab in its own page.
    static void run(MainTabPageState& state, Step step, int tabCount, int index)
    {
        using Toggle = MainTabPageState::Toggle;
        switch (step) {
        case selectTab:
            state.selectTab(index, tabCount);
            break;
        case selectMinusOne:
            state.selectTab(-1, tabCount);
            break;
        case selectN:
            // With 4 tabs the valid indexes are 0 to 3, so the count itself is the first one past
            // the end.
            state.selectTab(tabCount, tabCount);
            break;
        case gear:
            // The button call answers with a Toggle and the caller then makes the move. The
            // remembered index goes through the same range check as a click, so tabCount must
            // still cover it.
            if (state.settingsButton() == Toggle::returnToTab)
                state.selectTab(state.selectedTabIndex, tabCount);
            else
                state.showSettingsPage();
            break;
        case bell:
            if (state.logButton() == Toggle::returnToTab)
                state.selectTab(state.selectedTabIndex, tabCount);
            else
                state.showLogPage();
            break;
        case capsule:
            if (state.syncCapsule() == Toggle::returnToTab)
                state.selectTab(state.selectedTabIndex, tabCount);
            else
                state.showCloudSyncPage();
            break;
        case showSettings:
            state.showSettingsPage();
            break;
        case showLog:
            state.showLogPage();
            break;
        case showCloudSync:
            state.showCloudSyncPage();
            break;
        }
    }

private slots:
    void transitions_data()
    {
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<QList<int>>("pages");
        // This is both the index that the selectTab step uses and the one that must still be
        // remembered after the last step. `pages` needs one entry for each step.
        QTest::addColumn<int>("selected");

        auto p = [](Page page) { return int(page); };
        QTest::newRow("gear twice") << QList<int>{selectTab, gear, gear} << QList<int>{p(Page::tab), p(Page::settings), p(Page::tab)} << 2;
        QTest::newRow("gear then bell") << QList<int>{selectTab, gear, bell}
                                        << QList<int>{p(Page::tab), p(Page::settings), p(Page::log)} << 2;
        QTest::newRow("bell twice") << QList<int>{selectTab, bell, bell} << QList<int>{p(Page::tab), p(Page::log), p(Page::tab)} << 2;
        QTest::newRow("capsule three times")
            << QList<int>{selectTab, capsule, capsule, capsule}
            << QList<int>{p(Page::tab), p(Page::account), p(Page::tab), p(Page::account)} << 2;
        QTest::newRow("bell then capsule then gear")
            << QList<int>{selectTab, bell, capsule, gear}
            << QList<int>{p(Page::tab), p(Page::log), p(Page::account), p(Page::settings)} << 2;
        // A refused selection must not close the page that shows, so the third entry is still
        // settings.
        QTest::newRow("-1 while Settings shows") << QList<int>{selectTab, gear, selectMinusOne}
                                                 << QList<int>{p(Page::tab), p(Page::settings), p(Page::settings)} << 2;
        QTest::newRow("N while Settings shows") << QList<int>{selectTab, gear, selectN}
                                                << QList<int>{p(Page::tab), p(Page::settings), p(Page::settings)} << 2;
        // Unlike the gear, the shell's command is no toggle.
        QTest::newRow("show Settings twice") << QList<int>{selectTab, showSettings, showSettings}
                                             << QList<int>{p(Page::tab), p(Page::settings), p(Page::settings)} << 2;
        QTest::newRow("show Log from the account page") << QList<int>{selectTab, showCloudSync, showLog}
                                                        << QList<int>{p(Page::tab), p(Page::account), p(Page::log)} << 2;
    }
    void transitions()
    {
        QFETCH(QList<int>, steps);
        QFETCH(QList<int>, pages);
        QFETCH(int, selected);

        MainTabPageState state;
        // A fresh state reports the tab page before anything is selected.
        QCOMPARE(state.page(), Page::tab);
        for (qsizetype index = 0; index < steps.size(); ++index) {
            run(state, Step(steps[index]), 4, selected);
            QCOMPARE(int(state.page()), pages[index]);
            // At most one hidden page at a time.
            QVERIFY(int(state.isSettingsActive) + int(state.isLogActive) + int(state.isSyncPageActive) <= 1);
            QCOMPARE(state.isHiddenPageShown(), state.page() != Page::tab);
        }
        // Opening and closing the other pages must leave this index alone, or a toggle would
        // return to the wrong tab.
        QCOMPARE(state.selectedTabIndex, selected);
    }

    void selectTabBounds_data()
    {
        QTest::addColumn<int>("tabCount");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("applied");

        QTest::newRow("first") << 4 << 0 << true;
        // The bounds treat "+" like any other tab: 3 is the last valid index of 4.
        QTest::newRow("+") << 4 << 3 << true;
        QTest::newRow("-1") << 4 << -1 << false;
        QTest::newRow("N") << 4 << 4 << false;
        QTest::newRow("only + : 0") << 1 << 0 << true;
        QTest::newRow("only + : 1") << 1 << 1 << false;
    }
    void selectTabBounds()
    {
        QFETCH(int, tabCount);
        QFETCH(int, index);
        QFETCH(bool, applied);

        MainTabPageState state;
        state.selectedTabIndex = 0;
        // Starting on Log with tab 0 remembered makes both outcomes visible: an accepted index
        // closes Log, a refused one leaves the page and the index as they were.
        state.showLogPage();
        QCOMPARE(state.selectTab(index, tabCount), applied);
        QCOMPARE(state.selectedTabIndex, applied ? index : 0);
        QCOMPARE(state.page(), applied ? Page::tab : Page::log);
    }

    // Removing a tab: `selected` and the page before, the position removed,
    // the count left (with "+"); what the controller does then.
    void tabRemoved_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("settingsShown");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("countLeft");
        QTest::addColumn<bool>("selects");
        QTest::addColumn<int>("index");

        // Tabs before: clipboard, images, voice, x, y, z, + (7).
        QTest::newRow("after the selected one") << 1 << false << 4 << 6 << false << 1;
        QTest::newRow("before the selected one: same tab") << 4 << false << 3 << 6 << false << 3;
        // Removing x at 3 moves y from 4 to 3. The index stays the same but the tab behind it is
        // new, so a selection is asked for.
        QTest::newRow("the selected one: the tab now there") << 3 << false << 3 << 6 << true << 3;
        // With 6 items left "+" is at 5, where z was, so the selection goes to y at 4 instead of
        // to "+".
        QTest::newRow("the selected one, last before +") << 5 << false << 5 << 6 << true << 4;
        QTest::newRow("the one before + while + is selected") << 6 << false << 5 << 6 << true << 4;
        // The selected z moves from 5 to 4 and "+" takes over index 5. A selection of 4 is asked
        // for here, unlike the row that removes 3 with 4 selected, where the index just goes down
        // to 3.
        QTest::newRow("before the last before +: same tab") << 5 << false << 4 << 6 << true << 4;
        // No selection is asked for, since that would close Settings. Index 3 is kept and now
        // means y, the tab to return to.
        QTest::newRow("the selected one while Settings shows: remembered") << 3 << true << 3 << 6 << false << 3;
        QTest::newRow("before the remembered one while Settings shows") << 4 << true << 3 << 6 << false << 3;
        // Only a plug-in tab and "+" were left: "+" alone now.
        QTest::newRow("the last tab but +") << 0 << false << 0 << 1 << true << 0;
    }
    void tabRemoved()
    {
        QFETCH(int, selected);
        QFETCH(bool, settingsShown);
        QFETCH(int, removed);
        QFETCH(int, countLeft);
        QFETCH(bool, selects);
        QFETCH(int, index);

        MainTabPageState state;
        // One more than is left was there before the removal, so the row with "+" selected can
        // start with index 6 of 7.
        state.selectTab(selected, countLeft + 1);
        if (settingsShown)
            state.showSettingsPage();
        const MainTabPageState::AfterRemoval after = state.tabRemoved(removed, countLeft);
        QCOMPARE(after.kind == MainTabPageState::AfterRemoval::Kind::selectTab, selects);
        QCOMPARE(after.index, index);
        // When a selection is asked for, the remembered index is left to the selectTab() call that
        // follows, so it is checked just in the other case.
        if (!selects) {
            QCOMPARE(state.selectedTabIndex, index);
            QCOMPARE(state.isSettingsActive, settingsShown);
        }
    }
};

ZX_TEST_MAIN(TestMainTabPageState)
#include "TestMainTabPageState.moc"
