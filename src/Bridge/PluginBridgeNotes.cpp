#include "PluginBridge.h"

// Until the voice, helper and notes namespaces are built.

void PluginBridge::handleVoiceCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: voice"), std::nullopt);
}

void PluginBridge::handleHelperCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: helper"), std::nullopt);
}

void PluginBridge::handleNotesCall(const QString& id, const QString& /*method*/, const QJsonObject& /*args*/)
{
    sendResponse(id, QStringLiteral("Unknown namespace: notes"), std::nullopt);
}
