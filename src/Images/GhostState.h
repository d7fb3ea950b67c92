#pragma once

#include <QPointF>
#include <optional>

// How the ghost overlay of one image is shown.
struct GhostState {
    // Alpha of the ghost image, 0.05 to 1.0.
    double opacity = 0.5;
    // Display size as a multiple of the image's pixel size, 0.1 to 4.0.
    double scale = 1.0;
    // The ghost cannot be dragged or nudged.
    bool locked = false;
    // The ghost panel lets the mouse through; never stored.
    bool clickThrough = false;
    // Top-left corner of the ghost panel in global coordinates; absent until
    // the ghost has been moved.
    std::optional<QPointF> origin;
};
