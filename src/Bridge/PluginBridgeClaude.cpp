#include "PluginBridge.h"

#include "Bridge/ClaudeNamespace.h"

void PluginBridge::handleClaudeCall(const QString& id, const QString& method, const QJsonObject& args)
{
    // Dictation ("startDictation", "stopDictation") is routed from there to
    // handleDictationCall, after the namespace's access check.
    ClaudeNamespace(shared_from_this()).handle(id, method, args);
}
