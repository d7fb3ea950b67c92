#include "PluginBridge.h"

void PluginBridge::deliverEvent(const QString& channel, const QJsonObject& event)
{
    Q_UNUSED(channel);
    Q_UNUSED(event);
}

void PluginBridge::handleEventsCall(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("Unknown events method: ") + method, std::nullopt);
}

std::optional<QString> PluginBridge::eventAccessDenial(const QString& channel, ScopeMode mode)
{
    if (canAccessChannel(channel, mode))
        return std::nullopt;
    return permissionDeniedMessage(channel, mode);
}
