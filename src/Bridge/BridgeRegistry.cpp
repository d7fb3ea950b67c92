/*
 * Keeps the plug-in bridges in a map under one mutex. add and remove move the bridge they displace
 * into a local declared outside the locked block, so its last reference can only drop once the
 * mutex is free; the mutex is not recursive, and a teardown calling remove under it would
 * deadlock. The headless list is not covered by the mutex.
 */
#include "BridgeRegistry.h"

#include "PluginBridge.h"
#include "Platform/SystemLog.h"

BridgeRegistry& BridgeRegistry::shared()
{
    // Never destroyed: bridges may still unregister while the process ends.
    static auto* registry = new BridgeRegistry;
    return *registry;
}

void BridgeRegistry::add(const std::shared_ptr<PluginBridge>& bridge)
{
    std::shared_ptr<PluginBridge> previous;
    {
        std::lock_guard lock(m_lock);
        previous = m_bridges.value(bridge->pluginId());
        m_bridges.insert(bridge->pluginId(), bridge);
    }
    SystemLog::write(QStringLiteral("[PluginBridge] Registered bridge: ") + bridge->pluginId());
    // `previous` goes here, outside the lock: its teardown unregisters.
}

void BridgeRegistry::remove(const QString& pluginId, const PluginBridge* bridge)
{
    std::shared_ptr<PluginBridge> removed;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_bridges.constFind(pluginId);
        // A replaced bridge that unregisters late finds its successor here and leaves it alone; a
        // null `bridge` removes whatever holds the id.
        if (bridge && found != m_bridges.constEnd() && found->get() != bridge)
            return;
        removed = m_bridges.take(pluginId);
    }
    SystemLog::write(QStringLiteral("[PluginBridge] Unregistered bridge: ") + pluginId);
}

std::shared_ptr<PluginBridge> BridgeRegistry::bridge(const QString& pluginId) const
{
    std::lock_guard lock(m_lock);
    return m_bridges.value(pluginId);
}

QList<std::shared_ptr<PluginBridge>> BridgeRegistry::snapshot() const
{
    std::lock_guard lock(m_lock);
    // The copies share ownership, so a caller can walk them unlocked while entries change.
    return m_bridges.values();
}

bool BridgeRegistry::isEmpty() const
{
    std::lock_guard lock(m_lock);
    return m_bridges.isEmpty();
}

void BridgeRegistry::keepHeadless(const std::shared_ptr<PluginBridge>& bridge)
{
    m_headless.append(bridge);
}

QStringList BridgeRegistry::headlessIds() const
{
    QStringList ids;
    for (const auto& bridge : m_headless)
        ids.append(bridge->pluginId());
    return ids;
}
