#pragma once

// The main window's content in the shell's window, shown and active
// offscreen, and the invariants every test of it checks: one button per tab
// item in the same order and numbered by position, the pages in the stack in
// tab order with Settings and Log after them, "+" last.

#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Kit/KeyableWindow.h"
#include "TestEnvironment.h"

#include <QStackedWidget>
#include <QTest>
#include <memory>

namespace ShownMainWindow {

// `beforeFirstTurn`: the tab identifiers right after construction, before
// any main-queue turn.
inline void show(std::unique_ptr<KeyableWindow>& window, MainTabViewControllerV2*& tabs, QSize size,
                 QStringList* beforeFirstTurn = nullptr)
{
    window = std::make_unique<KeyableWindow>();
    tabs = new MainTabViewControllerV2(window.get());
    if (beforeFirstTurn) {
        beforeFirstTurn->clear();
        for (const TabItem& item : tabs->tabItems)
            beforeFirstTurn->append(item.identifier);
    }
    window->setContentWidget(tabs);
    window->resize(size);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get(), ZX_TRY_TIMEOUT_MS));
    TestEnvironment::drainMainQueue();
}

inline QStringList identifiers(const MainTabViewControllerV2* tabs)
{
    QStringList ids;
    for (const TabItem& item : tabs->tabItems)
        ids << item.identifier;
    return ids;
}

inline void verifyInvariants(const MainTabViewControllerV2* tabs)
{
    QCOMPARE(tabs->tabButtons.size(), tabs->tabItems.size());
    for (int position = 0; position < tabs->tabItems.size(); ++position) {
        QCOMPARE(tabs->tabButtons[position]->tabIndex, position);
        QCOMPARE(tabs->tabButtons[position]->text(), tabs->tabItems[position].title);
        QCOMPARE(tabs->tabView->widget(position), tabs->tabItems[position].viewController.data());
    }
    QVERIFY(tabs->tabItems.last().isPlaceholder);
    const int hidden = int(tabs->tabItems.size());
    QCOMPARE(tabs->tabView->widget(hidden), tabs->settingsTabViewItem());
    QCOMPARE(tabs->tabView->widget(hidden + 1), tabs->logTabViewItem());
}

} // namespace ShownMainWindow
