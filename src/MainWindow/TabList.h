#pragma once

#include "Kit/TabItem.h"

#include <QList>
#include <QStringList>
#include <QVariant>
#include <optional>

// The ordered tab items of the main window, without any widget: the fixed
// tabs from the page switches, plug-in tabs before "+", moves, and the saved
// order with its merge. The "+" item is always last and occurs once.
class TabList {
public:
    // Which of the fixed pages have a tab.
    struct Switches {
        bool clipboard = true;
        bool images = true;
        bool voice = true;
    };

    // The enabled fixed tabs in the order clipboard, images, voice, then
    // "+"; no item has a page yet.
    static QList<TabItem> initialItems(Switches switches);

    int count() const { return int(items.size()); }
    // The position of "+".
    int placeholderIndex() const { return count() - 1; }
    // The first item with exactly that identifier; -1 when none.
    int indexOf(const QString& identifier) const;
    // Marks the item at `index` selected and every other one not; nothing
    // selected when absent.
    void markSelected(std::optional<int> index);

    // Inserts the plug-in's tab before "+"; its position, or nothing when
    // the plug-in has a tab already.
    std::optional<int> addPlugin(const QString& pluginId, const QString& name, QWidget* page);
    // Removes the plug-in's tab; the position it had, or nothing when it
    // had none.
    std::optional<int> removePlugin(const QString& pluginId);
    // Moves the tab at `from` to `to`, never after "+"; the position it
    // landed on, or nothing when the move is ignored ("+" itself, the same
    // position, or a position outside the list).
    std::optional<int> move(int from, int to);

    // The identifiers to store: every item but "+", in order.
    QStringList savedOrder() const;
    // Reorders by a stored order: its known identifiers first in stored
    // order (the first mention of one wins), then the other tabs in their
    // current order, then "+". A value that is not a list of strings is
    // ignored as a whole (nothing returned); otherwise gives the identifiers
    // applied.
    std::optional<QStringList> applySavedOrder(const std::optional<QVariant>& stored);

    // A list of identifiers as the log shows it: ["a", "b"].
    static QString describe(const QStringList& identifiers);

    QList<TabItem> items;
};
