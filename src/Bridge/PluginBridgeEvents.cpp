#include "PluginBridge.h"

#include "Bridge/EventDelivery.h"
#include "Bridge/EventsNamespace.h"
#include "Platform/Dispatch.h"

void PluginBridge::deliverEvent(const QString& channel, const QJsonObject& event)
{
    // Subscriptions are main-thread state; a delivery from elsewhere keeps
    // its place in the main queue.
    if (!Dispatch::isMainThread()) {
        Dispatch::mainAsync([channel, event] { deliverEvent(channel, event); });
        return;
    }
    EventDelivery delivery(channel, event);
    for (const std::shared_ptr<PluginBridge>& bridge : registeredBridges()) {
        // The patterns first: they cost no lock, and most bridges have none
        // for the channel. The same gate as every read of the channel: free
        // names, the own namespace, grants, the assistant's dial.
        const QStringList patterns = delivery.matchingPatterns(bridge->m_eventSubscriptions);
        if (patterns.isEmpty() || !bridge->canReadChannel(channel))
            continue;
        for (const QString& pattern : patterns)
            bridge->evaluateScript(delivery.script(pattern));
    }
}

void PluginBridge::handleEventsCall(const QString& id, const QString& method, const QJsonObject& args)
{
    EventsNamespace(*this, m_eventSubscriptions)
        .handle(method, args, [this, id](std::optional<QString> error, std::optional<QJsonValue> result) {
            sendResponse(id, error, result);
        });
}

std::optional<QString> PluginBridge::eventAccessDenial(const QString& channel, ScopeMode mode)
{
    if (canAccessChannel(channel, mode))
        return std::nullopt;
    return permissionDeniedMessage(channel, mode);
}
