#pragma once

#include "Images/ImageItemsView.h"

// The Screenshots tab's list: one row per image, several selectable at
// once; the current row is the one the owner acts on.
class ImageTableView : public ImageItemsView {
    Q_OBJECT
public:
    explicit ImageTableView(ClipboardManager& manager, QWidget* parent = nullptr);
};
