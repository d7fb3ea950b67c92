#pragma once

#include "GhostState.h"

#include <QImage>
#include <QPointer>
#include <QString>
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
    // Floats `image` above other windows; `id` (an item's id as 36-character
    // text) keys the state kept for that image. Nothing opens yet.
    void show(const QImage& image, const QString& id);

private:
    GhostOverlayController() = default;
};
