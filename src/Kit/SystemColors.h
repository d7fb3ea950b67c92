#pragma once

#include <QColor>

// The main window's palette: the light-appearance values of the named
// colours the window is drawn with, kept in one place so every widget of
// the window agrees.
class SystemColors {
public:
    static QColor windowBackground();
    static QColor label();           // primary text
    static QColor secondaryLabel();
    static QColor tertiaryLabel();
    static QColor separator();
    static QColor controlAccent();   // the accent of controls and selections
    static QColor systemBlue();
    static QColor systemGray();
    static QColor systemOrange();
    static QColor systemGreen();
    static QColor systemRed();
    static QColor textBackground();  // white
};
