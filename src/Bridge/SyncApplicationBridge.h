#pragma once

#include "Sync/SyncApplication.h"

// The sync engine's view of the plug-ins and the script bridge: installed
// at launch with SyncService::setApplication.
class SyncApplicationBridge : public SyncApplication {
public:
    static SyncApplicationBridge& shared();

    QStringList installedPluginIds() const override;

    void prepareRemoteCalls() override;
    void callAssistant(const QString& callId, const QString& method, const QJsonObject& args,
                       RPCReply reply) override;
    void callDeviceProxy(const QString& nameSpace, const QString& method, const QJsonObject& args,
                         RPCReply reply) override;
    void callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                          RPCReply reply) override;
};
