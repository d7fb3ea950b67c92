// The controller's life: start-up in its fixed order, the first appearance,
// the follow-up after every layout pass, and teardown.

#include "MainTabViewControllerV2.h"

#include "ClipboardView/ClipboardViewController.h"
#include "HelperLink/HelperClient.h"
#include "Images/ImagesViewController.h"
#include "Kit/KeyableWindow.h"
#include "MainWindow/TabBarStackView.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "PluginPages/NewTabViewController.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "SettingsPages/LogViewController.h"
#include "SettingsPages/SettingsViewController.h"
#include "VoiceLibrary/VoiceManagerViewController.h"

#include <QEvent>
#include <QLayout>
#include <QPainterPath>
#include <QStackedWidget>

// The order matters: setupViewControllers already adds pages to tabView, setupTabItems links the
// tab items to those pages, and loadTabOrder can only reorder items that exist. The two observers
// come last, when the widgets they update are there.
MainTabViewControllerV2::MainTabViewControllerV2(QWidget* parent) : QWidget(parent)
{
    resize(1920, 1024);
    setupView();
    setupViewControllers();
    setupTabItems();
    installKeyMonitor();
    loadTabOrder();
    QPointer<MainTabViewControllerV2> self(this);
    // Plug-in tabs wait for a later main-queue turn, so the constructor ends with the fixed tabs
    // and "+" alone. The QPointer turns the call into a no-op if the controller is destroyed
    // before that turn.
    Dispatch::mainAsync([self] {
        if (self)
            self->loadInstalledPlugins();
    });
    m_observations << NotificationCenter::shared().addObserver(QStringLiteral("SyncServiceStateDidChange"),
                                                               [self](const QVariantMap&) {
                                                                   if (self)
                                                                       self->syncStateDidChange();
                                                               });
    m_observations << NotificationCenter::shared().addObserver(QStringLiteral("PluginUninstalled"),
                                                               [self](const QVariantMap& userInfo) {
                                                                   if (self)
                                                                       self->handlePluginUninstalled(userInfo);
                                                               });
    // The observer hears of later changes only, so the state at start-up is read once here.
    updateSyncStatusCapsule();
    layout()->activate();
}

MainTabViewControllerV2::~MainTabViewControllerV2()
{
    // The callbacks check their QPointer anyway; removing them keeps the shared centre, which
    // outlives this controller, from collecting dead entries.
    for (NotificationCenter::Token token : m_observations)
        NotificationCenter::shared().removeObserver(token);
}

bool MainTabViewControllerV2::isFeatureEnabled(const QString& key)
{
    return UserDefaults::shared().optionalBool(key).value_or(true);
}

void MainTabViewControllerV2::setupViewControllers()
{
    // Made whatever the feature switches say, so the pointers are set even for a page that is
    // switched off; such a page just stays out of tabView and has no tab item.
    clipboardViewController = new ClipboardViewController(this);
    imagesViewController = new ImagesViewController(this);
    voiceManagerViewController = new VoiceManagerViewController(this);
    logViewController = new LogViewController(this);
    newTabViewController = new NewTabViewController(this);
    newTabViewController->tabController = this;
    // The order is saved after the tab is in the list, so the stored order includes it. With four
    // tabs and one added, five items remain, "+" is at 4 and the new tab at 5 - 2 = 3.
    newTabViewController->addPluginTab = [this](const PluginManifest& manifest) {
        addPluginTabInternal(manifest);
        saveTabOrder();
        // The new tab sits just before the "+" tab.
        selectTab(int(tabItems.size()) - 2);
    };
    // Pages without a tab stay made but out of sight.
    for (QWidget* page : {static_cast<QWidget*>(clipboardViewController), static_cast<QWidget*>(imagesViewController),
                          static_cast<QWidget*>(voiceManagerViewController), static_cast<QWidget*>(logViewController),
                          static_cast<QWidget*>(newTabViewController)})
        page->hide();

    // The one place that starts the companion helper link.
    HelperClient::shared().connect();

    // Pages enter the stack in the order of the switches, with "+" behind them. Stack positions
    // are meant to match tab positions: removePluginTab takes a page out by its tab's position.
    if (isFeatureEnabled(QStringLiteral("clipboardEnabled")))
        tabView->addWidget(clipboardViewController);
    if (isFeatureEnabled(QStringLiteral("imagesEnabled")))
        tabView->addWidget(imagesViewController);
    if (isFeatureEnabled(QStringLiteral("voiceEnabled")))
        tabView->addWidget(voiceManagerViewController);
    tabView->addWidget(newTabViewController);
}

void MainTabViewControllerV2::setupTabItems()
{
    tabItems = TabList::initialItems({isFeatureEnabled(QStringLiteral("clipboardEnabled")),
                                      isFeatureEnabled(QStringLiteral("imagesEnabled")),
                                      isFeatureEnabled(QStringLiteral("voiceEnabled"))});
    // Ties each item to its page. selectTab and moveTab look the page up in the stack through this
    // pointer, so an item without it falls back to its bare position.
    for (TabItem& item : tabItems) {
        if (item.identifier == TabItem::clipboardIdentifier)
            item.viewController = clipboardViewController.data();
        else if (item.identifier == TabItem::imagesIdentifier)
            item.viewController = imagesViewController.data();
        else if (item.identifier == TabItem::voiceIdentifier)
            item.viewController = voiceManagerViewController.data();
        else if (item.isPlaceholder)
            item.viewController = newTabViewController.data();
    }
    // Settings and Log go behind the "+" page, so these pages without a tab do not shift the
    // positions that the tab pages share with their items.
    settingsViewController = new SettingsViewController(this);
    tabView->addWidget(settingsViewController);
    tabView->addWidget(logViewController);
    rebuildTabButtons();
}

QWidget* MainTabViewControllerV2::settingsTabViewItem() const
{
    return settingsViewController;
}

QWidget* MainTabViewControllerV2::logTabViewItem() const
{
    return logViewController;
}

// Null until showCloudSyncPage has made the account page on its first use.
QWidget* MainTabViewControllerV2::cloudSyncTabViewItem() const
{
    return cloudSyncViewController;
}

void MainTabViewControllerV2::viewDidAppear()
{
    // Show events come again whenever the window is hidden and shown; without this check each one
    // would throw the user back to the first tab.
    if (hasAppeared)
        return;
    hasAppeared = true;
    // The layout is settled first, because selectTab goes on to scroll the strip to the selected
    // button and needs its geometry.
    layout()->activate();
    selectTab(0);
}

void MainTabViewControllerV2::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    viewDidAppear();
}

void MainTabViewControllerV2::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A window rounded by the compositor keeps its corners clear of the
    // strip's and the bar's square backgrounds.
    if (window()->testAttribute(Qt::WA_TranslucentBackground)) {
        // The mask has a fixed shape, so it is computed anew at each size. The rounded path is
        // flattened to a polygon with whole-pixel points, which is what QRegion takes.
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(rect()), KeyableWindow::cornerRadius, KeyableWindow::cornerRadius);
        setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    }
    viewDidLayout();
}

// Watches without consuming: the event goes on to the base class, so the strip still handles its
// own resize.
bool MainTabViewControllerV2::eventFilter(QObject* watched, QEvent* event)
{
    // The tab row changes width when tabs come and go, and the strip's clip
    // when the window does: both are layout passes of the strip.
    if (event->type() == QEvent::Resize && (watched == tabStackView || watched == customTabBar))
        viewDidLayout();
    return QWidget::eventFilter(watched, event);
}

void MainTabViewControllerV2::viewDidLayout()
{
    // Never inside the layout pass; one follow-up for a burst of passes.
    if (m_layoutFollowUpPending)
        return;
    m_layoutFollowUpPending = true;
    QPointer<MainTabViewControllerV2> self(this);
    Dispatch::mainAsync([self] {
        if (!self)
            return;
        // Cleared before the work, so that a resize caused by the restyling queues another
        // follow-up instead of being dropped.
        self->m_layoutFollowUpPending = false;
        self->updateTabButtonStyles();
        self->tabScrollDidChange();
    });
}
