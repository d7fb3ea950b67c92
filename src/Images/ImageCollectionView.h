#pragma once

#include "Images/ImageItemsView.h"

// The Screenshots tab's grid: square tiles in rows, one selected at a time.
// The owner sizes the tiles (setGridSize or the delegate's size hint). A
// double click selects as a click does, then reports where it happened;
// whether an item lies there is the owner's question.
class ImageCollectionView : public ImageItemsView {
    Q_OBJECT
public:
    explicit ImageCollectionView(ClipboardManager& manager, QWidget* parent = nullptr);

signals:
    // The second click of a double click, in viewport coordinates.
    void doubleClickedAt(const QPoint& position);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
