#pragma once

class QWidget;

// Numeric window levels as the application speaks them (normal 0, floating 3,
// the maximum for the main window), kept per window and mapped to what an
// X11 window manager offers: normal is an ordinary window; floating and above
// keep the window above others (stay-on-top, _NET_WM_STATE_ABOVE). Tests
// install a recording stand-in.
class WindowLevel {
public:
    static constexpr int normal = 0;
    static constexpr int floating = 3;
    // The highest level the window server has; the shown main window's.
    static constexpr int maximum = 2147483631;

    virtual ~WindowLevel() = default;

    // The level last set for the window; normal when none was set.
    virtual int level(const QWidget* window) const = 0;
    virtual void setLevel(QWidget* window, int level) = 0;
    // Shows the window on every workspace (_NET_WM_STATE_STICKY).
    virtual void setOnAllWorkspaces(QWidget* window, bool on) = 0;

    // The installed stand-in, else the X11 one.
    static WindowLevel& shared();
    // Tests; nullptr puts the X11 one back. Not owned.
    static void install(WindowLevel* windowLevel);
};
