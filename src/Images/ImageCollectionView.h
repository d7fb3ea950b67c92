#pragma once

#include "Images/ImageItemsView.h"

// The Screenshots tab's grid: square tiles in rows with a gap of
// `gridSpacing` between them (none at the edges), one selected at a time.
// The owner works out the tile side from contentWidth() and hands it to
// setTileSide() whenever contentWidthChanged() fires; the delegate sizes
// its tiles by the view's iconSize(). A double click selects as a click
// does, then reports where it happened; whether an item lies there is the
// owner's question.
class ImageCollectionView : public ImageItemsView {
    Q_OBJECT
public:
    static constexpr int gridSpacing = 1;

    explicit ImageCollectionView(ClipboardManager& manager, QWidget* parent = nullptr);

    // The width the tiles and the gaps between them share: what Qt lays the
    // rows out in, less the last column's gap.
    int contentWidth() const;
    void setTileSide(int side);
    int tileSide() const { return iconSize().width(); }

signals:
    // The second click of a double click, in viewport coordinates.
    void doubleClickedAt(const QPoint& position);
    void contentWidthChanged(int width);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    static constexpr int layoutOverhang = gridSpacing + 1;
    int m_lastContentWidth = -1;
};
