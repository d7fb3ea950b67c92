#pragma once

#include <QList>

class DraggableTabButton;

// What a tab button needs of the controller that owns the strip. The
// implementing object is a QObject, so a button can hold it weakly.
class TabButtonHost {
public:
    virtual ~TabButtonHost() = default;
    virtual QList<DraggableTabButton*> tabButtonList() const = 0; // in tab order, "+" last
    virtual void selectTab(int index) = 0;
    virtual void moveTab(int from, int to) = 0;
    virtual void updateTabButtonStyles() = 0;
};
