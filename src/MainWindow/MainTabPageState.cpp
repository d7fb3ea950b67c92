/*
 * Keeps which page shows as three flags plus the remembered tab index: the show methods and an
 * accepted selectTab leave at most one flag set, and page() reads no flag as the tab itself.
 */
#include "MainTabPageState.h"

MainTabPageState::Page MainTabPageState::page() const
{
    if (isSettingsActive)
        return Page::settings;
    if (isLogActive)
        return Page::log;
    if (isSyncPageActive)
        return Page::account;
    return Page::tab;
}

bool MainTabPageState::selectTab(int index, int tabCount)
{
    if (index < 0 || index >= tabCount)
        return false;
    isSettingsActive = false;
    isLogActive = false;
    isSyncPageActive = false;
    selectedTabIndex = index;
    return true;
}

void MainTabPageState::showSettingsPage()
{
    isLogActive = false;
    isSyncPageActive = false;
    isSettingsActive = true;
}

void MainTabPageState::showLogPage()
{
    isSettingsActive = false;
    isSyncPageActive = false;
    isLogActive = true;
}

void MainTabPageState::showCloudSyncPage()
{
    isSettingsActive = false;
    isLogActive = false;
    isSyncPageActive = true;
}

MainTabPageState::AfterRemoval MainTabPageState::tabRemoved(int removedIndex, int tabCount)
{
    if (selectedTabIndex < tabCount - 1) {
        if (removedIndex < selectedTabIndex) {
            --selectedTabIndex;
        } else if (removedIndex == selectedTabIndex && !isHiddenPageShown()) {
            return {AfterRemoval::Kind::selectTab, selectedTabIndex};
        }
        return {AfterRemoval::Kind::restyle, selectedTabIndex};
    }
    // Reached when the selected position now names "+" or lies beyond it. With tab 3 selected and
    // tab 1 removed, 4 remain and 4 - 2 = 2, the same tab at its new place.
    const int beforePlus = tabCount - 2;
    return {AfterRemoval::Kind::selectTab, beforePlus < 1 ? 0 : beforePlus};
}
