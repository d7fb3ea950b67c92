#pragma once

#include <QStyledItemDelegate>

// The row painting every list of the main window shares: a selected row is
// filled with the user's selection colour (userSelectionColor(), read at
// each paint) in place of the platform's highlight, the same with or
// without focus, and its cells keep their normal text colours. A view whose
// selection mode is NoSelection shows no fill. Lists select whole rows, so
// the cells of a selected row together fill the row across all columns.
//
// Subclasses that paint their own cells call paintSelection() first and
// draw on top; showsSelection() tells them whether to choose their colours
// for the selection (with isLight(userSelectionColor())).
class AppTableRowView : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit AppTableRowView(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Whether the cell is painted as selected: selected, in a view that shows selections.
    static bool showsSelection(const QStyleOptionViewItem& option);

protected:
    // Fills the cell's whole rectangle with the selection colour when it
    // shows as selected; true when it did.
    bool paintSelection(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

    // The option with the platform's selected and focused looks taken out,
    // for painting the cell's content on top of the selection fill.
    static QStyleOptionViewItem normalBackgroundOption(const QStyleOptionViewItem& option);
};
