#pragma once

#include <QListView>

// The clipboard list's view: rows of 56 pixels painted by ClipboardCellView,
// several selectable at once, scrolled by the pixel, the hovered row tracked
// so its more button shows.
//
// Space (with or without modifiers) is the favourite toggle: it emits
// spacebarPressed() and never reaches the list's own handling (no selection
// change, no type-ahead), even when nothing listens any more. Every other
// key is the list's.
class FavoritesTableView : public QListView {
    Q_OBJECT
public:
    explicit FavoritesTableView(QWidget* parent = nullptr);

    // Pixels between the bottom of the visible part and the end of the rows.
    double distanceToEnd() const;

signals:
    void spacebarPressed();
    // The visible part moved or the rows' height changed; see distanceToEnd().
    void scrolled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
