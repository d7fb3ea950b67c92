#pragma once

#include "Clipboard/ClipboardItem.h"
#include "Kit/AppTableRowView.h"
#include "Kit/ClipboardRowPresentation.h"

#include <QRect>
#include <QUuid>

class ClipboardListModel;
class ClipboardThumbnailCache;
class QAbstractItemView;
class QMenu;

// The clipboard list's row delegate, for views over a ClipboardListModel.
// From left to right a row shows its heart (the favourite toggle), a lock
// icon for a locked item, the thumbnail of an image item and one line of
// text (ClipboardRowPresentation decides which text and colours), with a
// separator along the bottom. A "more" button shows at the right edge while
// the pointer is over the row or the row is selected; it opens the row's
// menu. A selected row is filled with the user's selection colour.
//
// The row never changes data itself: each action goes out as a signal with
// the id of the item the row showed when the user acted, so a row reused for
// another item in the meantime never acts on that other item.
//
// Thumbnails are painted from ClipboardThumbnailCache only; a miss is made
// on the global pool and repaints the row when it still shows that item.
class ClipboardCellView : public AppTableRowView {
    Q_OBJECT
public:
    static constexpr int rowHeight = 56;
    static constexpr int thumbnailSide = 36;

    explicit ClipboardCellView(QObject* parent = nullptr);
    // Uses `cache` (which must outlive the delegate) instead of the shared one.
    explicit ClipboardCellView(ClipboardThumbnailCache& cache, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Presses on the heart and the more button act on the row's item and do
    // not select the row.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The presentation of the row's item; a default one outside the rows.
    ClipboardRowPresentation presentation(const QModelIndex& index) const;

    // The row's parts, in the coordinates of `row` (the row's rectangle).
    static QRect heartRect(const QRect& row);
    static QRect lockIconRect(const QRect& row);
    static QRect thumbnailRect(const QRect& row);
    static QRect moreButtonRect(const QRect& row);
    // The text's rectangle for the row's state and whether the hover actions show.
    static QRect contentRect(const QRect& row, const ClipboardRowPresentation& presentation, bool hoverActionsVisible);

    // The row's "more" menu for the item at `index`, built anew: each entry
    // emits its signal with that item's id. Null outside the rows.
    QMenu* makeMoreMenu(const QModelIndex& index, QWidget* parent);
    // Pops the menu up below the row's more button in `view`, without waiting.
    void showMoreMenu(const QModelIndex& index, QAbstractItemView* view);

    // A thumbnail for `itemId` was made for `row` of `view`: repaints the row
    // only when it still shows that item. True when it repainted.
    bool thumbnailArrived(QAbstractItemView* view, int row, const QUuid& itemId) const;

signals:
    void toggleFavoriteRequested(const QUuid& itemId);
    // `globalRowRect`: the row on the screen, where a share picker may anchor.
    void shareRequested(const QUuid& itemId, const QRect& globalRowRect);
    void setPasswordRequested(const QUuid& itemId);
    void removePasswordRequested(const QUuid& itemId);
    void lockItemRequested(const QUuid& itemId);
    void unlockRequested(const QUuid& itemId);
    void deleteRequested(const QUuid& itemId);

private:
    void emitAction(ClipboardRowAction action, const QUuid& itemId, const QRect& globalRowRect);
    void paintThumbnail(QPainter* painter, const QRect& row, const ClipboardItemPtr& item,
                        const QStyleOptionViewItem& option) const;

    ClipboardThumbnailCache& m_cache;
};
