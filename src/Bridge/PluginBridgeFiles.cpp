/*
 * Connects the bridge to the Helper and to the files namespace. A preview request is stored in
 * m_pendingFileReads under a fresh request id and sent to the Helper as a files_read frame; the
 * matching files_read_result or the timer then takes the entry and answers the call. Because both
 * sides remove the entry as they read it, the first one answers and the other finds nothing. Calls
 * that start on another thread are queued to the main thread before they touch this state.
 */
#include "PluginBridge.h"

#include "Bridge/BridgeScripts.h"
#include "Bridge/FilesNamespace.h"
#include "HelperLink/HelperClient.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"
#include "Platform/UUIDString.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>

namespace {

QString textField(const QJsonObject& frame, const QString& key)
{
    // A missing key and a value of another type both give a null string, so an incomplete frame is
    // still handled, with empty text in that place.
    const QJsonValue value = frame.value(key);
    return value.isString() ? value.toString() : QString();
}

// Runs `work` on the bridge on the main thread: at once when already there,
// else later while the bridge lives.
template <typename Work>
bool onMainThread(PluginBridge& bridge, Work work)
{
    // On the main thread `work` is not run here: false tells the caller to carry on with its own
    // body. True means a copy is queued, so the caller must return at once or the call would be
    // handled twice.
    if (Dispatch::isMainThread())
        return false;
    Dispatch::mainAsync([weak = bridge.weak_from_this(), work = std::move(work)] {
        if (const auto live = weak.lock())
            work(*live);
    });
    return true;
}

} // namespace

void PluginBridge::helperDidReceiveMessage(const QString& text)
{
    SystemLog::write(QStringLiteral("[PluginBridge] helperDidReceiveMessage: ") + text);
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not valid JSON parses to a null document, so it is dropped here together with
    // arrays.
    if (!document.isObject())
        return;
    const QJsonObject frame = document.object();
    const QJsonValue typeValue = frame.value(QStringLiteral("type"));
    if (!typeValue.isString())
        return;
    const QString type = typeValue.toString();

    if (type == u"message") {
        evaluateScript(BridgeScripts::helperMessage(textField(frame, QStringLiteral("text"))));
    } else if (type == u"hello_ok") {
        LOG(QStringLiteral("[PluginBridge] Helper handshake ok"));
    } else if (type == u"hello_failed") {
        LOG(QStringLiteral("[PluginBridge] Helper handshake failed: token mismatch"));
    } else if (type == u"files_result") {
        const QJsonValue ok = frame.value(QStringLiteral("ok"));
        // Only a JSON true is logged as "true"; a missing "ok", a 1 or the string "true" is logged
        // as "false".
        LOG(QStringLiteral("[PluginBridge] files_result action=") + textField(frame, QStringLiteral("action")) +
            QStringLiteral(" path=") + textField(frame, QStringLiteral("path")) + QStringLiteral(" ok=") +
            (ok.isBool() && ok.toBool() ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" error=") +
            textField(frame, QStringLiteral("error")));
    } else if (type == u"files_read_result") {
        const QJsonValue requestId = frame.value(QStringLiteral("requestId"));
        if (!requestId.isString())
            return;
        // Only the bridge that asked holds the id, and only until the first
        // answer or its time-out: a repeated or late frame finds nothing.
        const QString callId = m_pendingFileReads.take(requestId.toString());
        // take() gives a null string for an id that is not in the map, which is how an unmatched
        // frame is recognised.
        if (callId.isNull())
            return;
        const QJsonValue fileName = frame.value(QStringLiteral("fileName"));
        // Success needs both a JSON true and a string fileName. With "a.png" the caller gets
        // ".preview/a.png"; a frame with "ok" true but no name falls through to the error answer
        // below.
        if (frame.value(QStringLiteral("ok")) == QJsonValue(true) && fileName.isString()) {
            sendResponse(callId, std::nullopt, QJsonObject{{QStringLiteral("file"), QStringLiteral(".preview/") + fileName.toString()}});
            return;
        }
        const QJsonValue error = frame.value(QStringLiteral("error"));
        sendResponse(callId, error.isString() ? error.toString() : QStringLiteral("Preview failed"), std::nullopt);
    }
}

void PluginBridge::helperDidConnect()
{
    evaluateScript(BridgeScripts::helperConnected());
}

void PluginBridge::helperDidDisconnect()
{
    evaluateScript(BridgeScripts::helperDisconnected());
}

void PluginBridge::handleFilesRPC(const QString& id, const QString& method, const QJsonObject& args)
{
    // The monitored folders and the waiting previews belong to the main
    // thread: a headless caller's call moves there.
    if (onMainThread(*this, [id, method, args](PluginBridge& bridge) { bridge.handleFilesRPC(id, method, args); }))
        return;
    const std::weak_ptr<PluginBridge> weak = weak_from_this();
    FilesNamespace(*this).handle(id, method, args, [weak, id](std::optional<QString> error, std::optional<QJsonValue> result) {
        if (const auto bridge = weak.lock())
            bridge->sendResponse(id, error, result);
    });
}

void PluginBridge::requestHelperPreview(const QString& id, const QString& path, const QString& destDir, int timeoutMs)
{
    if (onMainThread(*this, [=](PluginBridge& bridge) { bridge.requestHelperPreview(id, path, destDir, timeoutMs); }))
        return;
    HelperClient& helper = HelperClient::shared();
    // Tested before anything is stored, so a refused request leaves no pending entry and starts no
    // timer.
    if (!helper.connected()) {
        sendResponse(id, QStringLiteral("Preview unavailable (Helper not running)"), std::nullopt);
        return;
    }
    const QString requestId = UUIDString::newString();
    // Stored before the frame is sent, so the entry is in place whenever the result comes in.
    m_pendingFileReads.insert(requestId, id);
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("files_read")},
                              {QStringLiteral("requestId"), requestId},
                              {QStringLiteral("path"), path},
                              {QStringLiteral("destDir"), destDir}};
    helper.sendRaw(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // The timer is not cancelled by an answer. It still fires after timeoutMs, finds its request
    // id gone and does nothing. Its context is the application object, so the bridge may be gone
    // by then, hence the weak pointer.
    QTimer::singleShot(timeoutMs, QCoreApplication::instance(), [weak = weak_from_this(), requestId] {
        const auto bridge = weak.lock();
        if (!bridge)
            return;
        const QString callId = bridge->m_pendingFileReads.take(requestId);
        if (!callId.isNull())
            bridge->sendResponse(callId, QStringLiteral("Preview timed out"), std::nullopt);
    });
}
