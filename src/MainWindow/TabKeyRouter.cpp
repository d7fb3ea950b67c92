#include "TabKeyRouter.h"

#include <QRegularExpression>

namespace {

// The text as a whole decimal integer, an optional sign allowed; nothing for
// any other text (a shifted digit such as "!", several keys' worth, none).
std::optional<int> wholeNumber(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]{1,9}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

TabKeyAction action(TabKeyAction::Kind kind, int index)
{
    if (index < 0)
        return {};
    return {kind, index};
}

} // namespace

TabKeyAction TabKeyRouter::route(const TabKeyInput& input)
{
    using Kind = TabKeyAction::Kind;

    if (input.modifiers.testFlag(Qt::ControlModifier)) {
        const std::optional<int> number = wholeNumber(input.text);
        if (number && *number >= 1 && *number <= maxShortcutTab && *number <= input.tabCount - 1)
            return {Kind::selectTab, *number - 1};
    }
    // Arrow keys carry the keypad flag on some keyboards; every other
    // modifier leaves the key to whoever else wants it.
    if (input.modifiers & ~Qt::KeyboardModifiers(Qt::KeypadModifier))
        return {};

    switch (input.key) {
    case Qt::Key_Left:
        if (input.focusedButton)
            return action(Kind::selectAndFocusButton, std::max(*input.focusedButton - 1, 0));
        break;
    case Qt::Key_Right:
        // Never onto "+"; with "+" the only tab there is nothing to move to.
        if (input.focusedButton)
            return action(Kind::selectAndFocusButton, std::min(*input.focusedButton + 1, input.tabCount - 2));
        break;
    case Qt::Key_Down:
        if (input.focusedButton)
            return action(Kind::focusSearchField, input.selectedTabIndex);
        break;
    case Qt::Key_Up:
        if (!input.focusedButton && input.focusInTextField)
            return action(Kind::focusSelectedButton, input.selectedTabIndex);
        break;
    default:
        break;
    }
    return {};
}
