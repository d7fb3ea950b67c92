#include "RPCHandler.h"

#include "Plugins/PluginManager.h"

RPCHandler& RPCHandler::shared()
{
    static auto* instance = new RPCHandler;
    return *instance;
}

PluginBridge::Completion RPCHandler::replyingTo(Reply reply)
{
    return [reply = std::move(reply)](std::optional<QString> error, std::optional<QJsonValue> result) {
        reply(std::move(result), std::move(error));
    };
}

void RPCHandler::handle(const QString& /*requestId*/, const QString& method, const QJsonObject& args,
                        const Reply& reply)
{
    PluginBridge::deviceProxy()->handleRPC(QStringLiteral("claude"), method, args, replyingTo(reply));
}

void RPCHandler::callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                                  const Reply& reply)
{
    const std::optional<PluginManifest> manifest = PluginManager::shared().manifest(pluginId);
    if (!manifest) {
        reply(std::nullopt, QStringLiteral("Plugin '") + pluginId + QStringLiteral("' not found"));
        return;
    }
    if (!manifest->exports.value_or(QStringList()).contains(method)) {
        reply(std::nullopt, QStringLiteral("Method '") + method + QStringLiteral("' not exported by plugin '")
                                + pluginId + u'\'');
        return;
    }
    const QJsonObject callArgs{{QStringLiteral("pluginId"), pluginId},
                               {QStringLiteral("method"), method},
                               {QStringLiteral("callArgs"), args}};
    PluginBridge::deviceProxy()->handleRPC(QStringLiteral("plugins"), QStringLiteral("call"), callArgs,
                                           replyingTo(reply));
}
