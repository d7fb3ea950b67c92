// The preview of the selected item, its name field and the auto-save.

#include "ClipboardView/ClipboardViewController.h"

void ClipboardViewController::updatePreview()
{
}

void ClipboardViewController::nameTextChanged()
{
}

void ClipboardViewController::previewTextChanged()
{
}

void ClipboardViewController::saveEdits()
{
}

void ClipboardViewController::showPasswordOverlayForRow(int, const QString&)
{
}
