#pragma once

// The clipboard manager set-up of the clipboard view tests, with the items
// they start from: texts, stored images and texts with a password.

#include "../Clipboard/ClipboardManagerFixture.h"

class ClipboardViewFixture : public ClipboardManagerFixture {
public:
    std::unique_ptr<ClipboardManager> m_manager;

    ClipboardItemPtr addText(const QString& text)
    {
        m_manager->addItem(text, ClipboardItemType::text);
        clock->advance(1000);
        settle(*m_manager);
        return m_manager->historySnapshot().front();
    }

    ClipboardItemPtr addImage(const QImage& image)
    {
        m_manager->addItem(image, ClipboardItemType::image);
        clock->advance(1000);
        settle(*m_manager);
        // As after a relaunch: the item stands for its stored file.
        m_manager->loadFromDatabase();
        return m_manager->historySnapshot().front();
    }

    // The manager's present instance of the item.
    ClipboardItemPtr current(const QUuid& id)
    {
        for (const ClipboardItemPtr& item : m_manager->historySnapshot()) {
            if (item->id == id)
                return item;
        }
        return nullptr;
    }

    // What the store holds, read back as a relaunch would.
    ClipboardItemPtr storedItem(const QUuid& id)
    {
        m_manager->drainWrites();
        m_manager->loadFromDatabase();
        return current(id);
    }

    // An item with a password, locked again as after a relaunch; null when
    // the password could not be stored.
    ClipboardItemPtr lockedText(const QString& text, const QString& password)
    {
        const ClipboardItemPtr item = addText(text);
        if (!m_manager->setPassword(item->id, password))
            return nullptr;
        m_manager->relockItem(item->id);
        m_manager->loadFromDatabase();
        return current(item->id);
    }
};
