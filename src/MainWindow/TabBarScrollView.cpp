/*
 * Clips the tab row and scrolls it sideways through the hidden horizontal scroll bar, whose value
 * is the offset. A change of that value, whatever caused it, goes out as offsetChanged. The row
 * sets its own width from its buttons, and this view gives it its height.
 */
#include "TabBarScrollView.h"

#include "MainWindow/TabBarStackView.h"

#include <QScrollBar>

TabBarScrollView::TabBarScrollView(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    viewport()->setAutoFillBackground(false);
    setWidget(new TabBarStackView);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) { emit offsetChanged(value); });
}

TabBarStackView* TabBarScrollView::stackView() const
{
    return qobject_cast<TabBarStackView*>(widget());
}

qreal TabBarScrollView::offset() const
{
    return horizontalScrollBar()->value();
}

void TabBarScrollView::setOffset(qreal offset)
{
    horizontalScrollBar()->setValue(qRound(offset));
}

qreal TabBarScrollView::contentWidth() const
{
    return widget() ? widget()->width() : 0;
}

qreal TabBarScrollView::visibleWidth() const
{
    return viewport()->width();
}

DraggableTabButton* TabBarScrollView::buttonAt(const QPoint& point) const
{
    const TabBarStackView* stack = stackView();
    if (!stack || !rect().contains(point))
        return nullptr;
    // The row's coordinates include the scroll offset: at offset 50, x 100 here is x 150 there.
    return stack->buttonAt(stack->mapFrom(this, point));
}

void TabBarScrollView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    if (QWidget* row = widget())
        row->resize(row->width(), viewport()->height());
}
