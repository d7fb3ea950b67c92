#include "PluginBridge.h"

void PluginBridge::handleVideoCall(const QString& id, const QString& method, const QJsonObject& args)
{
    Q_UNUSED(args);
    sendResponse(id, QStringLiteral("Unknown method: video.") + method, std::nullopt);
}
