#include "ScreenCaptureManager.h"

ScreenCaptureManager& ScreenCaptureManager::shared()
{
    static ScreenCaptureManager manager;
    return manager;
}

void ScreenCaptureManager::startCapture() {}
