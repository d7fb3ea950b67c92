#pragma once

// Which page the main window shows: the selected tab's, or one of the three
// hidden pages (Settings, Log, the account page) that have no tab. While a
// hidden page shows, selectedTabIndex keeps the tab to return to.
class MainTabPageState {
public:
    enum class Page { tab, settings, log, account };

    // What a toggle (gear, bell, capsule) does from the current state.
    enum class Toggle { showPage, returnToTab };

    // What removing a tab asks of the controller.
    struct AfterRemoval {
        enum class Kind { restyle, selectTab } kind = Kind::restyle;
        int index = 0;
    };

    Page page() const;
    bool isHiddenPageShown() const { return isSettingsActive || isLogActive || isSyncPageActive; }

    // Leaves any hidden page for the tab at `index`; false (and no change)
    // when the index is outside [0, tabCount).
    bool selectTab(int index, int tabCount);
    void showSettingsPage();
    void showLogPage();
    void showCloudSyncPage();

    // In their own page the three toggles return to the remembered tab.
    Toggle settingsButton() const { return isSettingsActive ? Toggle::returnToTab : Toggle::showPage; }
    Toggle logButton() const { return isLogActive ? Toggle::returnToTab : Toggle::showPage; }
    Toggle syncCapsule() const { return isSyncPageActive ? Toggle::returnToTab : Toggle::showPage; }

    // The tab at `removedIndex` is gone; `tabCount` counts what is left,
    // "+" included. The same tab stays selected when one before it went;
    // when the selected tab itself went, the tab now at its place is
    // selected (a hidden page that shows stays, remembering that tab); when
    // the remembered position now names "+" or lies beyond it, the tab
    // just before "+" (or the first) is selected.
    AfterRemoval tabRemoved(int removedIndex, int tabCount);

    bool isSettingsActive = false;
    bool isLogActive = false;
    bool isSyncPageActive = false;
    int selectedTabIndex = 0;
};
