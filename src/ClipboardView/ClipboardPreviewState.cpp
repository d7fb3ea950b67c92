/*
 * Turns an item and the caller's unlock answer into what the preview shows, and the edited fields
 * into what a save stores. It keeps no state, so both calls need the same unlock answer: then an
 * item whose text was withheld can only be renamed.
 */
#include "ClipboardView/ClipboardPreviewState.h"

#include <algorithm>

ClipboardPreviewState::Content ClipboardPreviewState::contentFor(const ClipboardItemPtr& item, bool isUnlocked)
{
    if (!item)
        return {Kind::nothing, QString(), false};
    // Comes before the type checks, so a locked image reveals neither its picture nor a missing
    // file.
    if (item->isLocked && !isUnlocked)
        return {Kind::locked, QString(), false};
    if (item->type == ClipboardItemType::image) {
        // Only whether the picture is there is decided here: decoding a large
        // file is the pane's work, off the main thread.
        const bool held = item->holdsImage() && !item->_content.value<QImage>().isNull();
        if (held || item->imageFilePath())
            return {Kind::image, QString(), false};
        return {Kind::missingImage, missingImageText(), false};
    }
    QString text = item->detailText();
    // If this is empty too, the item still counts as editable text.
    if (text.isEmpty())
        text = item->previewText();
    return {Kind::text, text, true};
}

ClipboardPreviewState::SaveAction ClipboardPreviewState::saveActionFor(const ClipboardItem& item, bool isUnlocked,
                                                                       const QString& nameFieldText,
                                                                       const QString& previewText,
                                                                       const QString& originalText)
{
    SaveAction action;
    const QString name = nameFieldText.trimmed();
    // A name of spaces alone stays absent.
    if (!name.isEmpty())
        action.name = name;
    // Without this test, the blank view of a locked item could overwrite its stored text.
    const bool holdsText = item.type != ClipboardItemType::image && (!item.isLocked || isUnlocked);
    if (holdsText && previewText != originalText) {
        action.renameOnly = false;
        action.text = previewText;
    }
    return action;
}

// At width 900, position 800 becomes 700; at width 400, any position gives 300, leaving the
// preview 100.
int ClipboardPreviewState::constrainedDividerPosition(int position, int splitWidth)
{
    // The lower limit wins when the split is too narrow for both.
    return std::max(minimumListWidth, std::min(position, splitWidth - minimumPreviewWidth));
}

QString ClipboardPreviewState::missingImageText()
{
    return QStringLiteral("📷 Image (Unable to display)");
}

QString ClipboardPreviewState::namePlaceholder(bool hasSelection)
{
    return hasSelection ? QStringLiteral("Enter name...") : QStringLiteral("No selection");
}
