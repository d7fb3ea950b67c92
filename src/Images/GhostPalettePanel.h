#pragma once

#include <QWidget>
#include <functional>

class QKeyEvent;

// The ghost's control strip. Unlike the ghost it can take the keyboard; the
// keys typed while it has it go to `onKeyDown` first, before the focused
// control, and only those: keys typed into other windows never reach it.
class GhostPalettePanel : public QWidget {
    Q_OBJECT
public:
    GhostPalettePanel();

    // True consumes the key.
    std::function<bool(QKeyEvent* event)> onKeyDown;

    // Shows the palette's keys to `onKeyDown`, whichever of its controls
    // has the focus; call once its controls are in place.
    void watchKeys();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
