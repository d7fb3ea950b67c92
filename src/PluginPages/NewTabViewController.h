#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class MarketplaceHandler;
struct PluginManifest;
class WebHost;

// The page of the "+" tab: the marketplace. The behaviour lives in
// MarketplaceHandler; this widget owns it, ties it to the tab bar and
// refreshes the list whenever the page shows. Its web view runs the page
// (marketplacePage(), no base address), hands the handler "marketplace"'s
// posts to handler()->handleMessage and runs the handler's scripts.
class NewTabViewController : public QWidget {
    Q_OBJECT
public:
    explicit NewTabViewController(QWidget* parent = nullptr);

    // The tab strip whose "+" tab shows this page; it may go first.
    QPointer<QWidget> tabController;
    // Set by that tab strip: adds the plug-in's tab before the "+" tab and
    // selects it.
    std::function<void(const PluginManifest& manifest)> addPluginTab;

    MarketplaceHandler* handler() const { return m_handler; }
    WebHost* webView() const { return m_webView; }
    // The page's document, held in the executable.
    static QString marketplacePage();

protected:
    void showEvent(QShowEvent* event) override;

private:
    MarketplaceHandler* m_handler = nullptr;
    WebHost* m_webView = nullptr;
};
