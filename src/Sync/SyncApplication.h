#pragma once

#include <QStringList>

// What the sync engine reaches of the subsystems above it (plug-ins, the
// script bridge, remote calls). The launch installs the real one; tests
// install a recording one. Every operation has a harmless default.
class SyncApplication {
public:
    virtual ~SyncApplication() = default;

    // The ids of the installed plug-ins, in list order.
    virtual QStringList installedPluginIds() const { return {}; }
};
