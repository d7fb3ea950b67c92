// Row actions, sharing and saving.

#include "ClipboardView/ClipboardViewController.h"

void ClipboardViewController::toolbarShareClicked()
{
}
