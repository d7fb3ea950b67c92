#pragma once

#include "Bridge/PluginBridge.h"

#include <QJsonObject>
#include <QString>

// The plug-in API's line to the companion helper: `send` passes a text
// message over the helper link, `isConnected` reports the link. Free to
// every caller. Main thread (the link lives there).
class HelperNamespace {
public:
    static void handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply);
};
