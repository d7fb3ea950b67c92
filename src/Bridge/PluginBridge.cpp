#include "PluginBridge.h"

#include "AccessDecision.h"
#include "BridgeHelperReceiver.h"
#include "BridgeRegistry.h"
#include "BridgeScripts.h"
#include "CallReply.h"
#include "BusEnvelope.h"
#include "PageCall.h"
#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"
#include "Service/BusClient.h"
#include "HelperLink/HelperClient.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

// Headless call ids have this form.
const QString headlessIdPrefix = QStringLiteral("_rpc_");

// A page's bus message goes out under the page's own plug-in id, when the
// plug-in may write the channel of its topic. The page hears nothing back.
void publishBusEnvelope(PluginBridge& bridge, const QJsonValue& body)
{
    const std::optional<BusEnvelope> message = BusEnvelope::from(body, bridge.pluginId());
    if (!message)
        return;
    if (!bridge.canAccessChannel(message->channel, ScopeMode::write)) {
        LOG(QStringLiteral("[Bridge] Bus send denied for ") + bridge.pluginId() + QStringLiteral(" to ") +
            message->channel);
        return;
    }
    BusClient::shared().publish(message->envelope);
}

qint64 fontSize(const QString& key)
{
    const qint64 value = UserDefaults::shared().integer(key);
    return value < 1 ? qint64(14) : value;
}

} // namespace

PluginBridge::PluginBridge(const QString& pluginId, std::optional<PluginManifest> manifest, bool isDeviceProxy)
    : m_pluginId(pluginId),
      m_manifest(std::move(manifest)),
      m_isDeviceProxy(isDeviceProxy),
      m_catalogueCopyWhenMade(PluginManager::isCatalogueCopy(pluginId))
{
}

PluginBridge::~PluginBridge()
{
    if (m_settingsObserver)
        NotificationCenter::shared().removeObserver(*m_settingsObserver);
    unregister(m_pluginId, this);
}

std::shared_ptr<PluginBridge> PluginBridge::create(const QString& pluginId, std::optional<PluginManifest> manifest,
                                                   bool isDeviceProxy)
{
    std::shared_ptr<PluginBridge> bridge(new PluginBridge(pluginId, std::move(manifest), isDeviceProxy));
    registerBridge(bridge);
    return bridge;
}

void PluginBridge::registerBridge(const std::shared_ptr<PluginBridge>& bridge)
{
    BridgeRegistry::shared().add(bridge);
}

void PluginBridge::unregister(const QString& pluginId, const PluginBridge* bridge)
{
    BridgeRegistry::shared().remove(pluginId, bridge);
}

std::shared_ptr<PluginBridge> PluginBridge::deviceProxy()
{
    static const std::shared_ptr<PluginBridge> proxy = create(QStringLiteral("_device"), std::nullopt, true);
    return proxy;
}

std::shared_ptr<PluginBridge> PluginBridge::registeredBridge(const QString& pluginId)
{
    return BridgeRegistry::shared().bridge(pluginId);
}

QList<std::shared_ptr<PluginBridge>> PluginBridge::registeredBridges()
{
    return BridgeRegistry::shared().snapshot();
}

QStringList PluginBridge::headlessBridgeIds()
{
    return BridgeRegistry::shared().headlessIds();
}

void PluginBridge::registerHeadlessBridges()
{
    BridgeRegistry& registry = BridgeRegistry::shared();
    for (const PluginManifest& manifest : PluginManager::shared().installedManifests()) {
        if (registry.bridge(manifest.id))
            continue;
        registry.keepHeadless(create(manifest.id, manifest, false));
        SystemLog::write(QStringLiteral("[PluginBridge] Headless bridge registered for RPC: ") + manifest.id);
    }
    if (registry.isEmpty() && !registry.hasHeadless()) {
        registry.keepHeadless(create(QStringLiteral("_system"), std::nullopt, false));
        SystemLog::write(QStringLiteral("[PluginBridge] System headless bridge registered for RPC"));
    }
}

void PluginBridge::attach(WebHost* webHost)
{
    m_webView = webHost;
    SystemLog::write(QStringLiteral("[PluginBridge] attach() - adding as HelperClient delegate (pluginId=") +
                     m_pluginId + QStringLiteral(")"));
    // The receiver may outlive its last user on another thread: it goes on
    // its own thread's loop.
    m_helperReceiver = std::unique_ptr<QObject, void (*)(QObject*)>(
        new BridgeHelperReceiver(weak_from_this()), +[](QObject* receiver) { receiver->deleteLater(); });
    HelperClient::shared().addDelegate(m_helperReceiver.get());
    const std::weak_ptr<PluginBridge> weak = weak_from_this();
    m_settingsObserver = NotificationCenter::shared().addObserver(
        QStringLiteral("SettingsChanged"), [weak](const QVariantMap& userInfo) {
            if (const auto bridge = weak.lock())
                bridge->applySettingsChange(userInfo);
        });
    BusClient::shared().subscribe(m_pluginId, std::nullopt, [weak](const QJsonObject& message) {
        if (const auto bridge = weak.lock())
            bridge->dispatchBusMessage(message);
    });
}

void PluginBridge::dispatchBusMessage(const QJsonObject& message)
{
    // The bus carries the plug-in's data between devices: the page hears a
    // message only where its calls could read the message's channel, so a
    // catalogue copy that took a built-in's id hears what the user allowed.
    const std::optional<BusEnvelope> envelope = BusEnvelope::from(message, m_pluginId);
    if (!envelope || !canReadChannel(envelope->channel))
        return;
    if (m_webView)
        m_webView->evaluateScript(BridgeScripts::busDispatch(message));
}

void PluginBridge::userContentController(const QString& name, const QJsonValue& body)
{
    if (PageCall::isOversized(body)) {
        LOG(QStringLiteral("[PluginBridge] Dropped a post over %1 MiB to ").arg(PageCall::maximumPostBytes >> 20) + name +
            QStringLiteral(" (") + m_pluginId + QStringLiteral(")"));
        return;
    }
    const auto again = [name, body](PluginBridge& bridge) { bridge.userContentController(name, body); };
    if (deferredForMove(again))
        return;
    if (name == u"korvintaBus") {
        publishBusEnvelope(*this, body);
        return;
    }
    const std::optional<PageCall> call = PageCall::parse(body);
    if (!call)
        return;
    const QString id = call->routedId();
    const QString target = scopeTarget(call->nameSpace);
    // The events namespace checks each channel itself.
    const ScopeMode mode = call->nameSpace == u"events" ? ScopeMode::read : modeOf(call->method);
    if (!checkAccess(target, mode)) {
        // A check that met a move begun meanwhile read no grants.
        if (deferredForMove(again))
            return;
        sendResponse(id, permissionDeniedMessage(target, mode), std::nullopt);
        return;
    }
    if (!routeCall(call->nameSpace, id, call->method, call->args, true))
        sendResponse(id, QStringLiteral("Unknown namespace: ") + call->nameSpace, std::nullopt);
}

bool PluginBridge::deferredForMove(std::function<void(PluginBridge&)> call)
{
    DatabasePool& pool = DatabaseManager::shared().dbPool();
    if (!pool.isMovingNow())
        return false;
    pool.afterMove(QCoreApplication::instance(), [weak = weak_from_this(), call = std::move(call)] {
        if (const std::shared_ptr<PluginBridge> bridge = weak.lock())
            call(*bridge);
    });
    return true;
}

void PluginBridge::sendResponse(const QString& id, const std::optional<QString>& error,
                                const std::optional<QJsonValue>& result)
{
    // A page call's reply script is built on the answering thread: a large
    // result (a listing of thousands of files) is encoded off the GUI
    // thread. Page ids are never held as completions.
    if (const std::optional<QString> pageId = PageCall::pageId(id)) {
        evaluateScript(BridgeScripts::reply(*pageId, error, result));
        return;
    }
    // Through the main queue: completions are held there, and answers keep
    // the order in which they were given.
    const std::shared_ptr<PluginBridge> self = shared_from_this();
    Dispatch::mainAsync([self, id, error, result] { self->deliverResponse(id, error, result); });
}

void PluginBridge::deliverResponse(const QString& id, const std::optional<QString>& error,
                                   const std::optional<QJsonValue>& result)
{
    if (const auto held = m_rpcCallbacks.find(id); held != m_rpcCallbacks.end()) {
        const Completion completion = std::move(held.value());
        m_rpcCallbacks.erase(held);
        completion(error, result);
        return;
    }
    // A headless caller was answered already; its answers never go to a page.
    if (id.startsWith(headlessIdPrefix)) {
        LOG(QStringLiteral("[PluginBridge] Dropped a second answer to ") + id + QStringLiteral(" (") + m_pluginId +
            QStringLiteral(")"));
        return;
    }
    // An answer given straight under the page's own id.
    evaluateScript(BridgeScripts::reply(id, error, result));
}

void PluginBridge::answerFromWorker(const QString& id, std::function<CallReply()> work)
{
    Dispatch::globalAsync([weak = weak_from_this(), id, work = std::move(work)] {
        if (weak.expired())
            return;
        const CallReply reply = work();
        // Answered from here: a page's reply script is built off the GUI
        // thread too.
        if (const std::shared_ptr<PluginBridge> bridge = weak.lock())
            bridge->sendResponse(id, reply.error, reply.result);
    });
}

void PluginBridge::evaluateScript(const QString& script)
{
    // Queued even on the main thread, and never waited on: a page that is
    // busy or hung holds up no other page.
    std::weak_ptr<PluginBridge> weak = weak_from_this();
    Dispatch::mainAsync([weak, script] {
        const std::shared_ptr<PluginBridge> bridge = weak.lock();
        if (!bridge || !bridge->m_webView)
            return;
        if (!bridge->m_webView->evaluateScript(script))
            std::printf("[PluginBridge] JS eval error: the page is not loaded\n");
    });
}

QString PluginBridge::cssVariablesScript()
{
    return QStringLiteral("(function() {\n    var style = document.createElement('style');\n    style.id = 'qvl-css-vars';\n"
                          "    style.textContent = ':root { --qvl-font-size-list: %1px; --qvl-font-size-preview: %2px; }';\n"
                          "    document.head.appendChild(style);\n})();")
        .arg(fontSize(QStringLiteral("listFontSize")))
        .arg(fontSize(QStringLiteral("previewFontSize")));
}

void PluginBridge::applySettingsChange(const QVariantMap& userInfo)
{
    evaluateScript(BridgeScripts::styleUpdate(fontSize(QStringLiteral("listFontSize")),
                                              fontSize(QStringLiteral("previewFontSize"))));
    evaluateScript(BridgeScripts::settingsChanged(userInfo));
}

void PluginBridge::broadcastEvent(const QString& event, const QJsonValue& data)
{
    const QString script = BridgeScripts::namedEvent(event, data);
    // A new clipboard item carries its text: only pages that may read the
    // clipboard's items hear of it.
    const bool clipboardItem = event == u"clipboard:new";
    for (const std::shared_ptr<PluginBridge>& bridge : registeredBridges()) {
        if (clipboardItem && !bridge->canReadChannel(QStringLiteral("clipboard.items")))
            continue;
        bridge->evaluateScript(script);
    }
}

void PluginBridge::broadcastToPages(const QString& event, const QJsonValue& data)
{
    broadcastEvent(event, data);
}
