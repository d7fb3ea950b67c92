#pragma once

// The clipboard history's texts as the database holds them, once every
// pending write has landed.

#include "Clipboard/ClipboardManager.h"

#include <QStringList>

inline QStringList allHistoryTexts()
{
    ClipboardManager::shared().drainWrites();
    ClipboardManager::shared().loadFromDatabase();
    QStringList texts;
    for (const ClipboardItemPtr& item : ClipboardManager::shared().allItemsSnapshot())
        texts << item->content().toString();
    return texts;
}
