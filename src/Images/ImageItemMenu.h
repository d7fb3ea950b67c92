#pragma once

#include <functional>

class QMenu;
class QWidget;

// The "more" menu of a screenshot tile or row: "Open as ghost", "Share",
// a separator, "Delete". Each entry runs its function.
class ImageItemMenu {
public:
    struct Actions {
        std::function<void()> openGhost;
        std::function<void()> share;
        std::function<void()> deleteItem;
    };
    static QMenu* make(const Actions& actions, QWidget* parent);
};
