// The preview follows the selection; edits and locks go through the pane.

#include "ClipboardView/ClipboardViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "ClipboardView/ClipboardPreviewPane.h"

void ClipboardViewController::updatePreview()
{
    previewPane->showItem(itemAtRow(selectedRow()));
}

void ClipboardViewController::saveEdits()
{
    previewPane->saveEdits();
}

void ClipboardViewController::showPasswordOverlayForRow(int row, PasswordFlow::Action action)
{
    // The overlay gets the item of the given row, which need not be the selected one; a row that
    // yields no item opens nothing.
    if (const ClipboardItemPtr item = itemAtRow(row))
        previewPane->showPasswordOverlay(action, item);
}

bool ClipboardViewController::passwordOverlayIsShown() const
{
    // The pane's overlay pointer doubles as the shown flag.
    return previewPane->passwordOverlay() != nullptr;
}
