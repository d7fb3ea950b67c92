/*
 * Joins selected rows into one string, finds an item again in a changed list and words two log
 * lines, keeping no state. Text is read through textOf(), whose empty optional keeps "not text"
 * apart from an empty string, and images are branched off before it is called.
 */
#include "ClipboardView/ClipboardPasteBack.h"

#include <algorithm>

namespace {

// The content as text; nothing when it is not a string.
std::optional<QString> textOf(const ClipboardItem& item)
{
    const QVariant content = item.content();
    if (content.typeId() != QMetaType::QString)
        return std::nullopt;
    return content.toString();
}

} // namespace

QString ClipboardPasteBack::joinSelected(const QList<ClipboardItemPtr>& items, QList<int> selectedRows)
{
    // Sorts the function's own copy: rows picked as 5, 1, 3 are joined as 1, 3, 5 and the caller's
    // list stays as it was.
    std::sort(selectedRows.begin(), selectedRows.end());
    QStringList pieces;
    for (int row : selectedRows) {
        if (row < 0 || row >= items.size() || !items[row])
            continue;
        const ClipboardItem& item = *items[row];
        if (item.type == ClipboardItemType::image) {
            pieces << item.imageFilePath().value_or(imageWithoutPath);
            continue;
        }
        // Text of nothing but white space still adds an empty piece, which shows as a blank line.
        if (const auto text = textOf(item))
            pieces << text->trimmed();
    }
    return pieces.join(QLatin1Char('\n'));
}

int ClipboardPasteBack::indexOfSameItem(const QList<ClipboardItemPtr>& items, const ClipboardItem& item)
{
    const bool image = item.type == ClipboardItemType::image;
    const std::optional<QString> text = image ? std::nullopt : textOf(item);
    // Without this exit, two empty optionals would compare equal below, and an item without text
    // would match another one.
    if (!image && !text)
        return -1;
    for (int i = 0; i < items.size(); ++i) {
        const ClipboardItemPtr& candidate = items[i];
        if (!candidate || candidate->type != item.type)
            continue;
        if (image ? candidate->id == item.id : textOf(*candidate) == text)
            return i;
    }
    return -1;
}

QString ClipboardPasteBack::favoriteToggleLogLine(int row, const ClipboardItem& item)
{
    // An image's content would be read from its file only to be ignored.
    const auto text = item.type == ClipboardItemType::image ? std::nullopt : textOf(item);
    QString line = QStringLiteral("Toggling favorite for item at row %1: %2").arg(row).arg(rawValue(item.type));
    // QString::size() counts UTF-16 units, so an emoji outside the basic plane counts as 2.
    if (text)
        line += QStringLiteral(", %1 characters").arg(text->size());
    return line;
}

QString ClipboardPasteBack::combinedLogLine(int selectedRowCount)
{
    return QStringLiteral("Combined %1 items into clipboard").arg(selectedRowCount);
}
