/*
 * Hands the voice, helper and notes calls of a plug-in bridge to their namespaces, each with a
 * completion that sends the outcome back under the call's id.
 */
#include "PluginBridge.h"

#include "Bridge/HelperNamespace.h"
#include "Bridge/NotesNamespace.h"
#include "Bridge/VoiceNamespace.h"

namespace {

// The namespaces answer synchronously, while the bridge is in the call.
PluginBridge::Completion answering(PluginBridge* bridge, const QString& id)
{
    // Captures the bridge as a raw pointer, so the completion must not be kept or called after the
    // bridge is gone.
    return [bridge, id](std::optional<QString> error, std::optional<QJsonValue> result) {
        bridge->sendResponse(id, error, result);
    };
}

} // namespace

void PluginBridge::handleVoiceCall(const QString& id, const QString& method, const QJsonObject& args)
{
    VoiceNamespace(*this).handle(method, args, answering(this, id));
}

void PluginBridge::handleHelperCall(const QString& id, const QString& method, const QJsonObject& args)
{
    HelperNamespace::handle(method, args, answering(this, id));
}

void PluginBridge::handleNotesCall(const QString& id, const QString& method, const QJsonObject& args)
{
    NotesNamespace(*this).handle(method, args, answering(this, id));
}
