#include "GhostOverlayController.h"

GhostOverlayController& GhostOverlayController::shared()
{
    static GhostOverlayController controller;
    return controller;
}

void GhostOverlayController::apply() {}

void GhostOverlayController::show(const QImage&, const QString&) {}
