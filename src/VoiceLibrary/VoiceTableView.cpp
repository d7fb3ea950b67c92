/*
 * Keeps selection and hover in step with a list that is reloaded and scrolled, and tells the page
 * when a row is about to be selected. setModel() notes the selected rows just before a reset and
 * restores them after it; a reset and a scroll both end in refreshHover(). selectionCommand()
 * passes on the base class's answer unchanged and only adds the shouldSelectRow call.
 */
#include "VoiceLibrary/VoiceTableView.h"

#include "VoiceLibrary/VoiceCellView.h"

#include <QApplication>
#include <QCursor>
#include <QHoverEvent>

VoiceTableView::VoiceTableView(QWidget* parent) : FavoritesTableView(parent)
{
    connect(this, &FavoritesTableView::spacebarPressed, this, [this] {
        if (voiceViewController && handleSpacebarToggle)
            handleSpacebarToggle();
    });
    connect(this, &FavoritesTableView::scrolled, this, &VoiceTableView::refreshHover);
}

void VoiceTableView::setModel(QAbstractItemModel* newModel)
{
    // Has to precede the base call: after it model() is the new model, and the old one would keep
    // its handlers.
    if (model())
        disconnect(model(), nullptr, this, nullptr);
    FavoritesTableView::setModel(newModel);
    if (!newModel)
        return;
    // Connected after the base call, so that the view's own reset, which clears the selection, has
    // run before the rows are put back. Row numbers are noted because a reset invalidates the
    // indexes.
    connect(newModel, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        m_rowsBeforeReset.clear();
        for (const QModelIndex& index : selectionModel()->selectedIndexes())
            m_rowsBeforeReset << index.row();
        m_currentRowBeforeReset = currentIndex().row();
    });
    connect(newModel, &QAbstractItemModel::modelReset, this, [this] {
        const int rows = model()->rowCount();
        QItemSelection kept;
        for (int row : std::as_const(m_rowsBeforeReset)) {
            // With rows 2 and 7 selected, a reload to 5 rows keeps 2 and drops 7.
            if (row < rows)
                kept.select(model()->index(row, 0), model()->index(row, 0));
        }
        // NoUpdate moves the current row without touching the selection, which the select() below
        // then sets as a whole.
        if (m_currentRowBeforeReset >= 0 && m_currentRowBeforeReset < rows)
            selectionModel()->setCurrentIndex(model()->index(m_currentRowBeforeReset, 0),
                                              QItemSelectionModel::NoUpdate);
        selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect);
        m_rowsBeforeReset.clear();
        m_currentRowBeforeReset = -1;
        refreshHover();
    });
}

QItemSelectionModel::SelectionFlags VoiceTableView::selectionCommand(const QModelIndex& index,
                                                                     const QEvent* event) const
{
    const QItemSelectionModel::SelectionFlags command = FavoritesTableView::selectionCommand(index, event);
    // Toggling a row that is already selected deselects it, so that doesn't count.
    const bool selects = command.testFlag(QItemSelectionModel::Select)
                         || (command.testFlag(QItemSelectionModel::Toggle) && selectionModel()
                             && !selectionModel()->isSelected(index));
    // A press on a row's heart or More button selects nothing.
    const bool onButton = event && event->isPointerEvent() && index.isValid()
                          && VoiceCellView::hitsButton(visualRect(index),
                                                       static_cast<const QSinglePointEvent*>(event)->position().toPoint());
    if (selects && !onButton && index.isValid() && shouldSelectRow)
        shouldSelectRow(index.row());
    return command;
}

void VoiceTableView::refreshHover()
{
    // The row that was under the pointer has moved away from it: hover the
    // one there now, or none when the pointer is elsewhere.
    QWidget* port = viewport();
    const QPoint at = port->mapFromGlobal(QCursor::pos());
    // The rectangle test alone would also pass with another widget covering that spot;
    // underMouse() rules this out.
    const bool inside = port->rect().contains(at) && port->underMouse();
    QHoverEvent hover(inside ? QEvent::HoverMove : QEvent::HoverLeave, inside ? QPointF(at) : QPointF(-1, -1),
                      QCursor::pos(), QPointF(-1, -1));
    QApplication::sendEvent(port, &hover);
}
