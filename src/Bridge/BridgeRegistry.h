#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

class PluginBridge;

// The process-wide map from plug-in id to the bridge that speaks for it,
// holding its bridges strongly; the bridge registered last under an id holds
// it. The lock is held only around the map: readers copy, and a bridge let
// go by the map is released after the lock, so its teardown may come back
// here.
class BridgeRegistry {
public:
    static BridgeRegistry& shared();

    // Stores the bridge under its plug-in id, replacing any bridge there.
    void add(const std::shared_ptr<PluginBridge>& bridge);
    // Removes the id's entry, unless `bridge` is given and another bridge
    // holds the id now (then nothing happens and nothing is logged).
    void remove(const QString& pluginId, const PluginBridge* bridge);

    std::shared_ptr<PluginBridge> bridge(const QString& pluginId) const;
    QList<std::shared_ptr<PluginBridge>> snapshot() const;
    bool isEmpty() const;

    // The bridges made at launch for calls without a page, kept alive after
    // a page bridge has taken their id. Main thread.
    void keepHeadless(const std::shared_ptr<PluginBridge>& bridge);
    QStringList headlessIds() const;
    bool hasHeadless() const { return !m_headless.isEmpty(); }

private:
    mutable std::mutex m_lock;
    QHash<QString, std::shared_ptr<PluginBridge>> m_bridges;
    QList<std::shared_ptr<PluginBridge>> m_headless;
};
