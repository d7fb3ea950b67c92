/*
 * Builds and reorders the tab list while keeping "+" at its end: adding inserts at its position,
 * moving stops one short of it, and applying a saved order appends it again last. Adding, moving
 * and reordering rely on "+" being in the list already. A returned position holds only until the
 * next insert, removal or move shifts the items.
 */
#include "TabList.h"

QList<TabItem> TabList::initialItems(Switches switches)
{
    QList<TabItem> list;
    auto addFixed = [&list](bool enabled, const QString& identifier, const QString& title) {
        // The size before the append is the new item's position, so a disabled tab leaves no hole:
        // without images, voice gets 1.
        if (enabled)
            list.append(TabItem(identifier, title, nullptr, int(list.size())));
    };
    addFixed(switches.clipboard, TabItem::clipboardIdentifier, QStringLiteral("Clipboard"));
    addFixed(switches.images, TabItem::imagesIdentifier, QStringLiteral("Screenshots"));
    addFixed(switches.voice, TabItem::voiceIdentifier, QStringLiteral("Voice"));
    list.append(TabItem(TabItem::newTabIdentifier, QStringLiteral("+"), nullptr, int(list.size()), true));
    return list;
}

int TabList::indexOf(const QString& identifier) const
{
    for (int index = 0; index < count(); ++index) {
        if (items[index].identifier == identifier)
            return index;
    }
    return -1;
}

void TabList::markSelected(std::optional<int> index)
{
    for (int position = 0; position < count(); ++position)
        items[position].isSelected = index && *index == position;
}

std::optional<int> TabList::addPlugin(const QString& pluginId, const QString& name, QWidget* page)
{
    const QString identifier = TabItem::pluginIdentifier(pluginId);
    if (indexOf(identifier) >= 0)
        return std::nullopt;
    const int position = placeholderIndex();
    items.insert(position, TabItem(identifier, name, page, position));
    return position;
}

std::optional<int> TabList::removePlugin(const QString& pluginId)
{
    const int position = indexOf(TabItem::pluginIdentifier(pluginId));
    if (position < 0)
        return std::nullopt;
    items.removeAt(position);
    return position;
}

std::optional<int> TabList::move(int from, int to)
{
    const int last = placeholderIndex();
    if (from == to || from == last || from < 0 || from > last || to < 0)
        return std::nullopt;
    // A target at or past "+" becomes the last place before it: with A, B, C, "+", move(0, 5)
    // gives B, C, A, "+" and returns 2.
    if (to >= last)
        to = last - 1;
    items.move(from, to);
    return to;
}

QStringList TabList::savedOrder() const
{
    QStringList order;
    for (const TabItem& item : items) {
        if (!item.isPlaceholder)
            order.append(item.identifier);
    }
    return order;
}

std::optional<QStringList> TabList::applySavedOrder(const std::optional<QVariant>& stored)
{
    // A QStringList variant has a type id of its own, so it is refused here too.
    if (!stored || stored->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList saved;
    // The elements are checked before items is touched, so a refused value leaves the order as it
    // was.
    for (const QVariant& element : stored->toList()) {
        if (element.typeId() != QMetaType::QString)
            return std::nullopt;
        saved.append(element.toString());
    }

    QStringList applied;
    for (const QString& identifier : saved) {
        if (!applied.contains(identifier) && indexOf(identifier) >= 0)
            applied.append(identifier);
    }

    QList<TabItem> reordered;
    QStringList placed;
    for (const QString& identifier : applied) {
        for (const TabItem& item : items) {
            if (item.identifier == identifier && !item.isPlaceholder) {
                reordered.append(item);
                placed.append(identifier);
                break;
            }
        }
    }
    // Tabs the stored order does not mention follow in their current order: with A, B, C, "+" and
    // a stored C, X, C, A, applied is C, A and the result is C, A, B, "+".
    for (const TabItem& item : items.mid(0, placeholderIndex())) {
        if (!item.isPlaceholder && !placed.contains(item.identifier)) {
            reordered.append(item);
            placed.append(item.identifier);
        }
    }
    reordered.append(items.last());
    items = reordered;
    return applied;
}

QString TabList::describe(const QStringList& identifiers)
{
    QStringList quoted;
    for (QString identifier : identifiers) {
        // Backslashes go first; the other way round, the ones added before quotes would be
        // doubled.
        identifier.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        quoted.append(QLatin1Char('"') + identifier + QLatin1Char('"'));
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}
