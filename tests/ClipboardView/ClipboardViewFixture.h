#pragma once

// The Clipboard page in tests: a real ClipboardViewController over a real
// ClipboardManager on a new, migrated SQLite file and the in-memory
// pasteboard, with its debounces shortened and helpers that wait for the
// manager's and the store's background work.

#include "../Clipboard/ClipboardManagerFixture.h"
#include "ClipboardView/ClipboardViewController.h"
#include "MainWindow/Debouncer.h"

#include <QTest>

class ClipboardViewFixture : public ClipboardManagerFixture {
public:
    std::unique_ptr<ClipboardManager> manager;
    std::unique_ptr<ClipboardViewController> page;

    void startPage()
    {
        startTest();
        manager = makeManager();
    }

    // The page, made after the items a test stored first; shown at the
    // size of a small main window when `show` is set.
    ClipboardViewController& makePage(bool show = true)
    {
        page = std::make_unique<ClipboardViewController>(*manager, *pool);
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
        if (manager)
            settle(*manager);
        manager.reset();
        endTest();
    }

    // Adds texts (the last one newest), each a second after the one before.
    void addTexts(const QStringList& texts)
    {
        for (const QString& text : texts) {
            manager->addItem(text, ClipboardItemType::text);
            clock->advance(1000);
        }
        settle(*manager);
    }

    // Lets the store's observation deliver and the page's debounced reload run.
    void settlePage()
    {
        settle(*manager);
        pool->drainObservations();
        TestEnvironment::drainMainQueue(50);
        QTest::qWait(5);
        TestEnvironment::drainMainQueue(50);
    }
};
