#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QString>
#include <optional>

// What the preview pane shows for an item and what a save of its edits
// writes. Pure: no widgets, no manager, so every case is testable alone.
class ClipboardPreviewState {
public:
    enum class Kind {
        nothing,      // no row selected
        locked,       // has a password and is not unlocked: empty, read-only, the unlock overlay
        image,        // an image whose picture is there (held, or its file exists)
        missingImage, // an image item whose file is gone
        text,         // text, link or rich text: editable
    };

    struct Content {
        Kind kind = Kind::nothing;
        // The text view's string; for `image` the pane keeps what it had.
        QString text;
        bool editable = false;
    };

    // The preview of `item` (null for no selection); `isUnlocked` is the
    // manager's answer for its id.
    static Content contentFor(const ClipboardItemPtr& item, bool isUnlocked);

    struct SaveAction {
        // true: rename only; false: new text (and name) through updateItemContent.
        bool renameOnly = true;
        // Absent removes the name.
        std::optional<QString> name;
        // The new text when !renameOnly.
        QString text;
    };

    // The save of the edits shown for `item`: the name field's string is
    // trimmed, the preview text is not. A text equal to `originalText` is a
    // rename; so is any save of an item whose text the preview does not hold
    // (an image, a locked item), whatever the text view has in it.
    static SaveAction saveActionFor(const ClipboardItem& item, bool isUnlocked, const QString& nameFieldText,
                                    const QString& previewText, const QString& originalText);

    // The divider between the list and the preview: the list keeps at least
    // `minimumListWidth`, the preview at least `minimumPreviewWidth` (on a
    // QSplitter: those minimum widths on the two panes, neither collapsible).
    static int constrainedDividerPosition(int position, int splitWidth);

    static constexpr int minimumListWidth = 300;
    static constexpr int minimumPreviewWidth = 200;
    static constexpr int initialDividerPosition = 600;

    static QString missingImageText();
    static QString namePlaceholder(bool hasSelection);
};
