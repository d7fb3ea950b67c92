/*
 * Builds a tab from its parts, moving the strings in; a new tab starts unselected.
 */
#include "TabItem.h"

TabItem::TabItem(QString identifier, QString title, QWidget* viewController, int originalIndex, bool isPlaceholder)
    : identifier(std::move(identifier)), title(std::move(title)), isPlaceholder(isPlaceholder),
      viewController(viewController), originalIndex(originalIndex)
{
}
