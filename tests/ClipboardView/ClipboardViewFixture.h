#pragma once

// The clipboard manager set-up of the clipboard view tests, with the items
// they start from: texts, stored images and texts with a password; and the
// page itself, a real ClipboardViewController over that manager, with its
// debounces shortened.

#include "../Clipboard/ClipboardManagerFixture.h"
#include "ClipboardView/ClipboardViewController.h"
#include "Kit/Debouncer.h"

#include <QTest>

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
        if (!m_manager->setPassword(item->id, password).result())
            return nullptr;
        m_manager->relockItem(item->id);
        m_manager->loadFromDatabase();
        return current(item->id);
    }

    std::unique_ptr<ClipboardViewController> page;

    void startPage()
    {
        startTest();
        m_manager = makeManager();
    }

    // The page, made after the items a test stored first; shown at the
    // size of a small main window when `show` is set.
    ClipboardViewController& makePage(bool show = true)
    {
        page = std::make_unique<ClipboardViewController>(*m_manager, *pool);
        page->searchDebounceTimer->intervalMs = 1;
        page->observationDebounceTimer->intervalMs = 1;
        if (show) {
            page->resize(1000, 500);
            page->show();
            QTest::qWait(0);
        }
        return *page;
    }

    void endPage()
    {
        page.reset();
        if (m_manager)
            settle(*m_manager);
        m_manager.reset();
        endTest();
    }

    // Adds texts (the last one newest), each a second after the one before.
    void addTexts(const QStringList& texts)
    {
        for (const QString& text : texts)
            addText(text);
    }

    // Lets the store's observation deliver and the page's debounced reload run.
    void settlePage()
    {
        settle(*m_manager);
        pool->drainObservations();
        TestEnvironment::drainMainQueue(50);
        QTest::qWait(5);
        TestEnvironment::drainMainQueue(50);
    }
};
