#include "HelperNamespace.h"

#include "Bridge/CallArguments.h"
#include "HelperLink/HelperClient.h"

void HelperNamespace::handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply)
{
    if (method == u"send") {
        // The link drops the message while no socket runs; the caller is
        // told true either way.
        HelperClient::shared().send(CallArguments(args).string(QStringLiteral("text")).value_or(QString()));
        reply(std::nullopt, true);
        return;
    }
    if (method == u"isConnected") {
        reply(std::nullopt, HelperClient::shared().connected());
        return;
    }
    reply(QStringLiteral("Unknown method: helper.") + method, std::nullopt);
}
