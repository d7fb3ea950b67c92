/*
 * Passes the sync engine's calls on to the plug-in manager, the RPC handler and the device proxy
 * bridge. It keeps no state of its own, and answers travel back through the reply each call
 * brings.
 */
#include "SyncApplicationBridge.h"

#include "Bridge/PluginBridge.h"
#include "Bridge/RPCHandler.h"
#include "Plugins/PluginManager.h"

SyncApplicationBridge& SyncApplicationBridge::shared()
{
    // Allocated once and never deleted, so no destructor runs at exit while another thread may
    // still be calling in.
    static auto* instance = new SyncApplicationBridge;
    return *instance;
}

QStringList SyncApplicationBridge::installedPluginIds() const
{
    QStringList ids;
    for (const PluginManifest& manifest : PluginManager::shared().installedManifests())
        ids.append(manifest.id);
    return ids;
}

void SyncApplicationBridge::prepareRemoteCalls()
{
    // The reference is dropped: the call only reaches the shared handler ahead of the first remote
    // call.
    RPCHandler::shared();
}

void SyncApplicationBridge::callAssistant(const QString& callId, const QString& method, const QJsonObject& args,
                                          RPCReply reply)
{
    RPCHandler::shared().handle(callId, method, args, reply);
}

void SyncApplicationBridge::callDeviceProxy(const QString& nameSpace, const QString& method,
                                            const QJsonObject& args, RPCReply reply)
{
    // The bridge takes another form of completion than the handler does, so the reply is wrapped
    // here.
    PluginBridge::deviceProxy()->handleRPC(nameSpace, method, args, RPCHandler::replyingTo(std::move(reply)));
}

void SyncApplicationBridge::callPluginExport(const QString& pluginId, const QString& method,
                                             const QJsonObject& args, RPCReply reply)
{
    RPCHandler::shared().callPluginExport(pluginId, method, args, reply);
}
