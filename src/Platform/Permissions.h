#pragma once

// Grants the other platform asks the user for. X11 needs no grant for
// synthetic input, so accessibility trust is whether it can be posted.
class Permissions {
public:
    static bool isAccessibilityTrusted();
};
