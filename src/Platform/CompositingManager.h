#pragma once

// Whether a compositing manager runs on the X11 screen, that is whether
// windows with an alpha channel show what lies beneath them. Off X11 it
// answers false.
class CompositingManager {
public:
    static bool isRunning();
};
