#pragma once

#include "Plugins/PluginManifest.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

// The gate between plug-in code and the application's data: one bridge per
// caller (a plug-in's page, a headless caller, the user's other devices).
// Every bridge is kept in one registry by plug-in id from the moment it is
// made, so code that knows only an id can reach it. So far a bridge carries
// only who it speaks for; the calls it will serve are not built yet.
class PluginBridge {
public:
    // Makes a bridge and registers it under its plug-in id, replacing the
    // bridge registered there before.
    static std::shared_ptr<PluginBridge> create(const QString& pluginId, std::optional<PluginManifest> manifest,
                                                bool isDeviceProxy);

    // At launch: a headless bridge for every installed plug-in that has no
    // bridge yet, and the "_system" bridge when that made none and none was
    // registered. Main thread.
    static void registerHeadlessBridges();

    // The bridge registered under the id, if any.
    static std::shared_ptr<PluginBridge> registeredBridge(const QString& pluginId);
    // The ids of the bridges made by registerHeadlessBridges, in order.
    static QStringList headlessBridgeIds();

    // The bridge the calls of the user's other devices run on: plug-in id
    // "_device", no manifest, passes every access check. Made and registered
    // at first use; any thread.
    static std::shared_ptr<PluginBridge> deviceProxy();

    // How a headless call is answered: an error text or nothing, and a
    // result or nothing.
    using Completion = std::function<void(std::optional<QString> error, std::optional<QJsonValue> result)>;
    // The entry of callers without a page. No namespace is served yet, so
    // every call is answered at once with "Unknown namespace: " + namespace.
    void handleRPC(const QString& nameSpace, const QString& method, const QJsonObject& args,
                   const Completion& completion);

    QString pluginId() const { return m_pluginId; }
    const std::optional<PluginManifest>& manifest() const { return m_manifest; }
    bool isDeviceProxy() const { return m_isDeviceProxy; }

private:
    PluginBridge(const QString& pluginId, std::optional<PluginManifest> manifest, bool isDeviceProxy);
    static void registerBridge(const std::shared_ptr<PluginBridge>& bridge);

    const QString m_pluginId;
    const std::optional<PluginManifest> m_manifest;
    const bool m_isDeviceProxy;
};
