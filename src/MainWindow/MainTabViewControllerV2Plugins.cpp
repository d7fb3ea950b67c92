// Plug-in tabs before "+", moving tabs, and the stored tab order; the
// buttons and the page stack follow the tab items after each change.

#include "MainTabViewControllerV2.h"

#include "Logging/Logger.h"
#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/TabBarStackView.h"
#include "Platform/UserDefaults.h"
#include "PluginPages/NewTabViewController.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"

#include <QStackedWidget>

namespace {
const QString tabOrderKey = QStringLiteral("TabOrder");
}

void MainTabViewControllerV2::loadInstalledPlugins()
{
    const QList<PluginManifest> manifests = PluginManager::shared().installedManifests();
    if (manifests.isEmpty())
        return;
    int added = 0;
    for (const PluginManifest& manifest : manifests) {
        // For the id "notes" the key is "plugin.notes.enabled"; a plug-in without a stored switch
        // counts as enabled.
        if (!isFeatureEnabled(QStringLiteral("plugin.") + manifest.id + QStringLiteral(".enabled")))
            continue;
        addPluginTabInternal(manifest);
        ++added;
    }
    if (added == 0)
        return;
    LOG(QStringLiteral("Loaded %1 of %2 installed plugin(s)").arg(added).arg(manifests.size()));
    // The constructor applied the stored order before any plug-in tab existed. Each new tab went
    // in just before "+", so the order is applied again to bring them to their stored places.
    loadTabOrder();
}

void MainTabViewControllerV2::addPluginTabInternal(const PluginManifest& manifest)
{
    // A plug-in that already has a tab is left alone, so a repeated call makes no second page or
    // button.
    if (tabList.indexOf(TabItem::pluginIdentifier(manifest.id)) >= 0)
        return;
    auto* page = new PluginHostViewController(manifest.id, manifest, this);
    page->hide();
    const int position = *tabList.addPlugin(manifest.id, manifest.name, page);

    // The page goes in where "+" is, to keep the stack in tab order. With three fixed pages "+" is
    // at 3: the new page takes 3, "+" moves to 4, and Settings and Log move up behind it.
    const int plusPage = tabView->indexOf(newTabViewController.data());
    tabView->insertWidget(plusPage >= 0 ? plusPage : position, page);

    DraggableTabButton* button = makeTabButton(tabItems[position], position);
    // The item list, the button list and the strip must agree on positions; the renumbering then
    // corrects the buttons that moved up, "+" among them.
    tabButtons.insert(position, button);
    tabStackView->insertButton(position, button);
    renumberTabButtons();
    LOG("Added plugin tab: " + manifest.name + " at index " + QString::number(position));
    scheduleTabScrollDidChange();
}

void MainTabViewControllerV2::removePluginTab(const QString& pluginId)
{
    // Looked up before the item is removed, since afterwards the identifier is no longer found.
    // The button list still has the old layout, so the same position fits there.
    const int position = tabList.indexOf(TabItem::pluginIdentifier(pluginId));
    if (position < 0)
        return;
    QPointer<QWidget> page = tabItems[position].viewController;
    tabList.removePlugin(pluginId);
    DraggableTabButton* button = tabButtons.takeAt(position);
    tabStackView->removeButton(button);
    button->hide();
    // deleteLater waits for the event loop, so a button whose own event led here is not destroyed
    // while it is still handling it.
    button->deleteLater();
    // The page stack follows the tab items, so its page sits at the same
    // position; the controller lets go of it.
    if (QWidget* stacked = tabView->widget(position)) {
        tabView->removeWidget(stacked);
        stacked->deleteLater();
    }
    renumberTabButtons();

    // tabRemoved expects the count after the removal, which holds because the item has already
    // left tabList. selectTab restyles the strip itself, hence the separate call in the other
    // branch.
    const MainTabPageState::AfterRemoval after = pageState.tabRemoved(position, tabList.count());
    if (after.kind == MainTabPageState::AfterRemoval::Kind::selectTab)
        selectTab(after.index);
    else
        updateTabButtonStyles();
    saveTabOrder();
    LOG("Removed plugin tab: " + pluginId);
    scheduleTabScrollDidChange();
}

void MainTabViewControllerV2::handlePluginUninstalled(const QVariantMap& userInfo)
{
    const QVariant pluginId = userInfo.value(QStringLiteral("pluginId"));
    // A missing entry gives an invalid variant and is ignored here, as is any other type that
    // toString might have turned into an id.
    if (pluginId.typeId() != QMetaType::QString)
        return;
    removePluginTab(pluginId.toString());
}

void MainTabViewControllerV2::moveTab(int from, int to)
{
    // The tab may land elsewhere than asked, so everything below uses the landed position and not
    // `to`; no value means that nothing moved.
    const std::optional<int> landed = tabList.move(from, to);
    if (!landed)
        return;
    tabButtons.move(from, *landed);
    if (QWidget* page = tabItems[*landed].viewController) {
        // removeWidget takes the page out without deleting it, and the landed index counts without
        // the page. Moving A from 0 to 2 in A B C + leaves B C +, and inserting at 2 gives B C A
        // +.
        tabView->removeWidget(page);
        tabView->insertWidget(*landed, page);
    }
    renumberTabButtons();
    DraggableTabButton* button = tabButtons[*landed];
    tabStackView->removeButton(button);
    tabStackView->insertButton(*landed, button);
    // Taking out the current page makes the stack show another one; selecting the moved tab puts
    // the right page back and leaves any hidden page.
    selectTab(*landed);
    saveTabOrder();
    LOG(QStringLiteral("Moved tab from %1 to %2").arg(from).arg(*landed));
}

void MainTabViewControllerV2::saveTabOrder()
{
    const QStringList order = tabList.savedOrder();
    UserDefaults::shared().set(tabOrderKey, QVariant(order));
    LOG("Saved tab order: " + TabList::describe(order));
}

void MainTabViewControllerV2::loadTabOrder()
{
    // No result means that no stored order was applied; the buttons and the stack then stay as
    // they are.
    const std::optional<QStringList> applied = tabList.applySavedOrder(UserDefaults::shared().object(tabOrderKey));
    if (!applied)
        return;
    rebuildTabButtons();
    syncTabViewItemsOrder();
    LOG("Loaded tab order: " + TabList::describe(*applied));
}

void MainTabViewControllerV2::rebuildTabButtons()
{
    // Buttons are made afresh rather than moved, so pointers to the old ones must not be kept. The
    // list is cleared after the loop that reads it.
    for (DraggableTabButton* button : std::as_const(tabButtons)) {
        tabStackView->removeButton(button);
        button->hide();
        button->deleteLater();
    }
    tabButtons.clear();
    for (int position = 0; position < tabItems.size(); ++position) {
        DraggableTabButton* button = makeTabButton(tabItems[position], position);
        tabButtons.append(button);
        tabStackView->insertButton(position, button);
    }
}

void MainTabViewControllerV2::syncTabViewItemsOrder()
{
    // Works from the front: once a position is right, later steps only take pages from behind it.
    // From A B C + to C A B +, the first step moves C to 0 and the rest already fit. Settings and
    // Log stay behind the tab pages.
    for (int position = 0; position < tabItems.size(); ++position) {
        QWidget* page = tabItems[position].viewController;
        if (!page)
            continue;
        const int current = tabView->indexOf(page);
        if (current >= 0 && current != position) {
            tabView->removeWidget(page);
            tabView->insertWidget(position, page);
        }
    }
}
