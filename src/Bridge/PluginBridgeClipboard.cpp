/*
 * Serves the clipboard and images namespaces. Each call gets its own NamespaceCall, which ties the
 * bridge, the shared history, the database pool and a reply function to one call id, and a
 * temporary namespace object then handles the method.
 */
#include "PluginBridge.h"

#include "Bridge/ClipboardNamespace.h"
#include "Bridge/ImagesNamespace.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"

namespace {

// The call `id` of this bridge on the application's history and store,
// answered through the bridge's reply path while the bridge lives.
NamespaceCall namespaceCall(PluginBridge& bridge, const QString& id)
{
    // Needs a bridge already owned by a shared_ptr; on any other, shared_from_this throws.
    const std::shared_ptr<PluginBridge> self = bridge.shared_from_this();
    // The reply captures a weak pointer, so holding on to the reply function does not itself keep
    // the bridge alive.
    return NamespaceCall(self, ClipboardManager::shared(), DatabaseManager::shared().dbPool(),
                         [weak = std::weak_ptr<PluginBridge>(self), id](std::optional<QString> error,
                                                                        std::optional<QJsonValue> result) {
                             if (const auto caller = weak.lock())
                                 caller->sendResponse(id, error, result);
                         });
}

} // namespace

void PluginBridge::handleClipboardCall(const QString& id, const QString& method, const QJsonObject& args)
{
    ClipboardNamespace(namespaceCall(*this, id)).handle(method, args);
}

void PluginBridge::handleImagesCall(const QString& id, const QString& method, const QJsonObject& args)
{
    ImagesNamespace(namespaceCall(*this, id)).handle(method, args);
}
