/*
 * Routes calls by namespace to their handlers. handleRPC serves callers that bring a completion:
 * it checks access, files the completion under a generated id and lets routeCall pick the handler,
 * which answers by that id. Through plugins.call a plug-in reaches a data namespace, files, or a
 * function exported by another plug-in's page, after a second check on the inner target. Handlers
 * run on the calling bridge, so the answer goes back through it even when another page did the
 * work.
 */
#include "PluginBridge.h"

#include "Bridge/ExportCall.h"
#include "Bridge/PluginList.h"
#include "Bridge/SettingsNamespace.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Plugins/PluginManager.h"

namespace {

// The namespaces both a headless call and plugins.call reach; false for
// any other.
bool routeToDataNamespace(PluginBridge& bridge, const QString& nameSpace, const QString& id, const QString& method,
                          const QJsonObject& args)
{
    // True says only that a handler has taken the call and now owes the answer; on false nothing
    // was sent, and the caller must answer or route further.
    if (nameSpace == u"clipboard")
        bridge.handleClipboardCall(id, method, args);
    else if (nameSpace == u"images")
        bridge.handleImagesCall(id, method, args);
    else if (nameSpace == u"voice")
        bridge.handleVoiceCall(id, method, args);
    else if (nameSpace == u"notes")
        bridge.handleNotesCall(id, method, args);
    else if (nameSpace == u"settings")
        bridge.handleSettingsRPC(id, method, args);
    else
        return false;
    return true;
}

} // namespace

void PluginBridge::handleRPC(const QString& nameSpace, const QString& method, const QJsonObject& args,
                             const Completion& completion)
{
    // Captures copies of all the arguments, so it can run after this call has returned. It starts
    // from the top, so a repeated call goes through the access check again.
    const auto again = [nameSpace, method, args, completion](PluginBridge& bridge) {
        bridge.handleRPC(nameSpace, method, args, completion);
    };
    if (deferredForMove(again))
        return;
    const QString target = scopeTarget(nameSpace);
    // The events namespace checks each channel itself.
    const ScopeMode mode = nameSpace == u"events" ? ScopeMode::read : modeOf(method);
    if (!checkAccess(target, mode)) {
        // A check that met a move begun meanwhile read no grants.
        if (deferredForMove(again))
            return;
        completion(permissionDeniedMessage(target, mode), std::nullopt);
        return;
    }
    // The counter is raised before use: at 6, the next id is "_rpc_7".
    const QString id = QStringLiteral("_rpc_") + QString::number(++m_rpcIdCounter);
    // Filed before routing because a handler may answer before routeCall returns, as plugins.list
    // does.
    m_rpcCallbacks.insert(id, completion);

    if (routeCall(nameSpace, id, method, args, false))
        return;
    // No handler took the id, so nothing would answer by it: the entry is removed and the
    // completion is called directly.
    m_rpcCallbacks.remove(id);
    completion(QStringLiteral("Unknown namespace: ") + nameSpace, std::nullopt);
}

bool PluginBridge::routeCall(const QString& nameSpace, const QString& id, const QString& method,
                             const QJsonObject& args, bool fromPage)
{
    // For a page's call, notes is the only data namespace served here; "clipboard" with fromPage
    // true returns false and is left to the caller. A headless call reaches all of them.
    if (nameSpace == u"plugins")
        handlePluginsCall(id, method, args);
    else if (nameSpace == u"helper")
        handleHelperCall(id, method, args);
    else if (nameSpace == u"claude")
        handleClaudeCall(id, method, args);
    else if (nameSpace == u"events")
        handleEventsCall(id, method, args);
    else if (nameSpace == u"agents")
        handleAgentsCall(id, method, args);
    else if (nameSpace == u"files")
        handleFilesRPC(id, method, args);
    else if (nameSpace == u"video")
        handleVideoCall(id, method, args);
    else if (nameSpace == u"notes" || !fromPage)
        return routeToDataNamespace(*this, nameSpace, id, method, args);
    else
        return false;
    return true;
}

void PluginBridge::handlePluginsCall(const QString& id, const QString& method, const QJsonObject& args)
{
    if (method == u"list") {
        sendResponse(id, std::nullopt, PluginList::list(PluginManager::shared().installedManifests()));
        return;
    }
    if (method != u"call") {
        sendResponse(id, QStringLiteral("Unknown plugins method: ") + method, std::nullopt);
        return;
    }
    const QJsonValue pluginIdValue = args.value(QStringLiteral("pluginId"));
    const QJsonValue methodValue = args.value(QStringLiteral("method"));
    if (!pluginIdValue.isString() || !methodValue.isString()) {
        sendResponse(id, QStringLiteral("Missing pluginId or method"), std::nullopt);
        return;
    }
    const QString pluginId = pluginIdValue.toString();
    const QString innerMethod = methodValue.toString();
    // A missing or non-object callArgs becomes an empty object, so the call goes ahead without
    // arguments.
    const QJsonObject callArgs = args.value(QStringLiteral("callArgs")).toObject();

    // The check is on the inner namespace and method, since the outer call names only "plugins"
    // and says nothing about what is reached through it.
    const QString target = scopeTarget(pluginId);
    const ScopeMode mode = modeOf(innerMethod);
    if (!checkAccess(target, mode)) {
        sendResponse(id, permissionDeniedMessage(target, mode), std::nullopt);
        return;
    }
    // A second gate after the general one: both must pass before anything is routed.
    if (const std::optional<QString> denial = claudeMethodDenial(pluginId, innerMethod)) {
        sendResponse(id, denial, std::nullopt);
        return;
    }
    LOG(QStringLiteral("[PluginBridge] RPC routing to: ") + pluginId + u'.' + innerMethod);
    // Data namespaces and files are matched before exports, so a plug-in with an id such as
    // "notes" cannot be reached through its exports here. Other names, "video" for example, are
    // looked up as plug-in ids.
    if (routeToDataNamespace(*this, pluginId, id, innerMethod, callArgs))
        return;
    if (pluginId == u"files") {
        LOG(QStringLiteral("[PluginBridge] Routing to handleFilesRPC for method: ") + innerMethod);
        handleFilesRPC(id, innerMethod, callArgs);
    } else
        callPluginExportInPage(id, pluginId, innerMethod, callArgs);
}

void PluginBridge::callPluginExportInPage(const QString& id, const QString& pluginId, const QString& method,
                                          const QJsonObject& args)
{
    const std::optional<PluginManifest> manifest = PluginManager::shared().manifest(pluginId);
    // An unknown plug-in and a manifest without exports both give an empty list, so either ends in
    // the "not exported" answer before a bridge is looked up.
    const QStringList exports = manifest ? manifest->exports.value_or(QStringList()) : QStringList();
    if (!exports.contains(method)) {
        sendResponse(id, QStringLiteral("Method '") + method + QStringLiteral("' not exported by ") + pluginId,
                     std::nullopt);
        return;
    }
    const std::shared_ptr<PluginBridge> target = registeredBridge(pluginId);
    if (!target) {
        sendResponse(id, QStringLiteral("Plugin not found or not loaded: ") + pluginId, std::nullopt);
        return;
    }
    if (!target->m_webView) {
        sendResponse(id, QStringLiteral("Plugin WebView not available: ") + pluginId, std::nullopt);
        return;
    }
    const QString expression = ExportCall::expression(method, args);
    const std::weak_ptr<PluginBridge> caller = weak_from_this();
    const std::weak_ptr<PluginBridge> weakTarget = target;
    // Both bridges are held weakly while the work waits in the main queue, so either may go away
    // in the meantime.
    Dispatch::mainAsync([caller, weakTarget, id, pluginId, expression] {
        const std::shared_ptr<PluginBridge> target = weakTarget.lock();
        auto answer = [caller, id](const QJsonValue& settled, const std::optional<QString>& failure) {
            // The calling bridge is not kept alive for its answer.
            if (const std::shared_ptr<PluginBridge> bridge = caller.lock()) {
                const CallReply reply = ExportCall::reply(settled, failure);
                bridge->sendResponse(id, reply.error, reply.result);
            }
        };
        // Checked again because the page seen above may have closed while this was queued; the
        // caller still gets an error in place of silence.
        if (!target || !target->m_webView) {
            answer(QJsonValue(), QStringLiteral("the page of ") + pluginId + QStringLiteral(" was closed"));
            return;
        }
        target->m_webView->evaluateSettled(expression, answer);
    });
}

void PluginBridge::handleSettingsRPC(const QString& id, const QString& method, const QJsonObject& args)
{
    // Uses this bridge's own plug-in id, so settings reached through plugins.call are handled
    // under the caller's id. The reply is returned directly, so the answer is sent before this
    // method ends.
    const CallReply reply = SettingsNamespace(m_pluginId, m_catalogueCopyWhenMade).handle(method, args);
    sendResponse(id, reply.error, reply.result);
}
