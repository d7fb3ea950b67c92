// Selecting a tab and the three hidden pages (Settings, Log, account), with
// the looks that follow them: the log button and the capsule's background.

#include "MainTabViewControllerV2.h"

#include "ClipboardView/ClipboardViewController.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"
#include "MainWindow/StripButton.h"
#include "MainWindow/SyncCapsuleView.h"
#include "Platform/Dispatch.h"
#include "PluginPages/NewTabViewController.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "VoiceLibrary/VoiceManagerViewController.h"

#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>

// An unknown identifier returns false and leaves the current page as it is.
bool MainTabViewControllerV2::selectPage(const QString& identifier)
{
    const int index = tabList.indexOf(identifier);
    if (index < 0)
        return false;
    selectTab(index);
    return true;
}

QWidget* MainTabViewControllerV2::selectedPage() const
{
    // The remembered tab's page is returned even while Settings, Log or the account page shows,
    // because those leave selectedTabIndex alone.
    const int selected = pageState.selectedTabIndex;
    if (selected < 0 || selected >= tabList.items.size())
        return nullptr;
    return tabList.items[selected].viewController.data();
}

void MainTabViewControllerV2::selectTab(int index)
{
    // The state changes first and is the gate: an index outside the tabs ends here, before any
    // button or page is touched. What follows works from the cleared flags.
    if (!pageState.selectTab(index, tabList.count()))
        return;
    // Both looks are reset without asking which page was open, since pageState.selectTab has
    // already cleared the flags that would tell.
    deactivateLogButton();
    setCapsuleHighlighted(false);
    tabList.markSelected(index);
    updateTabButtonStyles();
    scrollToSelectedTab(index);

    // The page is found by pointer, as the stack also holds pages without a tab. If the item has
    // no page in the stack, its index is tried as a stack position, and beyond the stack's end the
    // shown page stays.
    QWidget* page = tabItems[index].viewController;
    const int position = page ? tabView->indexOf(page) : -1;
    if (position >= 0)
        tabView->setCurrentIndex(position);
    else if (index < tabView->count())
        tabView->setCurrentIndex(index);
    focusTabSearchField(index);
}

void MainTabViewControllerV2::showSettingsPage()
{
    // Must come before pageState.showSettingsPage, which clears isLogActive; asked afterwards, the
    // test would fail and the log button would stay lit.
    if (isLogActive)
        deactivateLogButton();
    pageState.showSettingsPage();
    setCapsuleHighlighted(false);
    // No tab is marked while a hidden page shows, yet selectedTabIndex keeps its value for the way
    // back.
    tabList.markSelected(std::nullopt);
    updateTabButtonStyles();
    if (settingsTabViewItem())
        tabView->setCurrentWidget(settingsTabViewItem());
}

void MainTabViewControllerV2::showLogPage()
{
    pageState.showLogPage();
    setCapsuleHighlighted(false);
    tabList.markSelected(std::nullopt);
    updateTabButtonStyles();
    setLogButtonActive(true);
    if (logTabViewItem())
        tabView->setCurrentWidget(logTabViewItem());
}

void MainTabViewControllerV2::showCloudSyncPage()
{
    if (isLogActive)
        deactivateLogButton();
    pageState.showCloudSyncPage();
    tabList.markSelected(std::nullopt);
    updateTabButtonStyles();
    setCapsuleHighlighted(true);
    // Made on first use and then kept. It is added at the end of the stack, so the positions of
    // the tab pages do not shift.
    if (!cloudSyncViewController) {
        cloudSyncViewController = new CloudSyncViewController(this);
        tabView->addWidget(cloudSyncViewController);
    }
    tabView->setCurrentWidget(cloudSyncViewController);
}

void MainTabViewControllerV2::deactivateLogButton()
{
    // Through the reference this writes pageState's own flag; flag and look change together here,
    // so the toggle and the button agree.
    isLogActive = false;
    setLogButtonActive(false);
}

void MainTabViewControllerV2::setLogButtonActive(bool active)
{
    logButton->setBackground(active ? QColor(Qt::white) : QColor(Qt::transparent), 4);
    logButton->setTint(active ? SystemColors::label() : SystemColors::secondaryLabel());
}

void MainTabViewControllerV2::setCapsuleHighlighted(bool highlighted)
{
    syncStatusCapsule->setBackground(highlighted ? QColor(Qt::white) : QColor(Qt::transparent));
}

void MainTabViewControllerV2::settingsButtonClicked()
{
    LOG("Settings button clicked");
    // A set menu replaces the toggle altogether. The pointer is a QPointer, so once the menu is
    // destroyed the gear toggles Settings again.
    if (m_gearMenu) {
        // Under the gear, its right edge at the gear's.
        const QPoint corner(settingsButton->width() - m_gearMenu->sizeHint().width(), settingsButton->height());
        m_gearMenu->popup(settingsButton->mapToGlobal(corner));
        return;
    }
    // In its own page the gear selects the remembered tab again, and selectTab clears the flag and
    // the looks on the way.
    if (pageState.settingsButton() == MainTabPageState::Toggle::returnToTab)
        selectTab(selectedTabIndex);
    else
        showSettingsPage();
}

void MainTabViewControllerV2::setGearMenu(QMenu* menu)
{
    m_gearMenu = menu;
    // Passing null takes the gear out of the Tab chain again and gives it back its toggle.
    settingsButton->setFocusPolicy(menu ? Qt::TabFocus : Qt::NoFocus);
}

void MainTabViewControllerV2::logButtonClicked()
{
    if (pageState.logButton() == MainTabPageState::Toggle::returnToTab)
        selectTab(selectedTabIndex);
    else
        showLogPage();
}

void MainTabViewControllerV2::syncCapsuleClicked()
{
    if (pageState.syncCapsule() == MainTabPageState::Toggle::returnToTab) {
        // selectTab clears both as well, but not when it refuses the index; done here, the capsule
        // is off in either case.
        isSyncPageActive = false;
        setCapsuleHighlighted(false);
        selectTab(selectedTabIndex);
    } else {
        showCloudSyncPage();
    }
}

void MainTabViewControllerV2::focusTabSearchField(int index)
{
    if (index < 0 || index >= tabItems.size())
        return;
    QPointer<MainTabViewControllerV2> self(this);
    // A copy, because tabs may be moved or removed before the queued turn runs and the index could
    // then name another tab.
    const TabItem item = tabItems[index];
    Dispatch::mainAsync([self, item] {
        if (!self)
            return;
        // A page is in the window while the stack shows it.
        QWidget* target = nullptr;
        // The visibility test drops the request when the user has gone to another page in the
        // meantime, so a hidden field does not take the focus. Images and plug-in tabs have no
        // target here, and the focus stays where it is.
        if (item.identifier == TabItem::clipboardIdentifier && self->clipboardViewController
            && self->clipboardViewController->isVisible())
            target = self->clipboardViewController->searchField;
        else if (item.identifier == TabItem::voiceIdentifier && self->voiceManagerViewController
                 && self->voiceManagerViewController->isVisible())
            target = self->voiceManagerViewController->searchField;
        else if (item.identifier == TabItem::newTabIdentifier && self->newTabViewController
                 && self->newTabViewController->isVisible())
            target = self->newTabViewController;
        if (target)
            target->setFocus(Qt::OtherFocusReason);
    });
}
