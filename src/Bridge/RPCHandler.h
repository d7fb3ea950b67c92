#pragma once

#include "Bridge/PluginBridge.h"
#include "Sync/SyncApplication.h"
#include "Sync/SyncService.h"

#include <QJsonObject>
#include <QString>

// The handler of the remote calls that the user's other devices address to
// the assistant plug-in ("claude") or to another installed plug-in's
// exports. One per process, made when the engine accepts its first call.
class RPCHandler {
public:
    using RPCResult = SyncService::RPCResult;
    using Reply = SyncApplication::RPCReply;

    static RPCHandler& shared();

    // The assistant's namespace. Its own methods are not built yet, so every
    // method goes to the device proxy's "claude" namespace, whose answer is
    // passed on as it comes.
    void handle(const QString& requestId, const QString& method, const QJsonObject& args, const Reply& reply);

    // A function that an installed plug-in lists among its exports, run
    // through the device proxy's "plugins" namespace. An id that names no
    // installed plug-in, or a method it does not export, is answered with an
    // error here.
    void callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                          const Reply& reply);

    // A bridge completion, which hands over (error, result), that answers
    // through a reply closure, which takes (result, error).
    static PluginBridge::Completion replyingTo(Reply reply);

private:
    RPCHandler() = default;
};
