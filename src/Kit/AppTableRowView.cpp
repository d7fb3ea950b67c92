/*
 * Paints a cell in two passes: a background first, then the base delegate's content from an option
 * stripped of its selected and focused flags, so that the style adds no highlight of its own over
 * the fill. The order matters, because the fill covers the cell's whole rectangle and would hide
 * content drawn before it.
 */
#include "Kit/AppTableRowView.h"

#include "Kit/ColorHelpers.h"

#include <QAbstractItemView>
#include <QPainter>

AppTableRowView::AppTableRowView(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

bool AppTableRowView::showsSelection(const QStyleOptionViewItem& option)
{
    if (!(option.state & QStyle::State_Selected))
        return false;
    // The cast gives null for a missing widget or one that is not an item view; a selected cell
    // there counts as showing its selection.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    return !view || view->selectionMode() != QAbstractItemView::NoSelection;
}

bool AppTableRowView::paintSelection(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const
{
    if (!(option.state & QStyle::State_Selected))
        return false;
    if (showsSelection(option)) {
        // Square corners, no inset, in the painter's current composition mode.
        painter->fillRect(option.rect, userSelectionColor());
        return true;
    }
    // Table and tree views paint the platform highlight under a selected
    // cell before the delegate runs; a view without selection shows its
    // plain row there instead.
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                               : QPalette::Inactive;
    const bool alternate = option.features & QStyleOptionViewItem::Alternate;
    painter->fillRect(option.rect, option.palette.brush(group, alternate ? QPalette::AlternateBase : QPalette::Base));
    return false;
}

QStyleOptionViewItem AppTableRowView::normalBackgroundOption(const QStyleOptionViewItem& option)
{
    QStyleOptionViewItem normal(option);
    normal.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    return normal;
}

void AppTableRowView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The answer is not needed here: the content is drawn alike whether or not the selection
    // colour was filled in.
    paintSelection(painter, option, index);
    QStyledItemDelegate::paint(painter, normalBackgroundOption(option), index);
}
