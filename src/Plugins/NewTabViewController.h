#pragma once

#include <QPointer>
#include <QWidget>

class MainTabViewControllerV2;
class MarketplaceHandler;

// The page of the "+" tab: the marketplace. The behaviour lives in
// MarketplaceHandler; this widget owns it, ties it to the tab bar and
// refreshes the list whenever the page shows. The web view that runs the
// page (marketplacePage(), no base address) posts the handler "marketplace"
// into handler()->handleMessage and runs handler()->evaluate's scripts.
class NewTabViewController : public QWidget {
    Q_OBJECT
public:
    explicit NewTabViewController(QWidget* parent = nullptr);

    // The controller whose "+" tab shows this page; it may go first.
    QPointer<MainTabViewControllerV2> tabController;

    MarketplaceHandler* handler() const { return m_handler; }
    // The page's document, held in the executable.
    static QString marketplacePage();

protected:
    void showEvent(QShowEvent* event) override;

private:
    MarketplaceHandler* m_handler = nullptr;
};
