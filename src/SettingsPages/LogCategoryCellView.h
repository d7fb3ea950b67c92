#pragma once

#include "Kit/AppTableRowView.h"

// One row of the log page's category list: the symbol, the name and the
// line count at the right, a separator line along the bottom.
class LogCategoryCellView : public AppTableRowView {
    Q_OBJECT
public:
    using AppTableRowView::AppTableRowView;

    static constexpr int rowHeight = 36;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
