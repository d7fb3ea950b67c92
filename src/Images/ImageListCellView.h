#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Images/ImageCellActions.h"
#include "Kit/AppTableRowView.h"

#include <QRect>
#include <QUuid>

class ClipboardThumbnailCache;
class QAbstractItemView;

// The Screenshots list's row delegate, for views over an ImagesListModel.
// From the left a row shows its heart (the favourite toggle), a 40-point
// rounded thumbnail and one line "name · relative time" (an unnamed item is
// "Image"), with a separator along the bottom. A "more" button at the right
// edge shows while the pointer is over the row or the row is selected and
// opens the row's menu. A selected row is filled with the user's selection
// colour; on a dark one the text, the more button and a non-favourite heart
// turn white.
//
// Like the grid tile, the row changes no data: its actions go out through
// actions(). Thumbnails are the clipboard rows'
// (ClipboardThumbnailCache); a miss is made on the global pool and repaints
// the row only if it still shows that item.
class ImageListCellView : public AppTableRowView {
    Q_OBJECT
public:
    static constexpr int rowHeight = 56;
    static constexpr int thumbnailSide = 40;

    explicit ImageListCellView(QObject* parent = nullptr);
    // Uses `cache` (which must outlive the delegate) instead of the shared one.
    explicit ImageListCellView(ClipboardThumbnailCache& cache, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The row's line: the name (or "Image"), " · ", the time relative to Clock::now().
    static QString text(const ClipboardItem& item);

    // The row's parts, in the coordinates of `row` (the row's rectangle).
    static QRect heartRect(const QRect& row);
    static QRect thumbnailRect(const QRect& row);
    static QRect moreButtonRect(const QRect& row);
    // The text ends at the more button's 36-point column while it shows.
    static QRect contentRect(const QRect& row, bool moreVisible);

    struct Colors {
        QColor text;
        QColor heart;
        QColor moreButton;
    };
    // The colours of a row, selected (on `selectionColor`) or not.
    static Colors colors(bool isFavorite, bool selected, const QColor& selectionColor);

    bool thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const;

    // The heart and menu actions of every row, for the owner to connect.
    ImageCellActions* actions() const { return m_actions; }

private:
    void paintThumbnail(QPainter* painter, const QRect& row, const ClipboardItemPtr& item,
                        const QStyleOptionViewItem& option, int modelRow) const;

    ClipboardThumbnailCache& m_cache;
    ImageCellActions* m_actions;
};
