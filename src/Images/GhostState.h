#pragma once

#include <QPointF>

// How the ghost overlay of one image is shown.
struct GhostState {
    double opacity = 0.5;
    double scale = 1.0;
    bool locked = false;
    bool clickThrough = false;
    QPointF origin;
};
