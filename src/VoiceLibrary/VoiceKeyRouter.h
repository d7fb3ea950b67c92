#pragma once

#include <QtGlobal>

class QKeyEvent;

// One key press as the Voice tab's key monitor sees it. The page fills it
// from the event and its own widgets; the router touches neither.
struct VoiceKeyInput {
    // The page's four areas, as told by the focus widget: the list tabs
    // (Recent or Favorites button), the list, the preview's text, and the
    // search area (the search field and everything else).
    enum class Focus { search, listTabs, list, preview };

    // The stored key vocabulary (Platform/KeyCodes.h).
    quint16 keyCode = 0xFFFF;
    quint64 modifierFlags = 0;

    // The page exists, is in a window, and that window has a focus widget.
    bool inWindow = true;
    Focus focus = Focus::search;
    // Where the preview text's selection (or caret) starts.
    int previewSelectionStart = 0;
    bool showingFavorites = false;
    int rowCount = 0;
    // The list's selected row, -1 for none.
    int selectedRow = -1;
};

// What the monitor does with the key. Every kind but `pass` consumes it.
struct VoiceKeyAction {
    enum class Kind {
        pass,
        focusList,          // the list takes the focus
        focusPreview,       // the preview's text takes the focus
        // Show Recent (when `switchFilter`: showRecentTab), tint the Recent
        // button blue and focus it.
        focusRecentTab,
        // The same for Favorites.
        focusFavoritesTab,
        // Tint the active list tab's button blue and focus it.
        focusActiveTab,
        // styleListTabs with the current state, nothing more.
        restyleTabs,
        // styleListTabs with the current state, select `row` alone, focus the list.
        leaveTabsForList,
        // styleListTabs with the current state, focus the search field.
        leaveTabsForSearch,
    };
    Kind kind = Kind::pass;
    // focusRecentTab, focusFavoritesTab: the other tab was showing.
    bool switchFilter = false;
    int row = -1;

    bool consumed() const { return kind != Kind::pass; }
    bool operator==(const VoiceKeyAction&) const = default;
};

// The Voice tab's arrow keys: they walk the focus between the search field,
// the list tabs, the list and the preview. Any modifier (Shift included)
// leaves the key alone, as do keys the table does not name.
class VoiceKeyRouter {
public:
    static VoiceKeyAction route(const VoiceKeyInput& input);
    // An input with the event's key code and modifiers filled in.
    static VoiceKeyInput keyInput(const QKeyEvent& event);

    static constexpr quint16 leftArrow = 123;
    static constexpr quint16 rightArrow = 124;
    static constexpr quint16 downArrow = 125;
    static constexpr quint16 upArrow = 126;
};
