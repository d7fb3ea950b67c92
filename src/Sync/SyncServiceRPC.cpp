/*
 * Answers calls that other devices make to this one over the web socket. A request, whether it
 * arrives live or is fetched as pending, ends in handleRPCRequest, which picks a target from the
 * plug-in id and hands it a reply closure. That closure takes the time, hops to the main thread
 * and sends one rpc_response under the request's id. Work that can outlive a call holds the
 * service through a QPointer and tests it on the main thread, so a result that lands after the
 * service is gone is dropped.
 */
#include "SyncService.h"

#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClient.h"
#include "SyncApplication.h"

#include <QPointer>
#include <QSet>

namespace {

// The application's own namespaces that a device may call on the device
// proxy; every other plug-in id but "claude" and "plugins" is a plug-in.
const QSet<QString>& deviceProxyNamespaces()
{
    static const QSet<QString> namespaces{QStringLiteral("clipboard"), QStringLiteral("images"),
                                          QStringLiteral("voice"),     QStringLiteral("notes"),
                                          QStringLiteral("settings"),  QStringLiteral("helper")};
    return namespaces;
}

// Rethrows the stored exception to get its type back. APIError is tried before std::exception so
// that its own description is used rather than what(). The pointer must not be null.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

// A message whose type is missing or not a string reads as an empty type and is logged and ignored
// like an unknown one.
void SyncService::webSocketDidReceiveRPC(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    LOG(QStringLiteral("SyncService: received RPC message type=") + type);
    if (type == QStringLiteral("rpc_request"))
        handleRPCRequest(message);
    else
        LOG(QStringLiteral("SyncService: ignoring RPC message type=") + type);
}

void SyncService::handleRPCRequest(const QJsonObject& request)
{
    // Kept as JSON values until their types are checked: toString() turns a missing or numeric
    // field into an empty string, which could not be told from one sent empty.
    const QJsonValue idValue = request.value(QStringLiteral("id"));
    const QJsonValue pluginValue = request.value(QStringLiteral("plugin_id"));
    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    if (!idValue.isString() || !pluginValue.isString() || !methodValue.isString()) {
        // The caller gets no answer and gives up on its side.
        LOG(QStringLiteral("SyncService: invalid rpc_request — missing id/plugin_id/method"));
        return;
    }
    const QString rpcId = idValue.toString();
    const QString pluginId = pluginValue.toString();
    const QString method = methodValue.toString();
    // Anything but an object counts as no arguments.
    const QJsonObject args = request.value(QStringLiteral("args")).toObject();
    const QString sourceDevice = request.value(QStringLiteral("source_device")).toString();
    LOG(QStringLiteral("SyncService: executing RPC ") + pluginId + u'.' + method + QStringLiteral(" (id=") + rpcId
        + u')');

    SyncApplication& app = application();
    app.prepareRemoteCalls();

    // The closure may be copied and called on any thread. Only its first
    // call answers: a second answer would reach the caller as the reply to
    // a call it already closed.
    QPointer<SyncService> self(this);
    // Shared, because each copy of the closure must see the same flag; a bool captured by value
    // would let every copy answer once.
    auto answered = std::make_shared<std::atomic_bool>(false);
    const auto now = rpcNow;
    const auto start = now();
    SyncApplication::RPCReply reply = [self, answered, now, start, rpcId, sourceDevice](
                                          std::optional<QJsonValue> result, std::optional<QString> error) {
        // exchange() returns the value it replaced: the first caller gets false and goes on, while
        // later or simultaneous ones get true and leave.
        if (answered->exchange(true))
            return;
        // Measured before the hop to the main thread, so waiting in that queue does not count as
        // time spent on the call.
        const qint64 durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
        Dispatch::mainAsync(
            [self, rpcId, sourceDevice, answer = RPCResult{std::move(result), std::move(error), durationMs}] {
                if (self)
                    self->sendRPCResponse(rpcId, sourceDevice, answer);
            });
    };

    // The reply is moved into the one branch taken, so a new branch must pass it on or call it, or
    // the caller waits in vain.
    if (pluginId == QStringLiteral("claude")) {
        app.callAssistant(rpcId, method, args, std::move(reply));
    } else if (deviceProxyNamespaces().contains(pluginId)) {
        app.callDeviceProxy(pluginId, method, args, std::move(reply));
    } else if (pluginId == QStringLiteral("plugins")) {
        // Of the plug-ins namespace a device may only list; calls into another
        // plug-in come addressed to that plug-in.
        if (method == QStringLiteral("list"))
            app.callDeviceProxy(pluginId, method, args, std::move(reply));
        else
            reply(std::nullopt,
                  QStringLiteral("Method '") + method + QStringLiteral("' not supported for remote plugins namespace"));
    } else {
        // An id that matched nothing above lands here, an empty or unknown one included; this
        // function does not reject it itself.
        app.callPluginExport(pluginId, method, args, std::move(reply));
    }
}

// With neither a value nor an error the answer is "ok" and has no "result" key; an error makes it
// not "ok" even when a value comes along.
void SyncService::sendRPCResponse(const QString& rpcId, const QString& /*sourceDevice*/, const RPCResult& result)
{
    // "source_device" names the responder; failed calls are "completed" too,
    // "ok" tells them apart.
    QJsonObject response{{QStringLiteral("type"), QStringLiteral("rpc_response")},
                         {QStringLiteral("id"), rpcId},
                         {QStringLiteral("source_device"), SyncConfiguration::deviceID()},
                         {QStringLiteral("status"), QStringLiteral("completed")},
                         {QStringLiteral("ok"), !result.error.has_value()},
                         {QStringLiteral("duration_ms"), result.durationMs}};
    // Tests whether there is a value, not what it is: a JSON null result is still sent as
    // "result".
    if (result.value)
        response.insert(QStringLiteral("result"), *result.value);
    if (result.error)
        response.insert(QStringLiteral("error"), *result.error);
    webSocket().send(response);
    LOG(QStringLiteral("SyncService: sent rpc_response for ") + rpcId + QStringLiteral(" (status=")
        + (result.error ? QStringLiteral("error") : QStringLiteral("success")) + u')');
}

void SyncService::sendRPCStream(const QString& rpcId, const QJsonObject& entries)
{
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("rpc_stream")},
                        {QStringLiteral("id"), rpcId},
                        {QStringLiteral("source_device"), SyncConfiguration::deviceID()}};
    // insert() replaces a key that is already there, so entries should not use "type", "id" or
    // "source_device".
    for (auto entry = entries.begin(); entry != entries.end(); ++entry)
        message.insert(entry.key(), entry.value());
    webSocket().send(message);
}

void SyncService::fetchPendingRPCs()
{
    QPointer<SyncService> self(this);
    // awaitResult holds its thread until the server has answered, so the wait happens off the main
    // thread.
    Dispatch::globalAsync([self] {
        QList<QJsonObject> requests;
        try {
            requests = APIClient::awaitResult(APIClient::shared().fetchPendingRPCs(SyncConfiguration::deviceID()));
        } catch (...) {
            // Tried again at the next join.
            LOG(QStringLiteral("SyncService: failed to fetch pending RPCs: ") + failureText(std::current_exception()));
            return;
        }
        if (requests.isEmpty())
            return;
        LOG(QStringLiteral("SyncService: processing %1 pending RPCs").arg(requests.size()));
        for (const QJsonObject& request : requests) {
            // Each request becomes a main-thread task of its own, posted in list order, and goes
            // through the same checks as a live one.
            Dispatch::mainAsync([self, request] {
                if (self)
                    self->handleRPCRequest(request);
            });
        }
    });
}
