#include "Workspace.h"

#include "Dispatch.h"
#include "X11Workspace.h"

namespace {
Workspace* installed = nullptr;
} // namespace

Workspace& Workspace::shared()
{
    // Made on the main thread, where its signal and the X events live; never
    // destroyed, it serves the whole process.
    static X11Workspace* const x11 = [] {
        X11Workspace* created = nullptr;
        Dispatch::mainSync([&created] { created = new X11Workspace; });
        return created;
    }();
    return installed ? *installed : *x11;
}

void Workspace::install(Workspace* workspace)
{
    installed = workspace;
}
