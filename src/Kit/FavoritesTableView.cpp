/*
 * Sets up a pixel-scrolled, multi-selection list that reports its scroll position and keeps Space
 * for itself.
 */
#include "Kit/FavoritesTableView.h"

#include <QKeyEvent>
#include <QScrollBar>

FavoritesTableView::FavoritesTableView(QWidget* parent)
    : QListView(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setUniformItemSizes(true);
    // distanceToEnd() relies on this mode: the bar then counts pixels, not rows.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setAlternatingRowColors(false);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &FavoritesTableView::scrolled);
    // Rows added or removed can change the distance to the end while the bar's value stays put.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &FavoritesTableView::scrolled);
}

double FavoritesTableView::distanceToEnd() const
{
    const QScrollBar* bar = verticalScrollBar();
    // With a maximum of 560 and a value of 500 this gives 60; it is 0 at the bottom and when all
    // rows fit.
    return double(bar->maximum() - bar->value());
}

void FavoritesTableView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        event->accept();
        emit spacebarPressed();
        return;
    }
    QListView::keyPressEvent(event);
}
