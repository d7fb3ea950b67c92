#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the sync engine reaches of the subsystems above it (plug-ins, the
// script bridge, remote calls). The launch installs the real one; tests
// install a recording one. Every operation has a harmless default.
class SyncApplication {
public:
    virtual ~SyncApplication() = default;

    // The ids of the installed plug-ins, in list order.
    virtual QStringList installedPluginIds() const { return {}; }

    // ---- Remote calls of the user's other devices ----
    // The answer to one call: a result (any JSON value) or nothing, and an
    // error text or nothing. A handler calls it once, on any thread,
    // possibly before the call that handed it over has returned.
    using RPCReply = std::function<void(std::optional<QJsonValue> result, std::optional<QString> error)>;

    // Readies the handler of remote calls; run for every call the engine
    // accepts, on the main thread.
    virtual void prepareRemoteCalls() {}
    // The targets a call is routed to, on the main thread. The defaults
    // leave the call unanswered, as a handler that never answers does.
    // The assistant's namespace.
    virtual void callAssistant(const QString& /*callId*/, const QString& /*method*/, const QJsonObject& /*args*/,
                               RPCReply /*reply*/)
    {
    }
    // A namespace of the application, on the bridge of the user's devices,
    // which passes every access check.
    virtual void callDeviceProxy(const QString& /*nameSpace*/, const QString& /*method*/,
                                 const QJsonObject& /*args*/, RPCReply /*reply*/)
    {
    }
    // A function that an installed plug-in exports.
    virtual void callPluginExport(const QString& /*pluginId*/, const QString& /*method*/,
                                  const QJsonObject& /*args*/, RPCReply /*reply*/)
    {
    }
};
