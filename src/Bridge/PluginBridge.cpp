#include "PluginBridge.h"

#include "Platform/SystemLog.h"
#include "Plugins/PluginManager.h"

#include <QHash>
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

void PluginBridge::handleRPC(const QString& nameSpace, const QString& /*method*/, const QJsonObject& /*args*/,
                             const Completion& completion)
{
    completion(QStringLiteral("Unknown namespace: ") + nameSpace, std::nullopt);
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
