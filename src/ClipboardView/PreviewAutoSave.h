#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QObject>
#include <QTimer>
#include <functional>

// The pending save of the preview's edits, bound to the item it was
// scheduled for: every keystroke pushes it `intervalMs` further, and a
// selection change flushes it to that same item first, so an edit can never
// land in the item selected next.
class PreviewAutoSave : public QObject {
    Q_OBJECT
public:
    explicit PreviewAutoSave(QObject* parent = nullptr);

    // Called with the bound item when the save is due or flushed.
    std::function<void(const ClipboardItemPtr&)> save;

    // (Re)starts the wait for `item`. A pending save for another item is
    // flushed first.
    void schedule(const ClipboardItemPtr& item);
    // Runs the pending save now; nothing when none is pending.
    void flush();
    // Drops the pending save.
    void cancel();
    bool isPending() const { return m_pending != nullptr; }
    ClipboardItemPtr pendingItem() const { return m_pending; }
    // After a save the manager may have put a new instance with the same id
    // in place; a pending save moves to it.
    void rebind(const ClipboardItemPtr& item);

    static constexpr int defaultIntervalMs = 500;
    // Shortened by tests.
    int intervalMs = defaultIntervalMs;

private:
    QTimer m_timer;
    ClipboardItemPtr m_pending;
};
