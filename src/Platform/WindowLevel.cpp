#include "WindowLevel.h"

#include "X11WindowLevel.h"

namespace {
WindowLevel* installed = nullptr;
} // namespace

WindowLevel& WindowLevel::shared()
{
    // Never destroyed: windows may ask until the process ends.
    static X11WindowLevel* const x11 = new X11WindowLevel;
    return installed ? *installed : *x11;
}

void WindowLevel::install(WindowLevel* windowLevel)
{
    installed = windowLevel;
}
