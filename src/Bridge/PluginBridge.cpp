#include "PluginBridge.h"

#include "Platform/Dispatch.h"
#include "Platform/ScriptText.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Plugins/PluginManager.h"

#include <QHash>
#include <cstdio>
#include <mutex>

namespace {

std::mutex registryLock;
// Strong references: a bridge stays registered until another takes its id.
QHash<QString, std::shared_ptr<PluginBridge>> registry;
// Keeps the launch's headless bridges alive after a page bridge has taken
// their id. Main thread only.
QList<std::shared_ptr<PluginBridge>> headlessBridges;

} // namespace

PluginBridge::PluginBridge(const QString& pluginId, std::optional<PluginManifest> manifest, bool isDeviceProxy)
    : m_pluginId(pluginId), m_manifest(std::move(manifest)), m_isDeviceProxy(isDeviceProxy)
{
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
    std::shared_ptr<PluginBridge> previous;
    {
        std::lock_guard lock(registryLock);
        previous = registry.value(bridge->pluginId());
        registry.insert(bridge->pluginId(), bridge);
    }
    // `previous` is let go outside the lock.
    SystemLog::write(QStringLiteral("[PluginBridge] Registered bridge: ") + bridge->pluginId());
}

std::shared_ptr<PluginBridge> PluginBridge::deviceProxy()
{
    static const std::shared_ptr<PluginBridge> proxy = create(QStringLiteral("_device"), std::nullopt, true);
    return proxy;
}

std::shared_ptr<PluginBridge> PluginBridge::registeredBridge(const QString& pluginId)
{
    std::lock_guard lock(registryLock);
    return registry.value(pluginId);
}

QStringList PluginBridge::headlessBridgeIds()
{
    QStringList ids;
    for (const auto& bridge : headlessBridges)
        ids.append(bridge->pluginId());
    return ids;
}

void PluginBridge::registerHeadlessBridges()
{
    bool madeOne = false;
    for (const PluginManifest& manifest : PluginManager::shared().installedManifests()) {
        if (registeredBridge(manifest.id))
            continue;
        headlessBridges.append(create(manifest.id, manifest, false));
        madeOne = true;
        SystemLog::write(QStringLiteral("[PluginBridge] Headless bridge registered for RPC: ") + manifest.id);
    }
    bool registryEmpty = false;
    {
        std::lock_guard lock(registryLock);
        registryEmpty = registry.isEmpty();
    }
    if (registryEmpty && !madeOne) {
        headlessBridges.append(create(QStringLiteral("_system"), std::nullopt, false));
        SystemLog::write(QStringLiteral("[PluginBridge] System headless bridge registered for RPC"));
    }
}

void PluginBridge::attach(WebHost* webHost)
{
    m_webView = webHost;
}

void PluginBridge::userContentController(const QString& name, const QJsonValue& body)
{
    if (name == u"korvintaBus")
        return; // the bus is not served yet
    if (!body.isObject() || body.toObject().isEmpty())
        return;
    const QJsonObject call = body.toObject();
    const QJsonValue id = call.value(QStringLiteral("id"));
    const QJsonValue nameSpace = call.value(QStringLiteral("namespace"));
    const QJsonValue method = call.value(QStringLiteral("method"));
    if (!id.isString() || !nameSpace.isString() || !method.isString())
        return;
    sendResponse(id.toString(), QStringLiteral("Unknown namespace: ") + nameSpace.toString(), std::nullopt);
}

void PluginBridge::sendResponse(const QString& id, const std::optional<QString>& error,
                                const std::optional<QJsonValue>& result)
{
    // Every text goes into the reply as a JSON literal, the call id too: the
    // page chooses it, and raw it could close the literal and run code.
    const QString errorLiteral = error ? ScriptText::string(*error) : QStringLiteral("null");
    const QString resultLiteral = result ? ScriptText::value(*result) : QStringLiteral("null");
    evaluateScript(QStringLiteral("if(window.quarvelline) quarvelline._receive(") + ScriptText::string(id)
                   + QStringLiteral(", ") + errorLiteral + QStringLiteral(", ") + resultLiteral + QStringLiteral(")"));
}

void PluginBridge::evaluateScript(const QString& script)
{
    std::weak_ptr<PluginBridge> weak = weak_from_this();
    Dispatch::mainAsync([weak, script] {
        const std::shared_ptr<PluginBridge> bridge = weak.lock();
        if (!bridge || !bridge->m_webView)
            return;
        const bool evaluated = bridge->m_webView->evaluateScript(script, [](const QVariant&) {});
        if (!evaluated)
            std::printf("[PluginBridge] JS eval error: the page is not loaded\n");
    });
}

QString PluginBridge::cssVariablesScript()
{
    auto size = [](const QString& key) {
        const qint64 value = UserDefaults::shared().integer(key);
        return value < 1 ? qint64(14) : value;
    };
    return QStringLiteral("(function() {\n    var style = document.createElement('style');\n    style.id = 'qvl-css-vars';\n"
                          "    style.textContent = ':root { --qvl-font-size-list: %1px; --qvl-font-size-preview: %2px; }';\n"
                          "    document.head.appendChild(style);\n})();")
        .arg(size(QStringLiteral("listFontSize")))
        .arg(size(QStringLiteral("previewFontSize")));
}

void PluginBridge::applySettingsChange(const QVariantMap& /*userInfo*/)
{
    evaluateScript(cssVariablesScript());
}

void PluginBridge::broadcastToPages(const QString& /*event*/, const QJsonValue& /*data*/)
{
}
