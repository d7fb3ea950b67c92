// The page's keys: the local key monitor, Space, paste-back.

#include "ClipboardView/ClipboardViewController.h"

void ClipboardViewController::installKeyMonitor()
{
}
