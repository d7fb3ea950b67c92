#pragma once

#include "GhostState.h"

#include <QPointer>
#include <QWidget>

// The translucent overlay of a screenshot. Only its state and the panel it
// would show are here so far; nothing opens the panel yet.
class GhostOverlayController {
public:
    static GhostOverlayController& shared();

    // The open overlay panel, or none.
    QPointer<QWidget> imagePanel;
    GhostState state;

    // Applies `state` to the open panel.
    void apply();

private:
    GhostOverlayController() = default;
};
