#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QListView>
#include <functional>

class ClipboardManager;

// What the Screenshots tab's grid and list share: two keys that act on the
// selected image and never reach the list's own handling.
// - Space, with or without modifiers: spacebarPressed() (the owner toggles
//   the favourite).
// - Ctrl (other modifiers allowed, Shift excepted: Ctrl+Shift+C is another
//   key) with C: copySelectedImage().
// Both are consumed also when no owner listens or nothing can be copied.
// Every other key, Ctrl with any other key included, is the list's.
class ImageItemsView : public QListView {
    Q_OBJECT
public:
    explicit ImageItemsView(ClipboardManager& manager, QWidget* parent = nullptr);

    // The owner's selected item (none when unset or nothing is selected).
    std::function<ClipboardItemPtr()> selectedImageItem;

    // Puts the selected item's image on the manager's pasteboard, noted so
    // that its poll does not take it for a new copy, and moves the item to
    // the top of the history. Nothing without an item or a readable image.
    void copySelectedImage();

    static bool isCopyKey(const QKeyEvent& event);

signals:
    void spacebarPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    ClipboardManager& m_manager;
};
