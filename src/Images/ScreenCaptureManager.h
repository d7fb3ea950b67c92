#pragma once

// Region capture across all screens; started by the screenshot hot key.
class ScreenCaptureManager {
public:
    static ScreenCaptureManager& shared();

    void startCapture();

private:
    ScreenCaptureManager() = default;
};
