/*
 * Picks the process-wide hot key center: the installed one, else a function-local X11 one.
 */
#include "HotKeyCenter.h"

#include "X11HotKeyCenter.h"

namespace {
HotKeyCenter* installed = nullptr;
} // namespace

HotKeyCenter& HotKeyCenter::shared()
{
    static X11HotKeyCenter x11;
    return installed ? *installed : x11;
}

void HotKeyCenter::install(HotKeyCenter* center)
{
    installed = center;
}
