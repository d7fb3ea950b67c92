#pragma once

#include <QWidget>
#include <QPointer>

class MainTabViewControllerV2;

// The page of the "+" tab.
class NewTabViewController : public QWidget {
    Q_OBJECT
public:
    explicit NewTabViewController(QWidget* parent = nullptr);

    // The controller whose "+" tab shows this page; it may go first.
    QPointer<MainTabViewControllerV2> tabController;
};
