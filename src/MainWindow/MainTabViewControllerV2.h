#pragma once

#include "Kit/PageHost.h"
#include "MainWindow/MainTabPageState.h"
#include "MainWindow/TabButtonHost.h"
#include "MainWindow/TabList.h"
#include "Platform/NotificationCenter.h"
#include "Plugins/PluginManifest.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QWidget>

class ClipboardViewController;
class CloudSyncViewController;
class DraggableTabButton;
class ImagesViewController;
class LogViewController;
class NewTabViewController;
class QAbstractButton;
class QKeyEvent;
class QLabel;
class QPropertyAnimation;
class QStackedWidget;
class StripButton;
class SettingsViewController;
class SyncCapsuleView;
class TabBarScrollView;
class TabBarStackView;
class TabStripBottomLine;
class VoiceManagerViewController;

// The content of the main window: every page, made once and kept, the
// title-bar tab strip over them and the bell bar under them, the fixed,
// plug-in and "+" tabs with their stored order, and the switching between
// the tabs and the hidden Settings, Log and account pages.
class MainTabViewControllerV2 : public QWidget, public TabButtonHost, public PageHost {
    Q_OBJECT
public:
    explicit MainTabViewControllerV2(QWidget* parent = nullptr);
    ~MainTabViewControllerV2() override;

    // The first appearance: lays the view out and selects the first tab.
    void viewDidAppear();

    // Pages and tabs.
    void selectTab(int index) override;
    // PageHost: a tab by its identifier, and the selected tab's page.
    bool selectPage(const QString& identifier) override;
    QWidget* selectedPage() const override;
    void showSettingsPage();
    void showLogPage();
    void showCloudSyncPage();
    void deactivateLogButton();
    void settingsButtonClicked();
    // The application's menu on the gear, for a desktop without a tray to
    // hold it: the gear then opens the menu (Settings is one of its
    // entries) and takes the keyboard focus by Tab. Not owned.
    void setGearMenu(QMenu* menu);
    QMenu* gearMenu() const { return m_gearMenu; }
    void logButtonClicked();
    void syncCapsuleClicked();
    void focusTabSearchField(int index);
    // The switch's stored bool; on when absent or of another type.
    static bool isFeatureEnabled(const QString& key);

    // The strip.
    void updateTabButtonStyles() override;
    void updateActiveBorderCover();
    void tabScrollDidChange();
    void scrollTabsLeft();
    void scrollTabsRight();
    void scrollToSelectedTab(int index);
    void closeButtonClicked();

    // Plug-in tabs and the stored order.
    void loadInstalledPlugins();
    void addPluginTabInternal(const PluginManifest& manifest);
    void removePluginTab(const QString& pluginId);
    void handlePluginUninstalled(const QVariantMap& userInfo);
    void moveTab(int from, int to) override;
    void saveTabOrder();
    void loadTabOrder();
    void rebuildTabButtons();
    void syncTabViewItemsOrder();
    QList<DraggableTabButton*> tabButtonList() const override { return tabButtons; }

    // Sync capsule and pin.
    void updateSyncStatusCapsule();
    void syncStateDidChange();
    void pinButtonClicked();

    // Keys.
    // True when the key press was handled (and is consumed).
    bool handleTabKeyEvent(QKeyEvent* event);
    void focusTabButton(int position);
    bool selectedPluginCapturesKey(const QString& keyName) const override;

    // Settings and log pages' tab view items are these pages in tabView.
    QWidget* settingsTabViewItem() const;
    QWidget* logTabViewItem() const;
    QWidget* cloudSyncTabViewItem() const;

    // The page state; the flags and the remembered tab live there.
    MainTabPageState pageState;
    bool& isSettingsActive = pageState.isSettingsActive;
    bool& isLogActive = pageState.isLogActive;
    bool& isSyncPageActive = pageState.isSyncPageActive;
    int& selectedTabIndex = pageState.selectedTabIndex;

    TabList tabList;
    QList<TabItem>& tabItems = tabList.items;

    bool hasAppeared = false;
    QStackedWidget* tabView = nullptr;
    QWidget* customTabBar = nullptr;
    TabStripBottomLine* bottomBorder = nullptr;
    TabBarStackView* tabStackView = nullptr;
    QList<DraggableTabButton*> tabButtons;
    StripButton* pinButton = nullptr;
    SyncCapsuleView* syncStatusCapsule = nullptr;
    QWidget* syncDot = nullptr;
    QLabel* syncLabel = nullptr;
    TabBarScrollView* tabClipScrollView = nullptr;
    StripButton* leftChevron = nullptr;
    StripButton* rightChevron = nullptr;
    StripButton* settingsButton = nullptr;
    StripButton* closeButton = nullptr;
    QWidget* bottomStatusBar = nullptr;
    StripButton* logButton = nullptr;

    QPointer<ClipboardViewController> clipboardViewController;
    QPointer<ImagesViewController> imagesViewController;
    QPointer<VoiceManagerViewController> voiceManagerViewController;
    QPointer<LogViewController> logViewController;
    QPointer<NewTabViewController> newTabViewController;
    QPointer<SettingsViewController> settingsViewController;
    QPointer<CloudSyncViewController> cloudSyncViewController;

    // The chevrons' scroll animation; tests may shorten it.
    static constexpr int scrollAnimationDurationMs = 200;
    int scrollAnimationMs = scrollAnimationDurationMs;
    QPropertyAnimation* scrollAnimation = nullptr;

    // The pin's stored state as its button shows it (1 pinned, 0 not).
    int pinTag = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Start-up steps, in the order the constructor runs them.
    void setupView();
    void setupTabView();
    void setupCustomTabBar();
    void setupBottomStatusBar();
    void setupConstraints();
    void setupViewControllers();
    void setupTabItems();
    void installKeyMonitor();

    // After a layout pass: restyle and chevrons on the next main-queue turn.
    void viewDidLayout();
    void scheduleTabScrollDidChange();
    DraggableTabButton* makeTabButton(const TabItem& item, int index);
    void renumberTabButtons();
    void setPinLook(bool pinned);
    void setLogButtonActive(bool active);
    void setCapsuleHighlighted(bool highlighted);
    void animateScroll(qreal target);
    // The tab button that has the window's keyboard focus; -1 when none.
    int focusedTabButtonIndex() const;
    void tintTabButtons(int position, const QColor& focusedTint);

    QList<NotificationCenter::Token> m_observations;
    QPointer<QMenu> m_gearMenu;
    bool m_layoutFollowUpPending = false;
};
