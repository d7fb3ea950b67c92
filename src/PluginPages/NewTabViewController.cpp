#include "NewTabViewController.h"

#include "Kit/PageLook.h"
#include "Platform/NotificationCenter.h"
#include "Platform/WebHost.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/MarketplaceHandler.h"

#include <QFile>
#include <QVBoxLayout>

NewTabViewController::NewTabViewController(QWidget* parent) : QWidget(parent), m_handler(new MarketplaceHandler(this))
{
    PageLook::setWhiteBackground(this);
    // The down arrow on the "+" tab hands the focus to the page itself.
    setFocusPolicy(Qt::StrongFocus);
    resize(1000, 500);

    MarketplaceHandler::Hooks hooks;
    hooks.showPluginTab = [this](const PluginManifest& manifest) {
        if (tabController && addPluginTab)
            addPluginTab(manifest);
    };
    // The tab bar drops the tab of a replaced copy as it does for a removed one.
    hooks.closePluginTab = [](const QString& id) {
        NotificationCenter::shared().post(QStringLiteral("PluginUninstalled"), {{QStringLiteral("pluginId"), id}});
    };
    m_handler->setHooks(hooks);

    // The page is text with no base address: it reaches nothing by relative
    // links, and the web host refuses any navigation away from it.
    m_webView = new WebHost(PluginHostViewController::profileName(), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_webView);
    setFocusProxy(m_webView);
    m_webView->addMessageHandler(QStringLiteral("marketplace"),
                                 [handler = m_handler](const QJsonValue& body) { handler->handleMessage(body); });
    m_handler->evaluate = [view = QPointer<WebHost>(m_webView)](const QString& script,
                                                                std::function<void(const QString&)> onError) {
        if ((!view || !view->evaluateScript(script)) && onError)
            onError(QStringLiteral("No page"));
    };
    m_webView->setHtml(marketplacePage());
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
