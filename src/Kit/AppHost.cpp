/*
 * Keeps one plain pointer to the running host, which that host's destructor clears again.
 */
#include "AppHost.h"

namespace {
AppHost* installedHost = nullptr;
}

AppHost::~AppHost()
{
    if (installedHost == this)
        installedHost = nullptr;
}

AppHost* AppHost::current()
{
    return installedHost;
}

void AppHost::install(AppHost* host)
{
    installedHost = host;
}

bool AppHost::isAppStoreBuild()
{
    return false;
}
