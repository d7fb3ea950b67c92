#include "NewTabViewController.h"

#include "MainWindow/MainTabViewControllerV2.h"
#include "MainWindow/PageLook.h"
#include "Platform/NotificationCenter.h"
#include "Plugins/MarketplaceHandler.h"

#include <QFile>

NewTabViewController::NewTabViewController(QWidget* parent) : QWidget(parent), m_handler(new MarketplaceHandler(this))
{
    PageLook::setWhiteBackground(this);
    // The down arrow on the "+" tab hands the focus to the page itself.
    setFocusPolicy(Qt::StrongFocus);
    resize(1000, 500);

    MarketplaceHandler::Hooks hooks;
    hooks.showPluginTab = [this](const PluginManifest& manifest) {
        if (!tabController)
            return;
        tabController->addPluginTabInternal(manifest);
        tabController->saveTabOrder();
        // The new tab sits just before the "+" tab.
        tabController->selectTab(int(tabController->tabItems.size()) - 2);
    };
    // The tab bar drops the tab of a replaced copy as it does for a removed one.
    hooks.closePluginTab = [](const QString& id) {
        NotificationCenter::shared().post(QStringLiteral("PluginUninstalled"), {{QStringLiteral("pluginId"), id}});
    };
    m_handler->setHooks(hooks);
}

QString NewTabViewController::marketplacePage()
{
    QFile file(QStringLiteral(":/marketplace/marketplace.html"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

void NewTabViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_handler->refreshPlugins();
}
