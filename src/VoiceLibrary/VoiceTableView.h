#pragma once

#include "ClipboardView/FavoritesTableView.h"

#include <QPointer>
#include <functional>

// The Voice tab's list: the clipboard list's view (rows of 56 painted by
// VoiceCellView, several selectable, the hovered row tracked) whose Space
// key toggles the selected recording's favourite through the page.
class VoiceTableView : public FavoritesTableView {
    Q_OBJECT
public:
    explicit VoiceTableView(QWidget* parent = nullptr);

    // The page; Space reaches handleSpacebarToggle only while it exists.
    // Space is swallowed either way.
    QPointer<QObject> voiceViewController;
    std::function<void()> handleSpacebarToggle;
};
