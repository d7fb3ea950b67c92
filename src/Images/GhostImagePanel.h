#pragma once

#include <QWidget>

// The floating window that shows the ghost: frameless, above other windows,
// on every desktop, and never taking the keyboard, so the window the user
// works in keeps it. Its palette is an ordinary managed window.
class GhostImagePanel : public QWidget {
    Q_OBJECT
public:
    // Translucent when a compositing manager runs; else the ghost paints
    // what lay beneath it itself.
    explicit GhostImagePanel(bool translucent);

    // Lets the mouse through to the windows beneath, or not. The native
    // window is made afresh for the change: it is shown again in place
    // without taking the keyboard.
    void setClickThrough(bool on);
    bool isClickThrough() const;
};
