#pragma once

#include "Platform/AlertPresenter.h"

#include <QStringList>

// Tells the user, once, which plug-ins lost the access the user allowed
// them: the application stopped after such a plug-in was in place and
// before its access was recorded, and the launch that settled it kept it
// with none (PluginManager). Its calls are refused meanwhile, which alone
// would not say why.
class PluginAccessLostAlert {
public:
    PluginAccessLostAlert() = delete;

    static AlertPresenter::Alert alert(const QStringList& names);
    // Shows the alert when a launch recorded such plug-ins and no earlier
    // call told of them. Main thread.
    static void showIfNeeded();
};
