#pragma once

#include "Kit/FavoritesTableView.h"

#include <QList>
#include <QPointer>
#include <functional>

// The Voice tab's list: the clipboard list's view (rows of 56 painted by
// VoiceCellView, several selectable, the hovered row tracked) whose Space
// key toggles the selected recording's favourite through the page.
//
// As the other platform's tables do, a reload keeps the selected row
// numbers that still exist (the page reselects by recording where it
// matters), and a scroll moves the hover to the row now under the pointer.
class VoiceTableView : public FavoritesTableView {
    Q_OBJECT
public:
    explicit VoiceTableView(QWidget* parent = nullptr);

    // The page; Space reaches handleSpacebarToggle only while it exists.
    // Space is swallowed either way.
    QPointer<QObject> voiceViewController;
    std::function<void()> handleSpacebarToggle;
    // Asked before a click or a key selects a row (the page shows its
    // preview); the selection goes ahead either way.
    std::function<void(int row)> shouldSelectRow;

    void setModel(QAbstractItemModel* model) override;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    void refreshHover();

    QList<int> m_rowsBeforeReset;
    int m_currentRowBeforeReset = -1;
};
