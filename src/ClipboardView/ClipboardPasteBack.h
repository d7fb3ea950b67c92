#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QList>
#include <QString>

// The pure parts of pasting items back and of the favourite toggle: what
// several selected rows join into, where an item is found again after its
// list moved, and what the log may say about an item.
class ClipboardPasteBack {
public:
    // The selected rows' pieces in ascending row order, one per line: an
    // image gives its file path ("Image (path unavailable)" without one), a
    // text its content trimmed of white space at both ends; rows outside
    // `items` and content that is not text give nothing.
    static QString joinSelected(const QList<ClipboardItemPtr>& items, QList<int> selectedRows);

    // Position of `item` in `items` after a reload: the first entry of the
    // same type that is, for images, the same id and, for other types, the
    // same text. -1 when none.
    static int indexOfSameItem(const QList<ClipboardItemPtr>& items, const ClipboardItem& item);

    // Copied content never reaches the log: the row, the type and the
    // length ("Toggling favorite for item at row 2: text, 41 characters").
    static QString favoriteToggleLogLine(int row, const ClipboardItem& item);
    // "Combined <n> items into clipboard".
    static QString combinedLogLine(int selectedRowCount);

    static inline const QString imageWithoutPath = QStringLiteral("Image (path unavailable)");
};
