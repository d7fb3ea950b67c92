#pragma once

#include <QString>
#include <Qt>
#include <optional>

// One key press as the tab strip's key handling sees it.
struct TabKeyInput {
    Qt::KeyboardModifiers modifiers;
    QString text;
    int key = 0; // Qt::Key
    // Position of the tab button that has the focus, if one has it.
    std::optional<int> focusedButton;
    // The focus widget is a single-line text field (a page's search field).
    bool focusInTextField = false;
    // Tab items, the "+" tab included.
    int tabCount = 0;
    int selectedTabIndex = 0;
};

struct TabKeyAction {
    enum class Kind { passThrough, selectTab, selectAndFocusButton, focusSearchField, focusSelectedButton };
    Kind kind = Kind::passThrough;
    int index = -1;

    bool operator==(const TabKeyAction&) const = default;
};

// Decides what a key press means for the tab strip: Ctrl with a digit picks
// one of the first six tabs, the arrow keys move the focus between a page's
// search field and the strip and from tab to tab. Anything else passes on.
class TabKeyRouter {
public:
    static TabKeyAction route(const TabKeyInput& input);

    // Ctrl+1 ... Ctrl+maxShortcutTab; the "+" tab is never reached this way.
    static constexpr int maxShortcutTab = 6;
};
